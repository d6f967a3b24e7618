// The JSON text escaper's two forms side by side (the answers' and the log's),
// into a std::string and into a buffer of another kind, and the quoted form
// of the printed-line escapes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/text.h"

namespace tolva {
namespace {

// A buffer as the log's is: append(first, last) and push_back only.
struct OtherBuffer {
  std::string text;
  void append(const char* first, const char* last) { text.append(first, last); }
  void push_back(char c) { text.push_back(c); }
};

TEST(JsonText, WebAndPlainForms) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view in, web, plain;
  } cases[] = {
      {"plain 汉字 text", "plain 汉字 text", "plain 汉字 text"},
      {"", "", ""},
      {"q\"b\\", "q\\\"b\\\\", "q\\\"b\\\\"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f", "\\n\\r\\t\\b\\f"},
      {"\x01\x1f\x7f", "\\u0001\\u001f\x7f", "\\u0001\\u001f\x7f"},
      {"a\0b"sv, "a\\u0000b", "a\\u0000b"},
      {"<a>&", "\\u003ca\\u003e\\u0026", "<a>&"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029", "\xE2\x80\xA8|\xE2\x80\xA9"},
      // Not UTF-8: a lone continuation byte, a cut sequence at the end, an
      // overlong form.
      {"x\x80y", "x\\ufffdy", "x\xEF\xBF\xBDy"},
      {"end\xE6\xB1", "end\\ufffd\\ufffd", "end\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\\ufffd\\ufffd", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string web = "[";
    AppendJsonText<JsonForm::kWeb>(web, c.in);
    EXPECT_EQ(web, "[" + std::string(c.web));
    std::string plain;
    AppendJsonText<JsonForm::kPlain>(plain, c.in);
    EXPECT_EQ(plain, c.plain);
    OtherBuffer other;
    AppendJsonText<JsonForm::kPlain>(other, c.in);
    EXPECT_EQ(other.text, c.plain);
  }
}

TEST(QuoteControls, EscapesTheQuoteToo) {
  EXPECT_EQ(QuoteControls("a\"b\\c\n\x01\x7f 汉"), "\"a\\\"b\\\\c\\n\\x01\\x7f 汉\"");
  EXPECT_EQ(QuoteControls(""), "\"\"");
  // The unquoted form keeps the quote.
  EXPECT_EQ(EscapeControls("a\"b"), "a\"b");
}

}  // namespace
}  // namespace tolva
