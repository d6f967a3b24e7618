// The tools' command lines, read the Go way: -name value, -name=value, and
// the same with "--". Each tool says which names it knows.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::tools {

struct Flag {
  std::string name;   // without its dashes
  std::string value;  // empty for a name that takes none
};

// The flags in order. Names in `bare` take no value ("help"). A line that
// is not all flags, or a flag without its value, answers nothing and puts
// the reason in `error`.
inline std::optional<std::vector<Flag>> ReadFlags(int argc, char** argv,
                                                  std::initializer_list<std::string_view> bare,
                                                  std::string& error) {
  std::vector<Flag> flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') {
      error = "unexpected argument: " + std::string(arg);
      return std::nullopt;
    }
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string name(arg.substr(0, arg.find('=')));
    if (std::find(bare.begin(), bare.end(), name) != bare.end()) {
      flags.push_back({name, ""});
      continue;
    }
    std::string value;
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      error = "flag needs an argument: -" + name;
      return std::nullopt;
    }
    flags.push_back({std::move(name), std::move(value)});
  }
  return flags;
}

}  // namespace tolva::tools
