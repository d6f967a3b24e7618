#include "api/routes/signature.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "api/multipart.h"
#include "api/routes/record_group.h"
#include "api/service.h"
#include "base/text.h"
#include "codec/json_writer.h"
#include "db/model/signature.h"
#include "signatures/store.h"

namespace tolva::api::routes {

namespace {

// How every signature picture is placed on a sheet: fitted to its cell,
// printed with the sheet, its aspect ratio and the picture not locked, and
// moving with its cell.
constexpr std::string_view kPictureFormat =
    R"({"autofit":true,"print_obj":true,"lock_aspect_ratio":false,"locked":false,"positioning":"oncell"})";

// How many names an upload draws before it gives up on finding a free one;
// with 52^6 names, more than one is already rare.
constexpr int kNameDraws = 8;

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// `n` random letters. Each 63-bit draw gives ten 6-bit groups, low end
// first; a group names a letter when it is below 52 and is skipped
// otherwise. The letters fill the name from its end.
std::string randName(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 source(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()));
  std::string name(n, ' ');
  std::lock_guard<std::mutex> lock(mu);
  uint64_t bits = 0;
  int groups = 0;
  for (size_t i = n; i > 0;) {
    if (groups == 0) {
      bits = source() >> 1;
      groups = 10;
    }
    uint64_t index = bits & 63;
    bits >>= 6;
    --groups;
    if (index < kLetters.size()) name[--i] = kLetters[index];
  }
  return name;
}

// The client's file name as stored: its last path element, so no upload
// leaves the folder. Nothing for a name that names no file there ("",
// ".", "..", a name ending in "/") or holds a NUL, which the file system
// would cut the name at.
std::optional<std::string_view> StoredFileName(std::string_view client) {
  if (client.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view base = client.substr(client.rfind('/') + 1);  // npos + 1 is 0
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  return base;
}

// ".jpg" or ".png" in any letter case, from the last "." on.
bool IsImageName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = LowerAscii(name.substr(dot));
  return ext == ".jpg" || ext == ".png";
}

// A stored name as one segment of a URL path: every byte but letters,
// digits and "-._~" percent-encoded, so a name holding a blank, "%", "#" or
// "?" (or any text outside ASCII) still leads to its file.
std::string UrlPathSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char ch : name) {
    if (std::isalnum(ch) != 0 || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// Stores the image under a random six-letter prefix and the client's name,
// as a new image of the store: a name that is taken is never written over,
// a new one is drawn. Answers the stored name.
Result<std::string> StoreImage(signatures::Store& store, std::string_view client_name,
                               std::string_view content) {
  for (int draw = 0; draw < kNameDraws; ++draw) {
    std::string name = randName(6);
    name += client_name;
    Result<bool> created = store.Create(name, content);
    if (!created.ok()) return created.error();
    if (*created) return name;
  }
  return Error(fmt::format("no free name for {} in {} after {} draws", client_name, store.Where(),
                           kNameDraws));
}

Reply SignatureUpload(Context& c, ApiSession& s) {
  Result<MultipartForm> form =
      MultipartForm::Read(c.Header("Content-Type"), c.Body(), s.Conf().BodyLimit());
  if (!form) return form.error();
  const FormPart* image = form->File("image");
  if (!image) return Error("multipart: no file in form field \"image\"");
  std::optional<std::string_view> client_name = StoredFileName(*image->filename);
  if (!client_name) return Error("文件名不合法");
  if (!IsImageName(*client_name)) return Error("只支持jpg/png图片上传");

  Result<std::string> name = StoreImage(s.Signatures(), *client_name, image->content);
  if (!name) return name.error();
  std::string out;
  codec::JsonWriter w(out);
  w.BeginObject();
  w.Key("url");
  w.String(s.Conf().SignatureUrlBase() + UrlPathSegment(*name));
  w.Key("path");
  w.String(fmt::format("{}/{}", signatures::kFolder, *name));
  w.EndObject();
  return Reply::Json(std::move(out));
}

// A user has one signature record: its "_id" is the user's id.
constexpr std::string_view kSignatureTaken = "该用户已有签名，请修改原签名";
constexpr std::string_view kSignatureOfAUser =
    "How a manager's picture reaches a bill: upload the image (signature/upload/image), then "
    "create the signature record with \"_id\" the manager's user id (the token's \"parent\", "
    "the id in the bill's \"signUsers\") and \"path\" the upload's answer. A bill's download "
    "prints the pictures of the signers that have a record, in their \"sort\" order; a sign-off "
    "by a manager with no signature record prints no picture.";

void FixedFormat(model::Signature& s) { s.Format = std::string(kPictureFormat); }

}  // namespace

void Signature(ApiRouter& r) {
  AddRecordGroup<model::Signature>(
      r, {.Prefix = "/signature",
          .CreateRefusals = {{std::string(kSignatureTaken),
                              "a signature record with this \"_id\" (the user's id) exists: "
                              "change it with signature/update"}},
          .CreateDescription = kSignatureOfAUser,
          .PrintUnreadBody = true,
          .BeforeCreate = FixedFormat,
          .TakenIdRefusal = kSignatureTaken,
          .ListSortKey = "sort",
          .ListSortOrder = 1});
  RouteDoc upload;
  upload.summary = "Stores a signature image (jpg or png) under a new name";
  upload.body = RouteDoc::Body::kForm;
  upload.form_file = "image";
  upload.answer = RouteDoc::Answer::kObject;
  upload.members = {{"url"}, {"path"}};
  upload.refusals = {
      {"multipart: no file in form field \"image\"", "the form has no file part \"image\""},
      {"文件名不合法", "the file part's name is empty or not a plain file name"},
      {"只支持jpg/png图片上传", "the file name does not end in .jpg or .png (in any letter case)"}};
  r.POST("/signature/upload/image", SignatureUpload, std::move(upload));
}

}  // namespace tolva::api::routes
