// The escapers of outside text: the JSON text escaper's two forms side by
// side (the answers' and the log's), into a std::string and into a buffer of
// another kind; the printed-line escapes bare, quoted and as Go's quotes;
// and HTML.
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

TEST(Backslashed, PrintedLinesBareQuotedAndAsGoQuotes) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view in, bare, quoted, go;
  } cases[] = {
      {"plain 汉字", "plain 汉字", "\"plain 汉字\"", "\"plain 汉字\""},
      {"", "", "\"\"", "\"\""},
      {"a\"b\\c", "a\"b\\\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\\n\\r\\t", "\"\\n\\r\\t\"", "\"\\n\\r\\t\""},
      {"\a\b\f\v", "\\x07\\x08\\x0c\\x0b", "\"\\x07\\x08\\x0c\\x0b\"", "\"\\a\\b\\f\\v\""},
      {"\0\x1b\x7f"sv, "\\x00\\x1b\\x7f", "\"\\x00\\x1b\\x7f\"", "\"\\x00\\x1b\\x7f\""},
      // Bytes that are not UTF-8 are kept but for Go's quotes.
      {"x\xff\xE6\xB1", "x\xff\xE6\xB1", "\"x\xff\xE6\xB1\"", "\"x\\xff\\xe6\\xb1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeControls(c.in), c.bare);
    std::string appended = "[";
    AppendEscapedControls(appended, c.in);
    EXPECT_EQ(appended, "[" + std::string(c.bare));
    EXPECT_EQ(QuoteControls(c.in), c.quoted);
    EXPECT_EQ(GoQuote(c.in), c.go);
  }
}

TEST(EscapeHtml, TheFiveMarkupCharacters) {
  EXPECT_EQ(EscapeHtml("<a href=\"x\">it's & 汉</a>"),
            "&lt;a href=&#34;x&#34;&gt;it&#39;s &amp; 汉&lt;/a&gt;");
  EXPECT_EQ(EscapeHtml("plain"), "plain");
}

}  // namespace
}  // namespace tolva
