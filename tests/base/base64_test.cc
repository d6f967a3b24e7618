// Base64: both forms against the published vectors, the canonical reading
// tokens rely on (one text per byte string, the offset of the first bad
// byte), and the lenient reading of bus messages.
#include "base/base64.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

TEST(Base64, EncodesBothForms) {
  // The std column is padded with "=" to a multiple of four characters; raw_url leaves the padding
  // out.
  struct Row {
    std::string bytes, std, raw_url;
  };
  const Row rows[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two characters in which the alphabets differ.
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.std);
    EXPECT_EQ(Base64Encode(row.bytes, Base64Form::kStd), row.std);
    EXPECT_EQ(Base64Encode(row.bytes, Base64Form::kRawUrl), row.raw_url);
    EXPECT_EQ(Base64Decode(row.std, Base64Form::kStd), row.bytes);
    EXPECT_EQ(Base64Decode(row.raw_url, Base64Form::kRawUrl), row.bytes);
    // The lenient reading must also take everything the encoder writes, not just the irregular
    // texts.
    EXPECT_EQ(Base64Decode(row.std, Base64Form::kStd, Base64Reading::kLenient), row.bytes);
  }
}

TEST(Base64, RefusedTexts) {
  // bad_at counts from zero. For unused bits it is the last data character: in "Zh" the h is 33,
  // binary 100001, and only its top two bits belong to the byte, so the rest must be zero and
  // offset 1 is reported. For missing padding it is the length of the text, 6 for "Zm9vYg".
  struct Row {
    const char* name;
    std::string text;
    Base64Form form;
    Base64Reading reading;
    size_t bad_at;
  };
  using F = Base64Form;
  using R = Base64Reading;
  const Row rows[] = {
      {"outside the url alphabet", "Zm9v+g", F::kRawUrl, R::kCanonical, 4},
      {"outside the std alphabet", "Zm9v-g==", F::kStd, R::kCanonical, 4},
      {"padding in the url form", "Zg==", F::kRawUrl, R::kCanonical, 2},
      {"lone last character", "Zm9vY", F::kRawUrl, R::kCanonical, 4},
      {"lone character, padded", "Zm9vY===", F::kStd, R::kLenient, 4},
      {"unused bits set (url)", "Zh", F::kRawUrl, R::kCanonical, 1},
      {"unused bits set (std)", "Zm9=", F::kStd, R::kCanonical, 2},
      {"line break, canonical", "Zm9v\nYg==", F::kStd, R::kCanonical, 4},
      {"missing padding", "Zm9vYg", F::kStd, R::kLenient, 6},
      {"too much padding", "Zg===", F::kStd, R::kLenient, 4},
      {"padding alone", "====", F::kStd, R::kLenient, 0},
      {"text after padding", "Zg==Zg==", F::kStd, R::kLenient, 4},
      {"padding inside a group", "Zm=9", F::kStd, R::kLenient, 3},
      {"a NUL byte", std::string("Zm\0v", 4), F::kRawUrl, R::kCanonical, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // No row expects 999, so a refusal that leaves the offset unwritten fails the test.
    size_t bad_at = 999;
    // Comparing with nullopt tells a refusal from a decoded empty string, which is a valid result
    // for empty text.
    EXPECT_EQ(Base64Decode(row.text, row.form, row.reading, &bad_at), std::nullopt);
    EXPECT_EQ(bad_at, row.bad_at);
  }
}

TEST(Base64, LenientReadingSkipsLineBreaksAndIgnoresUnusedBits) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n", Base64Form::kStd, Base64Reading::kLenient), "foobar");
  // The 9 is 61, binary 111101: four bits complete the "o" and the remaining 01 is dropped. The
  // canonical reading refuses this same text at offset 2.
  EXPECT_EQ(Base64Decode("Zm9=", Base64Form::kStd, Base64Reading::kLenient), "fo");
  EXPECT_EQ(Base64Decode("Zh", Base64Form::kRawUrl, Base64Reading::kLenient), "f");
  // A line break may even stand between the two padding characters, and the padding still counts
  // as complete.
  EXPECT_EQ(Base64Decode("Zg=\n=", Base64Form::kStd, Base64Reading::kLenient), "f");
}

}  // namespace
}  // namespace tolva
