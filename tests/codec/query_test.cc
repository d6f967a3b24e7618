#include "codec/query.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/doc_json.h"

namespace tolva::codec {
namespace {

std::string Nested(int levels, const std::string& leaf) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  text += leaf;
  text += std::string(levels, '}');
  return text;
}

TEST(Query, TextsToFilters) {
  struct Case {
    std::string text;
    std::string want;  // the filter as JSON
  } cases[] = {
      {"", "{}"},
      {"   ", "{}"},
      {"{}", "{}"},
      {R"({"name":"box","price":1.5,"n":3,"on":true,"x":null})",
       R"({"name":"box","price":1.5,"n":3,"on":true,"x":null})"},
      {R"( {"status":{"$in":["created","complete"]},"sub":{"k":[1,[2,{"z":"y"}]]}} )",
       R"({"status":{"$in":["created","complete"]},"sub":{"k":[1,[2,{"z":"y"}]]}})"},
      {R"({"name":{"$regex":"^a","$options":"i"}})", R"({"name":{"$regex":"^a","$options":"i"}})"},
      // Not a JSON object: no filter at all.
      {"[1,2]", "{}"},
      {R"(["$where"])", "{}"},
      {"3", "{}"},
      {R"("text")", "{}"},
      {"null", "{}"},
      {"{", "{}"},
      {R"({"a":1} {"b":2})", "{}"},
      {R"({"a":1,})", "{}"},
      {R"({'a':1})", "{}"},
      {R"({"a":NaN})", "{}"},
      {R"({"a":1e400})", "{}"},
      {"{\"a\":\"\xff\"}", "{}"},
      // Numbers read as the correctly rounded double of their literal; one
      // beyond the double range refuses the text.
      {R"({"n":1.1111111105255511e-333,"m":-1.2345678901234567e-340})", R"({"n":0,"m":-0})"},
      {R"({"n":0e40,"t":1e-400,"z":-0,"max":1.7976931348623157e308})",
       R"({"n":0,"t":0,"z":-0,"max":1.7976931348623157e+308})"},
      {R"({"a":[1,{"b":-1e400}]})", "{}"},
      {R"({"a":1)" + std::string(400, '0') + "}", "{}"},
      {R"({"a":1e9999999999})", "{}"},
      // Script-running operators go with their whole value, at any depth.
      {R"j({"$where":"sleep(10000)","name":"x"})j", R"({"name":"x"})"},
      {R"({"a":{"b":{"$where":"1","c":2}}})", R"({"a":{"b":{"c":2}}})"},
      {R"({"$or":[{"$where":"1"},{"name":"x","$function":{"body":"f"}}]})",
       R"({"$or":[{},{"name":"x"}]})"},
      {R"({"$expr":{"$function":{"body":"function(){return true}","args":[],"lang":"js"}}})",
       R"({"$expr":{}})"},
      {R"({"g":[[{"$accumulator":{"init":"f"}}]],"k":{"$where":{"$where":1}}})",
       R"({"g":[[{}]],"k":{}})"},
      // Only the exact operator names; a value may name them freely.
      {R"({"$Where":1,"where":2,"note":"$where"})", R"({"$Where":1,"where":2,"note":"$where"})"},
      // A repeated key keeps its last value; a NUL in a key cannot be stored.
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {R"({"a\u0000b":1,"c":"x\u0000y"})", R"({"c":"x\u0000y"})"},
      // Nesting: the outer object is level 1.
      {Nested(kMaxQueryDepth, "1"), Nested(kMaxQueryDepth, "1")},
      {Nested(kMaxQueryDepth + 1, "1"), "{}"},
      {Nested(kMaxQueryDepth - 1, "[1]"), Nested(kMaxQueryDepth - 1, "[1]")},
      {Nested(kMaxQueryDepth, "[1]"), "{}"},
      {R"({"a":)" + std::string(30000, '[') + std::string(30000, ']') + "}", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DocToJson(ParseQuery(c.text)), c.want) << c.text.substr(0, 80);
  }
}

TEST(Query, NumbersAreDoubles) {
  Document f = ParseQuery(R"({"n":3,"big":9007199254740993,"neg":-1,"list":[7]})");
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, f.get()));
  int seen = 0;
  while (bson_iter_next(&it)) {
    ++seen;
    if (BSON_ITER_HOLDS_ARRAY(&it)) {
      bson_iter_t item;
      ASSERT_TRUE(bson_iter_recurse(&it, &item));
      ASSERT_TRUE(bson_iter_next(&item));
      EXPECT_TRUE(BSON_ITER_HOLDS_DOUBLE(&item));
      continue;
    }
    EXPECT_TRUE(BSON_ITER_HOLDS_DOUBLE(&it)) << bson_iter_key(&it);
  }
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(DocToJson(f), R"({"n":3,"big":9007199254740992,"neg":-1,"list":[7]})");
}

// A surrogate escape that is not half of a pair reads as U+FFFD, so the
// filter is valid BSON whatever the caller escapes.
TEST(Query, SurrogateEscapesBuildValidBson) {
  const std::string kBad = "\xEF\xBF\xBD";
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"({"\uDDD4":"x"})", "{\"" + kBad + "\":\"x\"}"},
      {R"({"k":"\uD83D"})", "{\"k\":\"" + kBad + "\"}"},
      {R"({"k":{"$in":["\uDE00\uD83D","a\uD83D\uDE00"]}})",
       "{\"k\":{\"$in\":[\"" + kBad + kBad + "\",\"a\xF0\x9F\x98\x80\"]}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Document f = ParseQuery(c.text);
    size_t offset = 0;
    EXPECT_TRUE(bson_validate(f.get(), BSON_VALIDATE_UTF8, &offset));
    EXPECT_EQ(DocToJson(f), c.want);
  }
}

TEST(Query, SizeLimit) {
  // An object of many members, just within and just past the limit.
  auto text_of = [](size_t bytes) {
    std::string text = R"({"k":")";
    text += std::string(bytes - text.size() - 2, 'x');
    text += "\"}";
    return text;
  };
  std::string within = text_of(kMaxQueryBytes);
  ASSERT_EQ(within.size(), kMaxQueryBytes);
  EXPECT_FALSE(ParseQuery(within).empty());
  EXPECT_TRUE(ParseQuery(text_of(kMaxQueryBytes + 1)).empty());

  std::string many = "{";
  for (int i = 0; i < 5000; ++i)
    many += (i ? ",\"k" : "\"k") + std::to_string(i % 2500) + "\":" + std::to_string(i);
  many += "}";
  ASSERT_LT(many.size(), kMaxQueryBytes);
  Document f = ParseQuery(many);
  EXPECT_EQ(bson_count_keys(f.get()), 2500u);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, f.get(), "k7"));
  EXPECT_EQ(bson_iter_double(&it), 2507);
}

}  // namespace
}  // namespace tolva::codec
