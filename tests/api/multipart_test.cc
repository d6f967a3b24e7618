// The multipart/form-data reader: the boundary of a Content-Type, forms as
// browsers and curl send them (preamble, epilogue, empty parts, binary
// content, escaped and long file names), and the malformed bodies it
// refuses whole.
#include "api/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolva::api {
namespace {

// Each test builds a request body as a string and checks what the reader makes of it. Part and
// FilePart write the parts, kEnd closes the body, and MultipartForm::Read gets the result with
// kType and a size limit equal to the body's length, except where the limit itself is tested. The
// boundary XyZ is spelled out in kType, in the helpers and in several literal bodies, so all of
// them must change together. Accepted forms are compared part by part, refused ones by a fragment
// of the error message.
constexpr const char* kType = "multipart/form-data; boundary=XyZ";

// A part as the test writes it: its header lines, then its content.
std::string Part(const std::string& headers, const std::string& content) {
  // The headers must bring their own final line break; the one added here then makes the empty
  // line that ends them. Part("A: b\r\n", "x") gives "--XyZ\r\nA: b\r\n\r\nx\r\n", where the last
  // break belongs to the next boundary line and not to the content.
  return "--XyZ\r\n" + headers + "\r\n" + content + "\r\n";
}
std::string FilePart(const std::string& field, const std::string& filename,
                     const std::string& content) {
  // Field and file name go between the quotes unescaped, so a quote or backslash in either would
  // change the header.
  return Part("Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
                  "\"\r\nContent-Type: image/png\r\n",
              content);
}
// Relies on the line break that Part leaves at its end. A body without this line counts as cut off
// in its last part.
const std::string kEnd = "--XyZ--\r\n";

TEST(MultipartBoundary, FromTheContentType) {
  struct Row {
    std::string type;
    std::string boundary;  // "" when refused
    std::string error = "";
  };
  // Type and parameter names match in any case, while the boundary keeps its own. The rows with 70
  // and 71 letters sit on either side of the longest boundary allowed.
  const std::vector<Row> rows = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk",
       "----WebKitFormBoundary7MA4YWxk"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=x;", "x"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"application/json", "", "isn't multipart/form-data"},
      {"", "", "isn't multipart/form-data"},
      {"multipart/mixed; boundary=x", "", "isn't multipart/form-data"},
      {"multipart/form-data", "", "no boundary"},
      {"multipart/form-data; boundary=\"\"", "", "not a valid boundary"},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "", "not a valid boundary"},
      {"multipart/form-data; boundary=\"ends in a blank \"", "", "not a valid boundary"},
      {"multipart/form-data; boundary=\"a\\\"b\"", "", "not a valid boundary"},
      {"multipart/form-data; boundary=x; boundary=y", "",
       "malformed Content-Type: parameter \"boundary\" given twice"},
  };
  for (const Row& row : rows) {
    Result<std::string> b = MultipartBoundary(row.type);
    // An empty boundary marks a row as refused, which works because an empty boundary is itself
    // invalid. The ASSERTs keep the test from reading a value or an error that the Result doesn't
    // hold.
    if (row.boundary.empty()) {
      ASSERT_FALSE(b.ok()) << row.type;
      EXPECT_NE(b.error().message().find(row.error), std::string::npos)
          << row.type << ": " << b.error().message();
    } else {
      ASSERT_TRUE(b.ok()) << row.type << ": " << b.error().message();
      EXPECT_EQ(*b, row.boundary);
    }
  }
}

// The length 10 given for the png bytes counts the two NULs at their end, where a plain C string
// would stop. The near-boundaries after them each miss by one thing: a wrong letter, a single
// hyphen, a place in mid-line, a bare \n before it, and a cut-off end.
TEST(MultipartForm, ReadsTheFormsClientsSend) {
  // Binary content with line breaks, NULs and near-boundaries stays whole.
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n\0\0", 10) + "\r\n--XyY\r\n-XyZ a--XyZ\n--XyZ\r\n--Xy";
  // The preamble ends in a line break so that the first boundary starts a line. The first part
  // also has a lower-case header name and an unquoted parameter.
  const std::string body = "a preamble a client may send\r\n" +
                           Part("content-disposition: form-data; name=note\r\n", "hello") +
                           FilePart("image", "sig.png", png) +
                           Part("Content-Disposition: form-data; name=\"empty\"\r\n", "") + kEnd +
                           "an epilogue, ignored";
  Result<MultipartForm> form = MultipartForm::Read(kType, body, body.size());
  ASSERT_TRUE(form.ok()) << form.error().message();
  const auto& parts = form->parts();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "note");
  EXPECT_FALSE(parts[0].filename.has_value());
  EXPECT_EQ(parts[0].content, "hello");
  EXPECT_EQ(parts[1].name, "image");
  EXPECT_EQ(parts[1].filename, "sig.png");
  EXPECT_EQ(parts[1].content_type, "image/png");
  EXPECT_EQ(parts[1].content, png);
  EXPECT_EQ(parts[2].content, "");
  // Addresses are compared: File must return the element held by the form, not a copy, so the
  // pointer is of use only while the form lives.
  EXPECT_EQ(form->File("image"), &parts[1]);
  EXPECT_EQ(form->File("note"), nullptr);  // a value, not a file
  // Field names match by exact case, unlike header names.
  EXPECT_EQ(form->File("Image"), nullptr);
}

TEST(MultipartForm, FileNamesAsSent) {
  struct Row {
    std::string disposition_filename;  // as written in the header
    std::string filename;              // as read
  };
  const std::vector<Row> rows = {
      {"\"../../etc/passwd.png\"", "../../etc/passwd.png"},  // the route reduces it, not the reader
      {"\"a \\\"quoted\\\" \\\\ name.png\"", "a \"quoted\" \\ name.png"},
      {"\"签名.PNG\"", "签名.PNG"},
      {"plain.jpg", "plain.jpg"},
      {"\"" + std::string(300, 'n') + ".png\"", std::string(300, 'n') + ".png"},
  };
  for (const Row& row : rows) {
    // The file name goes in as the row has it, so the row decides whether it is quoted.
    std::string body = Part("Content-Disposition: form-data; name=\"image\"; filename=" +
                                row.disposition_filename + "\r\n",
                            "x") +
                       kEnd;
    Result<MultipartForm> form = MultipartForm::Read(kType, body, body.size());
    ASSERT_TRUE(form.ok()) << row.disposition_filename << ": " << form.error().message();
    ASSERT_NE(form->File("image"), nullptr);
    EXPECT_EQ(*form->File("image")->filename, row.filename);
  }
}

TEST(MultipartForm, PicksTheFirstFileOfTheField) {
  // A browser sends filename="" for a file input left empty.
  std::string body = FilePart("image", "", "") + FilePart("image", "one.png", "1") +
                     FilePart("image", "two.png", "2") + kEnd;
  Result<MultipartForm> form = MultipartForm::Read(kType, body, body.size());
  ASSERT_TRUE(form.ok()) << form.error().message();
  ASSERT_NE(form->File("image"), nullptr);
  // "1" is the content of the second part: the one with the empty file name is passed over, then
  // the earlier of the two named files wins. Repeating a field is no error.
  EXPECT_EQ(form->File("image")->content, "1");
}

// Two more liberties are covered here: blanks after a boundary, and a closing boundary with no
// line break after it.
TEST(MultipartForm, EmptyPartMeetingItsBoundary) {
  // No line break between the empty line ending the headers and the next
  // boundary line.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--XyZ  \r\n"
      "Content-Disposition: form-data; name=\"b\"\r\n\r\nB\r\n--XyZ--";
  Result<MultipartForm> form = MultipartForm::Read(kType, body, body.size());
  ASSERT_TRUE(form.ok()) << form.error().message();
  ASSERT_EQ(form->parts().size(), 2u);
  EXPECT_EQ(form->parts()[0].content, "");
  EXPECT_EQ(form->parts()[1].content, "B");
}

TEST(MultipartForm, RefusesMalformedBodies) {
  const std::string disposition =
      "Content-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n";
  struct Row {
    const char* what;
    std::string body;
    // A fragment looked for anywhere in the message, so the wording around it may change.
    std::string error;
  };
  std::string many;
  // The <= makes one part more than kMaxParts. The expected message spells out 1000, so a new
  // limit needs that row changed too.
  for (size_t i = 0; i <= MultipartForm::kMaxParts; ++i)
    many += Part("Content-Disposition: form-data; name=f\r\n", "");
  // Parts are numbered from 1 in the messages. In "content holding the boundary" the reader takes
  // "\r\n--XyZ" as the end of part 1, so the stray "a" after it is reported against part 2. The
  // NUL is added as a counted string because a literal would end there.
  const std::vector<Row> rows = {
      {"no boundary at all", "just text", "no boundary \"--XyZ\""},
      {"the body ends in a part", Part(disposition, "half an image"),
       "part 1: the body ends before"},
      {"the body ends in the headers", "--XyZ\r\n" + disposition, "part 1: the body ends inside"},
      {"a boundary line that goes on", "--XyZjunk\r\n" + disposition + "\r\nx\r\n" + kEnd,
       "part 1: its boundary line"},
      {"no disposition", Part("Content-Type: image/png\r\n", "x") + kEnd,
       "part 1: no Content-Disposition"},
      {"another disposition",
       Part("Content-Disposition: attachment; name=\"image\"\r\n", "x") + kEnd,
       "no Content-Disposition: form-data"},
      {"no name", Part("Content-Disposition: form-data; filename=\"a.png\"\r\n", "x") + kEnd,
       "has no name"},
      {"a parameter twice", Part("Content-Disposition: form-data; name=a; name=b\r\n", "x") + kEnd,
       "given twice"},
      {"two dispositions", Part(disposition + disposition, "x") + kEnd,
       "Content-Disposition given twice"},
      {"an unclosed quote", Part("Content-Disposition: form-data; name=\"image\r\n", "x") + kEnd,
       "no closing quote"},
      {"a NUL in a file name",
       Part("Content-Disposition: form-data; name=\"image\"; filename=\"a" + std::string(1, '\0') +
                ".png\"\r\n",
            "x") +
           kEnd,
       "control character"},
      {"a line break in a header",
       Part("Content-Disposition: form-data; name=\"a\rb\"\r\n", "x") + kEnd, "control character"},
      {"a folded header",
       Part("Content-Disposition: form-data;\r\n name=\"image\"\r\n", "x") + kEnd, "folded"},
      {"a header without a colon", Part("Content-Disposition form-data\r\n", "x") + kEnd,
       "\"Name: value\""},
      {"content holding the boundary", Part(disposition, "a\r\n--XyZa") + kEnd,
       "part 2: its boundary line"},
      {"a second part that breaks", Part(disposition, "x") + "--XyZ\r\nbad\r\n\r\nx\r\n" + kEnd,
       "part 2:"},
      {"too many parts", many + kEnd, "more than 1000 parts"},
  };
  for (const Row& row : rows) {
    Result<MultipartForm> form = MultipartForm::Read(kType, row.body, row.body.size());
    ASSERT_FALSE(form.ok()) << row.what;
    EXPECT_NE(form.error().message().find(row.error), std::string::npos)
        << row.what << ": " << form.error().message();
  }
}

TEST(MultipartForm, RefusesABodyOverTheLimit) {
  std::string body = FilePart("image", "a.png", std::string(100, 'x')) + kEnd;
  // The limit is inclusive: the same well-formed body passes at exactly its size and is refused at
  // one byte less.
  EXPECT_TRUE(MultipartForm::Read(kType, body, body.size()).ok());
  Result<MultipartForm> form = MultipartForm::Read(kType, body, body.size() - 1);
  ASSERT_FALSE(form.ok());
  EXPECT_NE(form.error().message().find("over the limit"), std::string::npos)
      << form.error().message();
}

}  // namespace
}  // namespace tolva::api
