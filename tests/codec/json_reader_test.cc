// The JSON reader for outside text: numbers read from their own literal
// (correctly rounded or refused), surrogate escapes as Go's decoder reads
// them, the grammar's refusals, and nesting without recursion.
#include "codec/json_reader.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

namespace tolva::codec {
namespace {

// The number `text` reads as, or nullopt when the text is refused.
std::optional<double> ReadDouble(const std::string& text, JsonNumbers numbers) {
  rapidjson::Document doc;
  JsonReadOptions options;
  options.numbers = numbers;
  if (!ParseJson(text, doc, options)) return std::nullopt;
  // GetDouble asserts on a value that is not a number, and it would also widen a stored integer
  // without complaint.
  EXPECT_TRUE(doc.IsNumber()) << text;
  return doc.GetDouble();
}

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal; memcpy is the well-defined
// way to read them.
uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JsonReader, NumbersAreCorrectlyRoundedOrRefused) {
  // Two borders matter here. 9007199254740993 is 2^53 + 1, midway between ...992 and ...994, and
  // the tie goes to the even ...992; 780 zeros after the point keep the tie, and one more digit 1
  // tips it to ...994. At the top, 1.7976931348623158e308 still lies just below the midpoint
  // between DBL_MAX and 2^1024 and rounds down, while ...159e308 lies above it and is refused.
  // Values that are too small are accepted as a signed zero.
  struct Case {
    std::string text;
    std::optional<double> want;  // nullopt: refused
  } cases[] = {
      // The literals that crashed the library's own big-number path, below
      // the smallest subnormal.
      {"1.1111111105255511e-333", 0.0},
      {"1.2345678901234567e-340", 0.0},
      {"-1.2345678901234567e-340", -0.0},
      // Zero and below the smallest subnormal read as zero, of their sign.
      {"0e40", 0.0},
      {"0e400", 0.0},
      {"-0e400", -0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-324", 0.0},
      {"2.4703282292062327e-324", 0.0},  // just below half the smallest subnormal
      {"2.4703282292062328e-324", 0x1p-1074},
      {"4.9e-324", 0x1p-1074},
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
      {"2.2250738585072012e-308", 0x1p-1022},
      // The top of the range: halfway to the next power rounds up, i.e. out.
      {"1.7976931348623157e308", DBL_MAX},
      {"1.7976931348623158e308", DBL_MAX},
      {"1.7976931348623159e308", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      // 10-digit exponents.
      {"1e-9999999999", 0.0},
      {"1e+9999999999", std::nullopt},
      {"0e9999999999", 0.0},
      {"1e0000000002", 100.0},
      {"0.0000000001e0000000010", 1.0},
      // 800 digits.
      {"1" + std::string(800, '0'), std::nullopt},
      {"0." + std::string(799, '0') + "1", 0.0},
      {"0." + std::string(800, '3'), 1.0 / 3.0},
      {"0." + std::string(300, '0') + std::string(500, '7') + "e300", 7.0 / 9.0},
      // Halfway between two doubles decides on the very last digit.
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740993." + std::string(780, '0'), 9007199254740992.0},
      {"9007199254740993." + std::string(780, '0') + "1", 9007199254740994.0},
      // Integers beyond 64 bits are doubles like any other.
      {"-9223372036854775809", -9223372036854775808.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"0.1", 0.1},
      {"-2.5E-3", -0.0025},
  };
  for (const Case& c : cases) {
    // Some literals run to hundreds of digits, so the trace shows only their first 60 characters.
    SCOPED_TRACE(c.text.substr(0, 60));
    std::optional<double> got = ReadDouble(c.text, JsonNumbers::kDoubles);
    // The assertion ends the test on a mismatch, so *c.want below is read only when it holds a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(Bits(*got), Bits(*c.want)) << *got << " vs " << *c.want;
    }
  }
}

// glibc's strtod rounds correctly; random literals of every length and
// exponent must read as it reads them.
TEST(JsonReader, NumbersMatchCorrectlyRoundedStrtod) {
  // The fixed seed yields the same literals on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    const int int_digits = 1 + static_cast<int>(rng() % 25);
    const int frac_digits = static_cast<int>(rng() % 25);
    // The first digit is 1 to 9, because JSON allows no further digits after a leading zero.
    text += static_cast<char>('1' + rng() % 9);
    for (int k = 1; k < int_digits; ++k) text += static_cast<char>('0' + rng() % 10);
    if (frac_digits) {
      text += '.';
      for (int k = 0; k < frac_digits; ++k) text += static_cast<char>('0' + rng() % 10);
    }
    // Exponents run from -350 to 349, which reaches past both ends of the double range. The cast
    // comes before the subtraction because rng() is unsigned and would wrap below zero.
    text += "e" + std::to_string(static_cast<int>(rng() % 700) - 350);
    SCOPED_TRACE(text);
    errno = 0;
    const double want = std::strtod(text.c_str(), nullptr);
    // Overflow is told by the infinite result and not by ERANGE, which strtod may also set for
    // underflow; tiny literals must still be accepted.
    const bool overflow = std::isinf(want);
    std::optional<double> got = ReadDouble(text, JsonNumbers::kDoubles);
    ASSERT_EQ(got.has_value(), !overflow);
    if (got) {
      ASSERT_EQ(Bits(*got), Bits(want));
    }
  }
}

TEST(JsonReader, ExactNumbersKeepIntegersWithin64Bits) {
  // i, u and d count only where the flags select them; elsewhere they are filler zeros. A
  // non-negative value up to INT64_MAX reports both integer types. -0 becomes the integer 0 and
  // loses its sign, unlike under kDoubles, and 1.0 and 1e2 are doubles because they are written
  // with a fraction or an exponent.
  struct Case {
    const char* text;
    bool is_int64, is_uint64;
    int64_t i;
    uint64_t u;
    double d;
  } cases[] = {
      {"9007199254740993", true, true, 9007199254740993, 9007199254740993u, 0},
      {"-9223372036854775808", true, false, INT64_MIN, 0, 0},
      {"9223372036854775808", false, true, 0, 9223372036854775808u, 0},
      {"18446744073709551615", false, true, 0, UINT64_MAX, 0},
      {"-0", true, true, 0, 0, 0},
      {"-9223372036854775809", false, false, 0, 0, -9223372036854775808.0},
      {"18446744073709551616", false, false, 0, 0, 18446744073709551616.0},
      {"1.0", false, false, 0, 0, 1.0},
      {"1e2", false, false, 0, 0, 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    rapidjson::Document doc;
    // No options are passed, so this also pins the default: integers that fit 64 bits stay
    // integers.
    ASSERT_TRUE(ParseJson(c.text, doc));
    EXPECT_EQ(doc.IsInt64(), c.is_int64);
    EXPECT_EQ(doc.IsUint64(), c.is_uint64);
    if (c.is_int64) {
      EXPECT_EQ(doc.GetInt64(), c.i);
    }
    if (c.is_uint64) {
      EXPECT_EQ(doc.GetUint64(), c.u);
    }
    if (!c.is_int64 && !c.is_uint64) {
      EXPECT_TRUE(doc.IsDouble());
      EXPECT_EQ(doc.GetDouble(), c.d);
    }
  }
}

TEST(JsonReader, OutOfRangeNumbersKeptWhenAsked) {
  // Three numbers overflow, the last of them a plain 401-digit integer without an exponent. 1e-999
  // merely rounds to zero, so it is not among the literals collected below.
  const std::string text = R"([1e400, {"a": -1e999, "b": 1e-999}, 2)" + std::string(400, '0') + "]";
  rapidjson::Document doc;
  EXPECT_EQ(ParseJson(text, doc).code(), rapidjson::kParseErrorNumberTooBig);
  EXPECT_TRUE(doc.IsNull());

  // The entries are views that own no characters, so text stays alive and unchanged until they
  // have been compared.
  std::vector<std::string_view> literals;
  JsonReadOptions options;
  options.out_of_range = &literals;
  ASSERT_TRUE(ParseJson(text, doc, options));
  // With out_of_range set, an overflowing number no longer ends the parse; the document holds an
  // infinity of the literal's sign in its place.
  EXPECT_EQ(doc[0].GetDouble(), HUGE_VAL);
  EXPECT_EQ(doc[1]["a"].GetDouble(), -HUGE_VAL);
  EXPECT_EQ(doc[1]["b"].GetDouble(), 0.0);
  EXPECT_EQ(doc[2].GetDouble(), HUGE_VAL);
  ASSERT_EQ(literals.size(), 3u);
  EXPECT_EQ(literals[0], "1e400");
  EXPECT_EQ(literals[1], "-1e999");
  EXPECT_EQ(literals[2], "2" + std::string(400, '0'));
}

TEST(JsonReader, NumbersDeepInside) {
  std::string text;
  // Even steps open an array and odd ones an object with the key k. The closing loop runs
  // backwards, and the walk below uses the same parity to find its way down.
  for (int i = 0; i < 30; ++i) text += i % 2 ? R"({"k":)" : "[";
  text += R"({"tiny":1.1111111105255511e-333,"zero":0e40,"big":-9223372036854775809,"n":7})";
  for (int i = 29; i >= 0; --i) text += i % 2 ? "}" : "]";
  rapidjson::Document doc;
  ASSERT_TRUE(ParseJson(text, doc)) << text;
  const rapidjson::Value* v = &doc;
  // v points into doc, so it is good only until the next ParseJson on the same document.
  for (int i = 0; i < 30; ++i) v = i % 2 ? &(*v)["k"] : &(*v)[0];
  EXPECT_EQ(Bits((*v)["tiny"].GetDouble()), Bits(0.0));
  EXPECT_EQ(Bits((*v)["zero"].GetDouble()), Bits(0.0));
  EXPECT_EQ((*v)["big"].GetDouble(), -9223372036854775808.0);
  EXPECT_EQ((*v)["n"].GetInt64(), 7);

  // Same length, opposite sign: the tiny number turns into one above the double range, and that
  // single value 31 levels down refuses the whole text.
  text.replace(text.find("1e-333"), 6, "1e+333");
  EXPECT_EQ(ParseJson(text, doc).code(), rapidjson::kParseErrorNumberTooBig);
}

std::optional<std::string> ReadString(const std::string& text, bool validate_utf8 = false) {
  rapidjson::Document doc;
  JsonReadOptions options;
  options.validate_utf8 = validate_utf8;
  if (!ParseJson(text, doc, options)) return std::nullopt;
  return std::string(doc.GetString(), doc.GetStringLength());
}

TEST(JsonReader, SurrogateEscapes) {
  const std::string kBad = "\xEF\xBF\xBD";       // U+FFFD
  const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, D83D DE00
  // A pair combines as 0x10000 + (D83D - D800) * 0x400 + (DE00 - DC00) = 1F600. A half without its
  // partner yields one U+FFFD and the next escape is read afresh, so D83D D83D DE00 gives U+FFFD
  // and then the whole pair. Bad hex digits after a lone half still refuse the text.
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {R"("\uDDD4")", kBad},
      {R"("\uD83D")", kBad},
      {R"("\uD83Dx")", kBad + "x"},
      {R"("\uD83D\n")", kBad + "\n"},
      {R"("a\uD83D\u0041")", "a" + kBad + "A"},
      {R"("\uDE00\uD83D")", kBad + kBad},
      {R"("\uD83D\uD83D\uDE00")", kBad + kGrin},
      {R"("\uD83D\uDE00")", kGrin},
      {R"("\ud83d\ude00!")", kGrin + "!"},
      {R"("x\uD83D\uDE00\uD83D\uDE00")", "x" + kGrin + kGrin},
      {R"("\u00e9\u4e2d")", "\xC3\xA9\xE4\xB8\xAD"},
      {R"("\uD83D\u12")", std::nullopt},
      {R"("\uD83D\uDEzz")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadString(c.text), c.want);
  }
  // Keys the same.
  rapidjson::Document doc;
  ASSERT_TRUE(ParseJson(R"({"\uDDD4":"x","\uD83D\uDE00":1})", doc));
  EXPECT_TRUE(doc.HasMember(kBad.c_str()));
  EXPECT_TRUE(doc.HasMember(kGrin.c_str()));
}

TEST(JsonReader, RawBytesPassUnlessValidated) {
  EXPECT_EQ(ReadString("\"a\xFF\""), "a\xFF");
  EXPECT_EQ(ReadString("\"\xED\xA0\x80\""), "\xED\xA0\x80");
  EXPECT_EQ(ReadString("\"a\xFF\"", true), std::nullopt);
  EXPECT_EQ(ReadString("\"\xED\xA0\x80\"", true), std::nullopt);  // a surrogate in UTF-8
  EXPECT_EQ(ReadString("\"\xC0\xAF\"", true), std::nullopt);      // overlong
  // Valid multi-byte characters on both sides of an escape must pass validation, with the escape
  // decoded between them.
  EXPECT_EQ(ReadString("\"\xE4\xB8\xAD\\n\xE6\x96\x87\"", true), "\xE4\xB8\xAD\n\xE6\x96\x87");
  // Built with a count, since a literal "\0" would convert to an empty string.
  EXPECT_EQ(ReadString(R"("\u0000")"), std::string(1, '\0'));
}

TEST(JsonReader, Grammar) {
  using rapidjson::ParseErrorCode;
  struct Case {
    // A std::string and not a C string, so that a case can hold a NUL byte, which must count as
    // surplus text after the root.
    std::string text;
    ParseErrorCode code;  // kParseErrorNone: accepted
    // Checked only for refused texts. A number out of range is reported at its first character,
    // but a missing fraction or exponent digit at the place where the digit should stand. In 01
    // the zero is already a complete root, so the 1 is reported as a second one.
    size_t offset;
  } cases[] = {
      {R"( {"a" : [1, -2.5e3, true, false, null, "s", {}, []]} )", rapidjson::kParseErrorNone, 0},
      {R"("\"\\\/\b\f\n\r\t")", rapidjson::kParseErrorNone, 0},
      {"", rapidjson::kParseErrorDocumentEmpty, 0},
      {" \n\t\r", rapidjson::kParseErrorDocumentEmpty, 4},
      {"{} x", rapidjson::kParseErrorDocumentRootNotSingular, 3},
      {std::string("{}\0", 3), rapidjson::kParseErrorDocumentRootNotSingular, 2},
      {"[1,]", rapidjson::kParseErrorValueInvalid, 3},
      {"[1 2]", rapidjson::kParseErrorArrayMissCommaOrSquareBracket, 3},
      {"[", rapidjson::kParseErrorValueInvalid, 1},
      {R"({"a":1,})", rapidjson::kParseErrorObjectMissName, 7},
      {"{1:2}", rapidjson::kParseErrorObjectMissName, 1},
      {R"({"a" 1})", rapidjson::kParseErrorObjectMissColon, 5},
      {R"({"a":1 "b":2})", rapidjson::kParseErrorObjectMissCommaOrCurlyBracket, 7},
      {"tru", rapidjson::kParseErrorValueInvalid, 0},
      {"nulL", rapidjson::kParseErrorValueInvalid, 0},
      {"NaN", rapidjson::kParseErrorValueInvalid, 0},
      {"-Infinity", rapidjson::kParseErrorValueInvalid, 1},
      {"+1", rapidjson::kParseErrorValueInvalid, 0},
      {".5", rapidjson::kParseErrorValueInvalid, 0},
      {"01", rapidjson::kParseErrorDocumentRootNotSingular, 1},
      {"1.", rapidjson::kParseErrorNumberMissFraction, 2},
      {"1.e5", rapidjson::kParseErrorNumberMissFraction, 2},
      {"1e+", rapidjson::kParseErrorNumberMissExponent, 3},
      {"[1e400]", rapidjson::kParseErrorNumberTooBig, 1},
      {R"("abc)", rapidjson::kParseErrorStringMissQuotationMark, 4},
      {R"("ab\)", rapidjson::kParseErrorStringMissQuotationMark, 3},
      {R"("a\x")", rapidjson::kParseErrorStringEscapeInvalid, 2},
      {"\"a\x01\"", rapidjson::kParseErrorStringEscapeInvalid, 2},
      {R"("\u12G4")", rapidjson::kParseErrorStringUnicodeEscapeInvalidHex, 1},
      {"\xEF\xBB\xBF{}", rapidjson::kParseErrorValueInvalid, 0},  // no byte-order mark
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    rapidjson::Document doc;
    // A new document is null anyway; starting from an object makes the IsNull check below prove
    // that a failed parse resets it.
    doc.SetObject();
    JsonReadResult r = ParseJson(c.text, doc);
    EXPECT_EQ(r.code(), c.code) << r.what();
    if (!r) {
      EXPECT_EQ(r.offset(), c.offset);
      EXPECT_TRUE(doc.IsNull());
    }
  }
  rapidjson::Document doc;
  // Empty input has a message of its own without an offset; the other errors carry the parser's
  // description and the position.
  EXPECT_EQ(ParseJson("", doc).status().error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("[1,]", doc).status().error().message(),
            "json: Invalid value. (at offset 3)");
}

TEST(JsonReader, NestingWithoutRecursion) {
  auto nested = [](int levels) { return Repeat(R"({"a":[)", levels) + Repeat("]}", levels); };
  JsonReadOptions limited;
  limited.max_depth = 10;  // {"a":[ is two levels
  rapidjson::Document doc;
  // Five units make exactly ten levels, so the limit itself is still allowed.
  EXPECT_TRUE(ParseJson(nested(5), doc, limited));
  JsonReadResult deep = ParseJson(nested(6), doc, limited);
  EXPECT_EQ(deep.code(), JsonReadResult::kTooDeep);
  // Each unit is six characters long and opens two levels, so the eleventh opening, the first past
  // the limit, is the brace at offset 30.
  EXPECT_EQ(deep.offset(), 5u * 6);
  EXPECT_STREQ(deep.what(), "Nesting too deep.");

  // Without a limit, depth costs heap, not stack.
  const std::string very_deep = nested(200000);
  // 200000 units are 400000 levels; a parser with one call frame per level would be likely to
  // exhaust the stack here.
  ASSERT_TRUE(ParseJson(very_deep, doc));
  EXPECT_TRUE(doc["a"][0]["a"].IsArray());
  // Unclosed at depth is refused just the same.
  EXPECT_FALSE(ParseJson(very_deep.substr(0, very_deep.size() - 1), doc));
}

TEST(JsonReader, PooledDocumentOnStackBuffers) {
  // Declared before the allocators, and those before doc: destruction runs in reverse, so the
  // document goes while its memory still stands.
  char values[1024], stack[256];
  rapidjson::MemoryPoolAllocator<> value_alloc(values, sizeof values);
  rapidjson::MemoryPoolAllocator<> stack_alloc(stack, sizeof stack);
  PooledJsonDocument doc(&value_alloc, sizeof stack, &stack_alloc);
  // Larger than both buffers: the pools grow onto the heap.
  std::string text = "[";
  for (int i = 0; i < 500; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\\u00e9\"";
  text += "]";
  ASSERT_TRUE(ParseJson(text, doc));
  // An assertion and not an expectation, since doc[499] is out of bounds in a shorter array.
  ASSERT_EQ(doc.Size(), 500u);
  EXPECT_STREQ(doc[499].GetString(), "499\xC3\xA9");
}

}  // namespace
}  // namespace tolva::codec
