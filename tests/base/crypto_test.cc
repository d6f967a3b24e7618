// HMAC-SHA256 and HMAC-SHA1 against the published test vectors (short keys,
// a key longer than the hash's block; a key again and keys in turn, as the
// per-thread keyed contexts see them), and the constant-time comparison of
// MACs.
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

// The MAC functions return raw bytes, while the tables hold lowercase hex. The loop variable must
// be unsigned: with a signed char a byte such as 0xb0 would be negative, and so would the index c
// >> 4.
std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(HmacSha256, KnownMacs) {
  struct Row {
    std::string key, data, mac;
  };
  const Row rows[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // Each twice, and the rows once more in turn: a MAC under a key used
  // just before, and under a key other than the last, are both right.
  for (int round = 0; round < 2; ++round) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.data);
      EXPECT_EQ(Hex(HmacSha256(row.key, row.data)), row.mac);
      EXPECT_EQ(Hex(HmacSha256(row.key, row.data)), row.mac);
    }
  }
  // A key that only begins like the last one is another key.
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")), rows[1].mac);
  EXPECT_NE(Hex(HmacSha256("Jef", "what do ya want for nothing?")), rows[1].mac);
  // A view without a pointer is the empty key.
  EXPECT_EQ(HmacSha256(std::string_view(), std::string_view()), HmacSha256("", ""));
}

TEST(HmacSha1, KnownMacs) {
  struct Row {
    std::string key, data, mac;
  };
  const Row rows[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.data);
      EXPECT_EQ(Hex(HmacSha1(row.key, row.data)), row.mac);
      // SHA-256 under the same key between two: each digest keeps its own.
      EXPECT_EQ(HmacSha256(row.key, row.data).size(), 32u);
    }
  }
}

TEST(ConstantTimeEqual, ComparesBytesAndLengths) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("mac", "mac"));
  EXPECT_FALSE(ConstantTimeEqual("mac", "maC"));
  // A common prefix is not enough; the lengths must agree too.
  EXPECT_FALSE(ConstantTimeEqual("mac", "ma"));
  EXPECT_FALSE(ConstantTimeEqual("", "m"));
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  // The explicit length keeps the bytes after the NUL. The strings differ only there, so a
  // comparison that stopped at the NUL would wrongly call them equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace tolva
