/*
 * Builds BSON documents by hand with libbson and compares the whole JSON text that DocToJson
 * returns, so key order, number form, escapes and date offsets are checked together. Dates come
 * out in the process's local zone, so the tests that store dates first put TZ under a guard object
 * that restores it at the end of its scope. The last two tests cover the nesting limit and
 * WriteDocJson, which writes documents into a JsonWriter that the caller has already begun to use.
 */
#include "codec/doc_json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace tolva::codec {
namespace {

// Sets TZ for one test and puts the previous value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The pointer from getenv may go stale once setenv changes the variable, so the old value is
    // copied into old_ before TZ is touched.
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ by itself; tzset makes the C library take up the new value.
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Kept apart from old_ because an unset TZ and an empty one are different states, and the
  // destructor must bring back the right one.
  bool had_ = false;
  std::string old_;
};

// Expects exactly 24 hex digits; nothing here checks the text first.
bson_oid_t Oid(const char* hex) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, hex);
  return oid;
}

TEST(DocJson, EveryStoredTypeInStoredOrder) {
  ScopedTz tz("Asia/Shanghai");
  Document doc;
  bson_t* b = doc.get();
  bson_oid_t id = Oid("65a1b2c3d4e5f60718293a4b");
  // Keys deliberately out of alphabetical order: the stored order is kept.
  bson_append_oid(b, "_id", -1, &id);
  bson_append_utf8(b, "name", -1, "<a&b> \"q\" \\ \n\t\xe2\x80\xa8 \xff 宋体", -1);
  bson_append_date_time(b, "createTime", -1, 1704164645120);  // 2024-01-02T03:04:05.12Z
  bson_append_date_time(b, "updteTime", -1, 1704164645000);
  bson_append_int32(b, "count", -1, -7);
  // This is 2^53 + 1, which no double can hold, so a detour through double would show in the
  // output as ...992.
  bson_append_int64(b, "big", -1, 9007199254740993LL);
  bson_append_double(b, "e21", -1, 1e21);
  bson_append_double(b, "e20", -1, 1e20);
  bson_append_double(b, "small", -1, 1e-7);
  bson_append_double(b, "tenth", -1, 0.1);
  bson_append_double(b, "negzero", -1, -0.0);
  bson_append_double(b, "whole", -1, 3.0);
  bson_append_double(b, "price", -1, 12.345);
  bson_append_bool(b, "isDefault", -1, true);
  bson_append_bool(b, "off", -1, false);
  bson_append_null(b, "none", -1);
  bson_t child, arr, inner;
  // Until the matching end call the child writes into b's own buffer, so b must take no other
  // append in between.
  bson_append_document_begin(b, "stage", -1, &child);
  bson_append_utf8(&child, "z", -1, "last", -1);
  bson_append_int32(&child, "a", -1, 1);
  bson_append_document_end(b, &child);
  bson_append_array_begin(b, "items", -1, &arr);
  // A BSON array is a document keyed "0", "1", "2"; the caller supplies these keys, and the JSON
  // array drops them.
  bson_append_int32(&arr, "0", -1, 1);
  bson_append_document_begin(&arr, "1", -1, &inner);
  bson_append_oid(&inner, "id", -1, &id);
  bson_append_date_time(&inner, "at", -1, 0);
  bson_append_document_end(&arr, &inner);
  bson_append_utf8(&arr, "2", -1, "x", -1);
  bson_append_array_end(b, &arr);
  bson_t empty;
  bson_append_array_begin(b, "emptyList", -1, &empty);
  bson_append_array_end(b, &empty);
  bson_append_document_begin(b, "emptyDoc", -1, &empty);
  bson_append_document_end(b, &empty);

  EXPECT_EQ(DocToJson(doc),
            R"({"_id":"65a1b2c3d4e5f60718293a4b",)"
            R"("name":"\u003ca\u0026b\u003e \"q\" \\ \n\t\u2028 \ufffd 宋体",)"
            R"("createTime":"2024-01-02T11:04:05.12+08:00",)"
            R"("updteTime":"2024-01-02T11:04:05+08:00",)"
            R"("count":-7,"big":9007199254740993,)"
            R"("e21":1e+21,"e20":100000000000000000000,"small":1e-7,"tenth":0.1,)"
            R"("negzero":-0,"whole":3,"price":12.345,)"
            R"("isDefault":true,"off":false,"none":null,)"
            R"("stage":{"z":"last","a":1},)"
            R"("items":[1,{"id":"65a1b2c3d4e5f60718293a4b","at":"1970-01-01T08:00:00+08:00"},"x"],)"
            R"("emptyList":[],"emptyDoc":{}})");
}

TEST(DocJson, DatesFollowTheLocalZone) {
  // POSIX zone strings count hours west of Greenwich as positive, so XST+3:30 means -03:30:
  // 03:04:05.001 UTC becomes 23:34:05.001 on the day before.
  struct Case {
    const char* tz;
    int64_t ms;
    const char* want;
  } cases[] = {
      {"UTC0", 1704164645120, R"({"t":"2024-01-02T03:04:05.12Z"})"},
      {"XST+3:30", 1704164645001, R"({"t":"2024-01-01T23:34:05.001-03:30"})"},
      // The offset is the one in force at that instant, not at the present.
      {"Europe/Berlin", 1719792000000, R"({"t":"2024-07-01T02:00:00+02:00"})"},
      {"Europe/Berlin", 1704067200000, R"({"t":"2024-01-01T01:00:00+01:00"})"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    Document doc;
    bson_append_date_time(doc.get(), "t", -1, c.ms);
    EXPECT_EQ(DocToJson(doc), c.want) << c.tz;
  }
}

TEST(DocJson, OtherTypesHaveAStableForm) {
  Document doc;
  bson_t* b = doc.get();
  const uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  // Five bytes leave two over after the first group of three, hence the single = of padding; the +
  // shows the standard base64 alphabet, not the URL one.
  bson_append_binary(b, "bin", -1, BSON_SUBTYPE_BINARY, bytes, sizeof bytes);
  bson_append_regex(b, "re", -1, "^a.*", "i");
  bson_append_timestamp(b, "ts", -1, 1700000000, 3);
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.50", &dec);
  bson_append_decimal128(b, "dec", -1, &dec);
  bson_append_code(b, "code", -1, "function(){}");
  bson_append_undefined(b, "undef", -1);
  bson_append_minkey(b, "min", -1);
  bson_append_maxkey(b, "max", -1);
  // JSON has no literal for NaN or infinity, so both are expected as null.
  bson_append_double(b, "nan", -1, std::numeric_limits<double>::quiet_NaN());
  bson_append_double(b, "inf", -1, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(DocToJson(doc),
            R"({"bin":{"Subtype":0,"Data":"3q2+7wE="},"re":{"Pattern":"^a.*","Options":"i"},)"
            R"("ts":{"T":1700000000,"I":3},"dec":"1.50","code":"function(){}",)"
            R"("undef":null,"min":{},"max":{},"nan":null,"inf":null})");
}

TEST(DocJson, EmptyAndDeepDocuments) {
  EXPECT_EQ(DocToJson(Document()), "{}");

  // Nesting past the writer's limit ends in null rather than recursing on.
  bson_t* levels[kMaxDocJsonDepth + 2];
  levels[0] = bson_new();
  for (int i = 1; i < kMaxDocJsonDepth + 2; ++i) levels[i] = bson_new();
  bson_append_int32(levels[kMaxDocJsonDepth + 1], "leaf", -1, 1);
  // Linked from the innermost outwards, because each append copies the child as it is at that
  // moment. The copies also mean that every level is still destroyed separately.
  for (int i = kMaxDocJsonDepth + 1; i > 0; --i) {
    bson_append_document(levels[i - 1], "d", -1, levels[i]);
  }
  std::string json = DocToJson(levels[0]);
  for (bson_t* l : levels) bson_destroy(l);
  std::string want;
  // With N for the limit, levels[0] to levels[N-1] are written as N objects; levels[N] would be
  // object N+1 and becomes null, so the leaf is not reached.
  for (int i = 0; i < kMaxDocJsonDepth; ++i) want += R"({"d":)";
  want += "null";
  want += std::string(kMaxDocJsonDepth, '}');
  EXPECT_EQ(json, want);
}

TEST(DocJson, WritesInsideALargerAnswer) {
  Document a, b;
  bson_append_int32(a.get(), "n", -1, 1);
  bson_append_utf8(b.get(), "s", -1, "x", -1);
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  WriteDocJson(w, a);
  WriteDocJson(w, b);
  w.EndArray();
  EXPECT_EQ(out, R"([{"n":1},{"s":"x"}])");
}

}  // namespace
}  // namespace tolva::codec
