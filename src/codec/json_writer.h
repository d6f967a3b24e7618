// JsonWriter: appends JSON text to a string the way the service answers:
// Go's encoding/json forms (shortest round-trip numbers, "<", ">", "&",
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD). Commas are
// placed by the writer; callers only say what comes next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::codec {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A value that is JSON text already.
  void Raw(std::string_view json);

 private:
  void BeforeValue();

  std::string& out_;
  // One entry per open object or array: true once it holds a member.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

// The JSON form of text and of a double, as JsonWriter writes them.
void AppendJsonString(std::string& out, std::string_view s);
void AppendJsonDouble(std::string& out, double v);

}  // namespace tolva::codec
