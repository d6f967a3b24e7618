// ObjectId: the hex forms ids take in JSON, URLs and query texts.
#include "base/object_id.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

TEST(ObjectId, HexForms) {
  auto id = ObjectId::FromHex("65a1b2c3d4e5f60718293a4b");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->bytes()[0], 0x65);
  EXPECT_EQ(id->bytes()[11], 0x4b);
  EXPECT_EQ(id->Hex(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_FALSE(id->IsZero());
  // Capitals are read; the written form is always lowercase.
  EXPECT_EQ(ObjectId::FromHex("65A1B2C3D4E5F60718293A4B"), id);

  const char* bad[] = {"",
                       "65a1b2c3d4e5f60718293a4",
                       "65a1b2c3d4e5f60718293a4b0",
                       "65a1b2c3d4e5f60718293a4g",
                       "65a1b2c3d4e5f60718293a4-",
                       " 65a1b2c3d4e5f60718293a4",
                       "0x65a1b2c3d4e5f60718293a"};
  for (const char* text : bad) {
    EXPECT_FALSE(ObjectId::FromHex(text).has_value()) << text;
    EXPECT_TRUE(ObjectId::FromHexOrZero(text).IsZero()) << text;
  }
  EXPECT_EQ(ObjectId().Hex(), "000000000000000000000000");
  EXPECT_TRUE(ObjectId().IsZero());
  EXPECT_TRUE(ObjectId::FromHex("000000000000000000000000")->IsZero());
  EXPECT_EQ(ObjectId::FromHexOrZero("65a1b2c3d4e5f60718293a4b"), *id);
}

TEST(ObjectId, OrdersByBytes) {
  // Ids made later sort later (their first bytes are the creation time).
  auto older = *ObjectId::FromHex("65a1b2c3d4e5f60718293a4b");
  auto newer = *ObjectId::FromHex("65a1b2c40000000000000000");
  EXPECT_LT(older, newer);
  EXPECT_LT(ObjectId(), older);
}

}  // namespace
}  // namespace tolva
