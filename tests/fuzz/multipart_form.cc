// Fuzzes the multipart/form-data reader of uploads (api::MultipartForm).
// The input's first line is the request's Content-Type, the rest its body.
// Whatever the input: no crash; a form that is read holds at most
// kMaxParts parts, each part's content and content type lie inside the
// body, no content holds the line break, "--" and boundary that end a part,
// File(name) finds exactly the first part of that name with a file name;
// and the parts written out again as a canonical form read back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/multipart.h"
#include "fuzz_oracle.h"

namespace {

using tolva::api::FormPart;
using tolva::api::MultipartForm;
using tolva::fuzz::Finding;

bool Inside(std::string_view part, std::string_view body) {
  return part.empty() ||
         (part.data() >= body.data() && part.data() + part.size() <= body.data() + body.size());
}

// A quoted-string with '"' and '\' escaped.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Canonical(const MultipartForm& form, const std::string& boundary) {
  std::string out;
  for (const FormPart& p : form.parts()) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + Quoted(p.name);
    if (p.filename) out += "; filename=" + Quoted(*p.filename);
    out += "\r\n";
    if (!p.content_type.empty()) out += "Content-Type: " + std::string(p.content_type) + "\r\n";
    out += "\r\n";
    out += p.content;
    out += "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

bool SameParts(const MultipartForm& a, const MultipartForm& b) {
  if (a.parts().size() != b.parts().size()) return false;
  for (size_t i = 0; i < a.parts().size(); ++i) {
    const FormPart& x = a.parts()[i];
    const FormPart& y = b.parts()[i];
    if (x.name != y.name || x.filename != y.filename || x.content_type != y.content_type ||
        x.content != y.content) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view type = input.substr(0, newline);
  std::string_view body =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  tolva::Result<MultipartForm> form = MultipartForm::Read(type, body, body.size());
  if (!form.ok()) {
    if (form.error().message().empty()) Finding("a refusal without a message");
    return 0;
  }
  std::string boundary = *tolva::api::MultipartBoundary(type);
  const std::string delimiter = "\r\n--" + boundary;
  if (form->parts().size() > MultipartForm::kMaxParts) Finding("more parts than the reader takes");
  for (const FormPart& p : form->parts()) {
    if (!Inside(p.content, body) || !Inside(p.content_type, body))
      Finding("a part that lies outside the body");
    if (p.content.find(delimiter) != std::string_view::npos)
      Finding("a part whose content holds its boundary");
    const FormPart* file = form->File(p.name);
    const FormPart* first = nullptr;
    for (const FormPart& q : form->parts()) {
      if (q.name == p.name && q.filename && !q.filename->empty()) {
        first = &q;
        break;
      }
    }
    if (file != first) Finding("File() does not find the first file part of its name");
  }

  std::string again = Canonical(*form, boundary);
  tolva::Result<MultipartForm> reread = MultipartForm::Read(type, again, again.size());
  if (!reread.ok()) Finding("the form written out again is refused: " + reread.error().message());
  if (!SameParts(*form, *reread)) Finding("the form written out again reads back otherwise");
  return 0;
}
