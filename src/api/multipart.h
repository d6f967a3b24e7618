// The reader of multipart/form-data request bodies, the form browsers send
// files in: the boundary from the request's Content-Type, then each part's
// headers (its Content-Disposition "name" and "filename", its Content-Type)
// and content.
//
//   Result<MultipartForm> form =
//       MultipartForm::Read(c.Header("Content-Type"), c.Body(), app.BodyLimit());
//   if (!form) return form.error();
//   const FormPart* image = form->File("image");
//
// The reader is strict: a body that breaks the multipart syntax is refused
// whole, with a message that says what is wrong and in which part, rather
// than read in part. A part's content ends at the first line break followed
// by "--" and the boundary, so content that holds that text (which senders
// must choose their boundary to avoid) makes a broken boundary line. The parts' content and content
// type are views into the body, so a form must not outlive the body it was read from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolva::api {

struct FormPart {
  std::string name;                     // the Content-Disposition "name"
  std::optional<std::string> filename;  // its "filename", as the client sent it
  std::string_view content_type;        // the part's Content-Type; "" when it has none
  std::string_view content;             // the bytes between its headers and the next boundary
};

class MultipartForm {
 public:
  // More parts than this are refused: no form of the service has more than
  // a few.
  static constexpr size_t kMaxParts = 1000;

  // Reads `body`, sent with the Content-Type `content_type`. Refuses a type
  // other than multipart/form-data, a missing or invalid boundary, a body
  // longer than `max_bytes`, and any part that breaks the syntax.
  static Result<MultipartForm> Read(std::string_view content_type, std::string_view body,
                                    uint64_t max_bytes);

  const std::vector<FormPart>& parts() const { return parts_; }

  // The first part of field `name` that holds a file (a non-empty file
  // name); nullptr when there is none.
  const FormPart* File(std::string_view name) const;

 private:
  std::vector<FormPart> parts_;
};

// The boundary of a multipart/form-data Content-Type: the "boundary"
// parameter, 1 to 70 of the characters a boundary may hold.
Result<std::string> MultipartBoundary(std::string_view content_type);

}  // namespace tolva::api
