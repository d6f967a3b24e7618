// The case-blind key lookup every reader of outside keys goes through
// (configuration files, JSON bodies and bus messages, field tables).
#include "base/text.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolva {
namespace {

TEST(FindFold, ExactKeyWinsThenTheFirstFoldedOne) {
  const std::vector<std::string> keys = {"name", "Name", "NAME", "letterName", "ÄÖ"};
  auto find = [&](std::string_view key) -> int {
    const std::string* k =
        FindFold(keys, key, [](const std::string& s) { return std::string_view(s); });
    return k ? static_cast<int>(k - keys.data()) : -1;
  };
  struct Row {
    std::string key;
    int index;
  };
  const Row rows[] = {
      {"name", 0},         {"Name", 1},    {"NAME", 2},
      {"nAmE", 0},                                      // folded: the first of the three
      {"LETTERNAME", 3},   {"letter", -1},              // a prefix is not a match
      {"letterNames", -1}, {"", -1},       {"äö", -1},  // only ASCII letters are folded
      {"ÄÖ", 4},
  };
  for (const auto& row : rows) EXPECT_EQ(find(row.key), row.index) << row.key;
}

}  // namespace
}  // namespace tolva
