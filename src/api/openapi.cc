#include "api/openapi.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "api/admission.h"
#include "api/idempotency.h"
#include "api/service.h"
#include "base/text.h"

namespace tolva::api {

namespace {

// A record id as the routes take it: 24 hex digits.
constexpr std::string_view kIdPattern = "^[0-9a-fA-F]{24}$";

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;
using model::Kind;
using model::Table;

constexpr std::string_view kSchemas = "#/components/schemas/";

// The signature pictures: served from the signature store (the folder
// "signature" beside the service, or the shared GridFS bucket), outside the
// API prefix and outside the route table.
constexpr std::string_view kPublicFiles = "/tessary/public/{name}";

constexpr std::string_view kWholeNumber =
    "a whole number written without a fraction or exponent (5, not 5.0): a body member "
    "written otherwise is refused";

// Literal segments and ":name" parameters of a route pattern.
std::vector<std::string_view> Segments(std::string_view path) {
  // The segments are views into `path`, so they must not outlive it. Empty segments are dropped:
  // "/a//:b/" gives "a" and ":b".
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    if (slash != 0) out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool IsParam(std::string_view segment) { return !segment.empty() && segment[0] == ':'; }

// "/tolva/units/delete/:id" -> "/tolva/units/delete/{id}".
std::string OpenApiPath(std::string_view pattern) {
  std::string out;
  for (std::string_view s : Segments(pattern)) {
    out += '/';
    if (IsParam(s)) {
      out += '{';
      out += s.substr(1);
      out += '}';
    } else {
      out += s;
    }
  }
  // The pattern "/" has no segments and would otherwise give an empty path.
  return out.empty() ? "/" : out;
}

// "post_tolva_units_delete_id": unique, since a method and pattern are.
std::string OperationId(const RouteEntry& e) {
  std::string out = LowerAscii(e.method);
  for (std::string_view s : Segments(e.path)) {
    out += '_';
    for (char ch : IsParam(s) ? s.substr(1) : s) {
      bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      out += word ? ch : '_';
    }
  }
  return out;
}

// The group a route belongs to: its literal segments after the prefix but
// the last ("/tolva/bill/purchase/create" -> "bill/purchase").
std::string GroupOf(std::string_view path, std::string_view prefix) {
  // The prefix is compared as plain text. An empty prefix or "/" removes nothing.
  if (!prefix.empty() && prefix != "/" && path.starts_with(prefix)) {
    path.remove_prefix(prefix.size());
  }
  std::vector<std::string_view> literal;
  for (std::string_view s : Segments(path)) {
    if (!IsParam(s)) literal.push_back(s);
  }
  // A single literal segment is kept, so that "/health" is grouped under "health" and not under
  // "/".
  if (literal.size() > 1) literal.pop_back();
  std::string out;
  for (std::string_view s : literal) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

// The schema name of each record kind the routes use, with the kinds
// nested in them; two kinds of one name are told apart by a number.
class SchemaNames {
 public:
  void Add(const Table* t) {
    if (!t || names_.count(t)) return;
    std::string name(t->name());
    // The first kind keeps its plain name; later ones of the same name get 2, 3 and so on: "Unit",
    // "Unit2", "Unit3".
    for (int n = 2; taken_.count(name); ++n) name = std::string(t->name()) + std::to_string(n);
    taken_.insert(name);
    // Entered before the nested kinds are visited, so a kind that contains itself is found in the
    // map and the recursion ends.
    names_.emplace(t, name);
    order_.push_back(t);
    for (const model::Field& f : t->fields()) Add(f.sub);
  }
  // Throws std::out_of_range for a kind that was never added, a null one included.
  const std::string& Of(const Table* t) const { return names_.at(t); }
  const std::vector<const Table*>& tables() const { return order_; }

 private:
  std::map<const Table*, std::string> names_;
  std::set<std::string> taken_;
  std::vector<const Table*> order_;
};

class DocumentWriter {
 public:
  DocumentWriter(const RouteTable& routes, const ApiInfo& info) : routes_(routes), info_(info) {
    w_.SetIndent(' ', 2);
    // Null records are common here, as a route may have no body or no record answer; Add skips
    // them.
    for (const RouteEntry& e : routes.entries()) {
      names_.Add(e.doc.body_record);
      names_.Add(e.doc.record);
      for (const RouteDoc::Member& m : e.doc.members) names_.Add(m.record);
    }
  }

  std::string Write() {
    w_.StartObject();
    Text("openapi", "3.1.0");
    Key("info");
    w_.StartObject();
    Text("title", info_.title);
    Text("version", info_.version.empty() ? "0" : info_.version);
    Text("description",
         "Every JSON answer is the envelope {\"errorNo\", \"result\", \"errorDesc\"} with HTTP "
         "status 200, in one of two forms: success, errorNo 200 with the route's result and "
         "errorDesc \"\"; or failure, errorNo other than 200 and errorDesc saying what went "
         "wrong. A failure's errorNo is 500 for a refused or failed request (result null; "
         "each route lists its own refusals, and a failing store answers its own message), "
         "401 for a refused token (result {\"status\": 401, \"token\": the reason}), and 500 "
         "with errorDesc \"系统异常\" for a request the handler could not finish (result "
         "what stopped it). Request members are matched without regard to letter case; "
         "unknown members are ignored and null leaves a member as it is; integer members "
         "are written without a fraction (5, not 5.0). Protected routes take the token as "
         "\"Authorization: Bearer <token>\", the query parameter \"token\" or the cookie "
         "\"jwt\".");
    w_.EndObject();
    WritePaths();
    WriteComponents();
    w_.EndObject();
    std::string out(buffer_.GetString(), buffer_.GetSize());
    out += '\n';
    return out;
  }

 private:
  void Key(std::string_view k) { w_.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); }
  void String(std::string_view s) {
    w_.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  }
  void Text(std::string_view k, std::string_view v) {
    Key(k);
    String(v);
  }
  void Ref(std::string_view name) {
    w_.StartObject();
    Text("$ref", std::string(kSchemas) + std::string(name));
    w_.EndObject();
  }
  void Type(std::string_view type) {
    w_.StartObject();
    Text("type", type);
    w_.EndObject();
  }
  // A record id that must be given: 24 hex digits.
  void IdText() {
    w_.StartObject();
    Text("type", "string");
    Text("pattern", kIdPattern);
    w_.EndObject();
  }

  // Routes of one path share its path item, in registration order.
  void WritePaths() {
    std::vector<std::string> order;
    std::map<std::string, std::vector<const RouteEntry*>> by_path;
    for (const RouteEntry& e : routes_.entries()) {
      std::string path = OpenApiPath(e.path);
      auto [it, fresh] = by_path.try_emplace(path);
      if (fresh) order.push_back(path);
      it->second.push_back(&e);
    }
    Key("paths");
    w_.StartObject();
    for (const std::string& path : order) {
      Key(path);
      w_.StartObject();
      const std::vector<const RouteEntry*>& routes = by_path[path];
      std::vector<std::string_view> params;
      for (std::string_view s : Segments(routes.front()->path)) {
        if (IsParam(s)) params.push_back(s.substr(1));
      }
      if (!params.empty()) {
        Key("parameters");
        w_.StartArray();
        for (std::string_view p : params) {
          w_.StartObject();
          Text("name", p);
          Text("in", "path");
          Key("required");
          w_.Bool(true);
          Key("schema");
          if (p == "id") {
            IdText();
          } else {
            Type("string");
          }
          w_.EndObject();
        }
        w_.EndArray();
      }
      for (const RouteEntry* e : routes) WriteOperation(*e);
      w_.EndObject();
    }
    WritePublicFiles();
    w_.EndObject();
  }

  // GET and HEAD of one signature picture.
  void WritePublicFiles() {
    Key(kPublicFiles);
    w_.StartObject();
    Key("parameters");
    w_.StartArray();
    w_.StartObject();
    Text("name", "name");
    Text("in", "path");
    Key("required");
    w_.Bool(true);
    Text("description", "the picture's file name, as the upload answered it");
    Key("schema");
    Type("string");
    w_.EndObject();
    w_.EndArray();
    for (std::string_view method : {"get", "head"}) {
      Key(method);
      w_.StartObject();
      Text("operationId", std::string(method) + "_tessary_public_name");
      Text("summary", method == "get" ? "A stored signature picture"
                                      : "The headers of a stored signature picture");
      Text("description",
           "Served from the signature store without a token and outside the envelope, with "
           "the type its name gives; a name that is not a stored picture (a folder, or a "
           "name leading out of the folder) answers HTTP 404. With SignatureStore: dir "
           "(the default) the store is the service's folder \"signature\", whose folders "
           "are listed only where the setting SignatureListing is true; with "
           "SignatureStore: mongo it is the GridFS bucket \"signature\" every instance "
           "shares, and answers carry ETag and Last-Modified, with 304 for a matching "
           "If-None-Match or an unchanged If-Modified-Since.");
      Key("tags");
      w_.StartArray();
      String("signature");
      w_.EndArray();
      Key("security");
      w_.StartArray();
      w_.EndArray();
      Key("responses");
      w_.StartObject();
      Key("200");
      w_.StartObject();
      Text("description", "The picture.");
      Key("content");
      w_.StartObject();
      for (std::string_view type : {"image/png", "image/jpeg"}) {
        Key(type);
        w_.StartObject();
        Key("schema");
        w_.StartObject();
        Text("type", "string");
        Text("contentMediaType", type);
        w_.EndObject();
        w_.EndObject();
      }
      w_.EndObject();
      w_.EndObject();
      Key("304");
      w_.StartObject();
      Text("description", "Unchanged since the copy the request names (SignatureStore: mongo).");
      w_.EndObject();
      Key("404");
      w_.StartObject();
      Text("description", "No such picture.");
      w_.EndObject();
      Key("500");
      w_.StartObject();
      Text("description",
           "The store could not be read, or holds the picture only in part (a GridFS chunk "
           "missing): the reason as text.");
      w_.EndObject();
      w_.EndObject();
      w_.EndObject();
    }
    w_.EndObject();
  }

  void WriteOperation(const RouteEntry& e) {
    const RouteDoc& d = e.doc;
    Key(LowerAscii(e.method));
    w_.StartObject();
    Text("operationId", OperationId(e));
    Text("summary", d.described() ? std::string_view(d.summary) : "(not described)");
    std::string description = Description(d);
    if (!description.empty()) Text("description", description);
    Key("tags");
    w_.StartArray();
    String(GroupOf(e.path, info_.prefix));
    w_.EndArray();
    // An empty list says the route is open; the alternatives, that any one
    // of the token's three places will do.
    Key("security");
    w_.StartArray();
    if (e.token) {
      for (std::string_view scheme : {"bearerToken", "queryToken", "cookieToken"}) {
        w_.StartObject();
        Key(scheme);
        w_.StartArray();
        w_.EndArray();
        w_.EndObject();
      }
    }
    w_.EndArray();
    if (!d.query.empty() || d.idempotent) WriteParameters(d);
    WriteBody(d);
    WriteResponses(e);
    w_.EndObject();
  }

  // The route's own words, then its refusals each with what gives it.
  static std::string Description(const RouteDoc& d) {
    std::string out = d.description;
    if (d.idempotent) {
      if (!out.empty()) out += "\n\n";
      out += IdempotencyDescription();
    }
    if (d.refusals.empty()) return out;
    if (!out.empty()) out += "\n\n";
    out += "Refusals (errorNo 500, result null, errorDesc exactly this text):";
    for (const RouteDoc::Refusal& r : d.refusals) {
      out += "\n- \"" + r.text + "\": " + r.when;
    }
    return out;
  }

  // What every idempotent create says of its key.
  static std::string IdempotencyDescription() {
    return "With the header \"" + std::string(kIdempotencyHeader) +
           "\" the create stores at most one record for that key, for " +
           std::to_string(kKeyLifetime.count()) +
           " hours from its first use: a repeat of the same request (same route, caller and "
           "body) answers the first answer, also while the first is still running (it waits "
           "for it, and takes the create over when the first has not answered within " +
           std::to_string(kClaimLease.count()) +
           " seconds); the same key with another request answers errorNo " +
           std::to_string(kKeyReusedCode) + " \"" + std::string(kKeyReused) +
           "\"; a key that is empty, longer than " + std::to_string(kIdempotencyKeyMax) +
           " characters or not visible ASCII answers errorNo " + std::to_string(kKeyInvalidCode) +
           " \"" + std::string(kKeyInvalid) +
           "\". A create that fails stores nothing and keeps no key: its repeat runs again.";
  }

  void WriteParameters(const RouteDoc& d) {
    using P = RouteDoc::Param;
    Key("parameters");
    w_.StartArray();
    if (d.idempotent) {
      w_.StartObject();
      Text("name", kIdempotencyHeader);
      Text("in", "header");
      Key("required");
      w_.Bool(false);
      Text("description",
           "a key of the client's choosing (1 to " + std::to_string(kIdempotencyKeyMax) +
               " visible ASCII characters, a UUID say) that makes a repeat of this create "
               "safe");
      Key("schema");
      w_.StartObject();
      Text("type", "string");
      Key("minLength");
      w_.Uint64(1);
      Key("maxLength");
      w_.Uint64(kIdempotencyKeyMax);
      Text("pattern", "^[\\x21-\\x7E]+$");
      w_.EndObject();
      w_.EndObject();
    }
    for (const P& p : d.query) {
      w_.StartObject();
      Text("name", p.name);
      Text("in", "query");
      Key("required");
      w_.Bool(p.required);
      std::string description(p.description);
      if (p.type == P::Type::kJsonObject) {
        description += "; a text holding a JSON object, such as {\"name\":\"x\"}";
      } else if (p.type == P::Type::kInteger) {
        description += "; decimal digits, any other text reads as 0";
      }
      if (!description.empty()) Text("description", description);
      Key("schema");
      if (p.type == P::Type::kId) {
        IdText();
      } else {
        Type(p.type == P::Type::kInteger   ? "integer"
             : p.type == P::Type::kBoolean ? "boolean"
                                           : "string");
      }
      w_.EndObject();
    }
    w_.EndArray();
  }

  void WriteBody(const RouteDoc& d) {
    if (d.body == RouteDoc::Body::kNone) return;
    Key("requestBody");
    w_.StartObject();
    Key("required");
    w_.Bool(true);
    if (d.body == RouteDoc::Body::kRecord) {
      Text("description",
           "One JSON object; a body that is not one (empty, not JSON, an array, a number, a "
           "form) is refused and nothing is stored.");
    }
    Key("content");
    w_.StartObject();
    if (d.body == RouteDoc::Body::kRecord) {
      Key("application/json");
      w_.StartObject();
      Key("schema");
      WriteBodySchema(d);
      w_.EndObject();
    } else {
      Key("multipart/form-data");
      w_.StartObject();
      Key("schema");
      w_.StartObject();
      Text("type", "object");
      Key("required");
      w_.StartArray();
      String(d.form_file);
      w_.EndArray();
      Key("properties");
      w_.StartObject();
      Key(d.form_file);
      w_.StartObject();
      Text("type", "string");
      Text("format", "binary");
      Text("contentMediaType", "application/octet-stream");
      w_.EndObject();
      w_.EndObject();
      w_.EndObject();
      w_.EndObject();
    }
    w_.EndObject();
    w_.EndObject();
  }

  // Body members the route refuses when missing or empty: its own, and an
  // update's "_id".
  static std::vector<std::string_view> RequiredMembers(const RouteDoc& d) {
    std::vector<std::string_view> out;
    if (d.answer == RouteDoc::Answer::kUpdateCount) out.push_back("_id");
    for (std::string_view m : d.required) {
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    }
    return out;
  }

  // The record, and the members it must carry (each not empty: an id of 24
  // hex digits, a number other than 0, a text of one character or more).
  void WriteBodySchema(const RouteDoc& d) {
    std::vector<std::string_view> required = RequiredMembers(d);
    if (required.empty()) return Ref(names_.Of(d.body_record));
    w_.StartObject();
    Key("allOf");
    w_.StartArray();
    Ref(names_.Of(d.body_record));
    w_.StartObject();
    Key("required");
    w_.StartArray();
    for (std::string_view m : required) String(m);
    w_.EndArray();
    Key("properties");
    w_.StartObject();
    for (std::string_view m : required) {
      Key(m);
      const model::Field* f = nullptr;
      for (const model::Field& cand : d.body_record->fields()) {
        if (cand.json_key == m) f = &cand;
      }
      if (f && f->kind == Kind::kId) {
        IdText();
      } else if (f &&
                 (f->kind == Kind::kInt64 || f->kind == Kind::kInt32 || f->kind == Kind::kDouble)) {
        w_.StartObject();
        Text("type", f->kind == Kind::kDouble ? "number" : "integer");
        Key("not");
        w_.StartObject();
        Key("const");
        w_.Int(0);
        w_.EndObject();
        w_.EndObject();
      } else {
        w_.StartObject();
        Text("type", "string");
        Key("minLength");
        w_.Uint64(1);
        w_.EndObject();
      }
    }
    w_.EndObject();
    w_.EndObject();
    w_.EndArray();
    w_.EndObject();
  }

  // Whether the route passes the gate of heavy work (it lists the gate's
  // refusal).
  static bool Heavy(const RouteDoc& d) {
    return std::any_of(d.refusals.begin(), d.refusals.end(),
                       [](const RouteDoc::Refusal& r) { return r.text == kBusyMessage; });
  }

  // The answers the service gives before or around the handler: 413 for a
  // body over MaxBodyBytes, 503 with Retry-After from the gate of heavy
  // work.
  void WriteServiceAnswers(const RouteDoc& d) {
    if (d.body != RouteDoc::Body::kNone) {
      Key("413");
      w_.StartObject();
      Text("description",
           "The body is longer than MaxBodyBytes (32 MiB unless set): answered as soon as the "
           "headers declare it, or as a chunked body passes it, and the connection closed.");
      Key("content");
      w_.StartObject();
      Key("text/plain");
      w_.StartObject();
      Key("schema");
      Type("string");
      w_.EndObject();
      w_.EndObject();
      w_.EndObject();
    }
    if (Heavy(d)) {
      Key("503");
      w_.StartObject();
      Text("description", std::string("Busy: ") + kBusyRefusal + ". errorDesc \"" +
                              std::string(kBusyMessage) + "\"; send it again after Retry-After.");
      Key("headers");
      w_.StartObject();
      Key("Retry-After");
      w_.StartObject();
      Text("description", "seconds to wait before sending the request again");
      Key("schema");
      Type("integer");
      w_.EndObject();
      w_.EndObject();
      Key("content");
      w_.StartObject();
      FailureMediaType();
      w_.EndObject();
      w_.EndObject();
    }
  }

  // The envelope of a failure as one media type of an answer's content.
  void FailureMediaType() {
    Key("application/json");
    w_.StartObject();
    Key("schema");
    Ref("Failure");
    w_.EndObject();
  }

  void WriteResponses(const RouteEntry& e) {
    const RouteDoc& d = e.doc;
    Key("responses");
    w_.StartObject();
    Key("200");
    w_.StartObject();
    if (d.answer == RouteDoc::Answer::kDocument) {
      WriteDocument(d, "The document itself, outside the envelope.");
      if (!d.unavailable.empty()) {
        w_.EndObject();
        Key("503");
        w_.StartObject();
        WriteDocument(d,
                      std::string("The same document, when ") + std::string(d.unavailable) + ".");
      }
    } else if (d.answer == RouteDoc::Answer::kFile) {
      Text("description", std::string("The file itself (") + std::string(d.files) +
                              ", sent as an attachment); a failure answers the envelope instead.");
      Key("content");
      w_.StartObject();
      Key("application/octet-stream");
      w_.StartObject();
      Key("schema");
      w_.StartObject();
      Text("type", "string");
      Text("format", "binary");
      Text("contentMediaType", "application/octet-stream");
      w_.EndObject();
      w_.EndObject();
      FailureMediaType();
      w_.EndObject();
    } else {
      Text("description",
           "The envelope: success (errorNo 200, the result below) or failure (errorNo other "
           "than 200).");
      Key("content");
      w_.StartObject();
      Key("application/json");
      w_.StartObject();
      Key("schema");
      w_.StartObject();
      Key("oneOf");
      w_.StartArray();
      WriteSuccess(d);
      Ref("Failure");
      w_.EndArray();
      w_.EndObject();
      w_.EndObject();
      w_.EndObject();
    }
    w_.EndObject();
    WriteServiceAnswers(d);
    w_.EndObject();
  }

  // The description and content of an answer that is a document of its own.
  void WriteDocument(const RouteDoc& d, std::string_view description) {
    Text("description", description);
    Key("content");
    w_.StartObject();
    Key(d.content_type);
    w_.StartObject();
    Key("schema");
    Type(d.content_type == "application/json" ? "object" : "string");
    w_.EndObject();
    w_.EndObject();
  }

  // The success form of the envelope, with the route's result.
  void WriteSuccess(const RouteDoc& d) {
    w_.StartObject();
    Text("type", "object");
    Key("required");
    w_.StartArray();
    for (std::string_view k : {"errorNo", "result", "errorDesc"}) String(k);
    w_.EndArray();
    Key("properties");
    w_.StartObject();
    Key("errorNo");
    w_.StartObject();
    Text("type", "integer");
    Key("const");
    w_.Int(200);
    w_.EndObject();
    Key("result");
    WriteResult(d);
    Key("errorDesc");
    w_.StartObject();
    Text("type", "string");
    Key("const");
    String("");
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
  }

  void WriteResult(const RouteDoc& d) {
    using A = RouteDoc::Answer;
    switch (d.answer) {
      case A::kId:
        w_.StartObject();
        Text("description", "the new record's id");
        Text("$ref", std::string(kSchemas) + "ObjectId");
        w_.EndObject();
        return;
      case A::kRecord:
        if (d.record) return Ref(names_.Of(d.record));
        return Type("object");
      case A::kPage:
        return WritePage(d.record, d.item_schema);
      case A::kUpdateCount:
        return Ref("UpdateCount");
      case A::kDeleteCount:
        return Ref("DeleteCount");
      case A::kObject:
        return WriteObject(d.members);
      case A::kUndescribed:
      case A::kFile:
      case A::kDocument:
        break;
    }
    w_.StartObject();
    w_.EndObject();
  }

  void WritePage(const Table* record, std::string_view item_schema) {
    w_.StartObject();
    Text("type", "object");
    Key("properties");
    w_.StartObject();
    Key("list");
    w_.StartObject();
    Text("type", "array");
    Text("description",
         "the page's stored records (a list may leave some members out or add joined ones)");
    Key("items");
    if (record) {
      Ref(names_.Of(record));
    } else if (!item_schema.empty()) {
      Ref(item_schema);
    } else {
      Type("object");
    }
    w_.EndObject();
    for (std::string_view n : {"total", "page", "size"}) {
      Key(n);
      Type("integer");
    }
    w_.EndObject();
    w_.EndObject();
  }

  void WriteObject(const std::vector<RouteDoc::Member>& members) {
    using M = RouteDoc::Member;
    w_.StartObject();
    Text("type", "object");
    Key("properties");
    w_.StartObject();
    for (const M& m : members) {
      Key(m.name);
      if (m.type == M::Type::kRecord) {
        // A member of this type needs a record that is not null, as the constructor skips null
        // ones and the lookup would throw.
        Ref(names_.Of(m.record));
      } else if (m.type == M::Type::kTextMap) {
        // A map from text to text: the keys are not known beforehand, so additionalProperties
        // gives the type of the values.
        w_.StartObject();
        Text("type", "object");
        Key("additionalProperties");
        Type("string");
        w_.EndObject();
      } else {
        Type("string");
      }
    }
    w_.EndObject();
    w_.EndObject();
  }

  void WriteComponents() {
    Key("components");
    w_.StartObject();
    Key("securitySchemes");
    w_.StartObject();
    Key("bearerToken");
    w_.StartObject();
    Text("type", "http");
    Text("scheme", "bearer");
    Text("bearerFormat", "JWT");
    Text("description",
         "An HS256 token signed with Jwt.Key, with the text claims \"id\", \"phone\", \"role\" "
         "and \"parent\", the number \"state\" (above 0) and \"exp\".");
    w_.EndObject();
    for (auto [name, in, key] :
         {std::tuple{"queryToken", "query", "token"}, std::tuple{"cookieToken", "cookie", "jwt"}}) {
      Key(name);
      w_.StartObject();
      Text("type", "apiKey");
      Text("in", in);
      Text("name", key);
      w_.EndObject();
    }
    w_.EndObject();

    Key("schemas");
    w_.StartObject();
    WriteFailure();
    Key("ObjectId");
    w_.StartObject();
    Text("type", "string");
    Text("pattern", "^([0-9a-fA-F]{24})?$");
    Text("description", "24 hex digits; \"\" in a body, 24 zeros in an answer, for none");
    w_.EndObject();
    WriteCounts("UpdateCount", {"MatchedCount", "ModifiedCount", "UpsertedCount"});
    WriteCounts("DeleteCount", {"DeletedCount"});
    WriteBillHistoryEntry();
    for (const Table* t : names_.tables()) WriteRecord(*t);
    w_.EndObject();
    w_.EndObject();
  }

  // The failure form of the envelope, the same for every route.
  void WriteFailure() {
    Key("Failure");
    w_.StartObject();
    Text("type", "object");
    Text("description", "A failure answer of any route.");
    Key("required");
    w_.StartArray();
    for (std::string_view k : {"errorNo", "result", "errorDesc"}) String(k);
    w_.EndArray();
    Key("properties");
    w_.StartObject();
    Key("errorNo");
    w_.StartObject();
    Text("type", "integer");
    Key("not");
    w_.StartObject();
    Key("const");
    w_.Int(200);
    w_.EndObject();
    Text("description", "500 a refused or failed request, 401 a refused token");
    w_.EndObject();
    Key("result");
    w_.StartObject();
    Text("description",
         "null for a refusal; {\"status\": 401, \"token\": the reason} for a refused token; "
         "what stopped the handler after \"系统异常\"");
    w_.EndObject();
    Key("errorDesc");
    w_.StartObject();
    Text("type", "string");
    Text("description", "what went wrong: the route's refusal text, the store's or the token's");
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
  }

  // An entry of a bill's history (bills/history.h), as stored.
  void WriteBillHistoryEntry() {
    Key("BillHistoryEntry");
    w_.StartObject();
    Text("type", "object");
    Text("description",
         "One change of a bill. The caller's members are there only when the request carried "
         "a token that verified; \"changes\" only for \"update\", \"complete\" and "
         "\"review-cleared\" (\"reviewed\" and \"signUsers\").");
    Key("properties");
    w_.StartObject();
    auto described = [this](std::string_view key, std::string_view type, std::string_view what) {
      Key(key);
      w_.StartObject();
      Text("type", type);
      Text("description", what);
      w_.EndObject();
    };
    Key("_id");
    Ref("ObjectId");
    Key("billId");
    Ref("ObjectId");
    Key("kind");
    w_.StartObject();
    Key("enum");
    w_.StartArray();
    for (std::string_view k : {"purchase", "produce", "product"}) String(k);
    w_.EndArray();
    w_.EndObject();
    Key("action");
    w_.StartObject();
    Key("enum");
    w_.StartArray();
    for (std::string_view a :
         {"create", "update", "review", "complete", "delete", "review-cleared"}) {
      String(a);
    }
    w_.EndArray();
    Text("description",
         "\"review\" is a sign-off; \"complete\" an update that moved the status to "
         "\"complete\"; \"review-cleared\" the sign-off cleared by an update that changed "
         "what the signers signed (SignOff.ClearOnChange), just before that update");
    w_.EndObject();
    Key("time");
    w_.StartObject();
    Text("type", "string");
    Text("format", "date-time");
    Text("description", "when the change was made, in local time");
    w_.EndObject();
    described("serialNumber", "string", "the bill's serial number then");
    described("userId", "string", "the token's \"parent\": the caller's id in the user database");
    described("tokenId", "string", "the token's \"id\"");
    described("userName", "string", "the caller's name in the user database");
    described("address", "string", "the client's address");
    Key("changes");
    w_.StartObject();
    Text("type", "array");
    Text("description",
         "each member whose stored value the update changed (the bill's \"updateTime\" left "
         "out), with the values the store held before and after it; null: none");
    Key("items");
    w_.StartObject();
    Text("type", "object");
    Key("properties");
    w_.StartObject();
    described("member", "string", "the member's stored key");
    Key("before");
    w_.StartObject();
    w_.EndObject();
    Key("after");
    w_.StartObject();
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
    w_.EndObject();
  }

  void WriteCounts(std::string_view name, std::initializer_list<std::string_view> counts) {
    Key(name);
    w_.StartObject();
    Text("type", "object");
    Key("properties");
    w_.StartObject();
    for (std::string_view c : counts) {
      Key(c);
      Type("integer");
    }
    // UpdateCount has one member that is not a number: UpsertedID, described as null.
    if (name == "UpdateCount") {
      Key("UpsertedID");
      Type("null");
    }
    w_.EndObject();
    w_.EndObject();
  }

  void WriteRecord(const Table& t) {
    Key(names_.Of(&t));
    w_.StartObject();
    Text("type", "object");
    Key("properties");
    w_.StartObject();
    for (const model::Field& f : t.fields()) {
      // Members appear under their JSON keys, in the order of the table's fields.
      Key(f.json_key);
      WriteField(f);
    }
    w_.EndObject();
    w_.EndObject();
  }

  // A nullable form: ["<type>", "null"].
  void Nullable(std::string_view type) {
    Key("type");
    w_.StartArray();
    String(type);
    String("null");
    w_.EndArray();
  }

  void WriteField(const model::Field& f) {
    switch (f.kind) {
      case Kind::kText:
        return Type("string");
      case Kind::kDouble:
        return Type("number");
      case Kind::kInt64:
      case Kind::kInt32:
        w_.StartObject();
        Text("type", "integer");
        Text("format", f.kind == Kind::kInt64 ? "int64" : "int32");
        Text("description", kWholeNumber);
        w_.EndObject();
        return;
      case Kind::kId:
        return Ref("ObjectId");
      case Kind::kTime:
      case Kind::kOptTime:
        w_.StartObject();
        if (f.kind == Kind::kOptTime) {
          Nullable("string");
        } else {
          Text("type", "string");
        }
        Text("format", "date-time");
        // RFC 3339; "" is refused like any other text that is not a time.
        Key("minLength");
        w_.Uint64(1);
        w_.EndObject();
        return;
      case Kind::kOptBool:
        w_.StartObject();
        Nullable("boolean");
        w_.EndObject();
        return;
      case Kind::kTextList:
      case Kind::kIdList:
      case Kind::kRecordList:
        w_.StartObject();
        Nullable("array");
        Key("items");
        if (f.kind == Kind::kTextList) {
          Type("string");
        } else if (f.kind == Kind::kIdList) {
          Ref("ObjectId");
        } else {
          Ref(names_.Of(f.sub));
        }
        w_.EndObject();
        return;
      case Kind::kRecord:
        w_.StartObject();
        Key("anyOf");
        w_.StartArray();
        Ref(names_.Of(f.sub));
        Type("null");
        w_.EndArray();
        w_.EndObject();
        return;
    }
  }

  const RouteTable& routes_;
  const ApiInfo& info_;
  SchemaNames names_;
  rapidjson::StringBuffer buffer_;
  // Declared after buffer_, because members are built in declaration order and the writer is given
  // the buffer when it is built.
  Writer w_{buffer_};
};

}  // namespace

ApiInfo ApiInfoFor(const conf::AppConf& conf) {
  // The prefix is not written to the document; it only lets GroupOf cut the common start off each
  // path.
  return ApiInfo{.title = "tolva", .version = conf.Version, .prefix = JoinPaths("/", conf.Name)};
}

std::string OpenApiJson(const RouteTable& routes, const ApiInfo& info) {
  // The temporary writer lives until the end of this statement, and Write returns a string of its
  // own.
  return DocumentWriter(routes, info).Write();
}

Handler OpenApiRoute() {
  struct Made {
    std::once_flag once;
    std::string json;
  };
  auto made = std::make_shared<Made>();
  return [made](Context& c, ApiSession& s) {
    std::call_once(made->once, [&] { made->json = OpenApiJson(s.Routes(), ApiInfoFor(s.Conf())); });
    c.JSON(200, made->json);
    return Reply();
  };
}

RouteDoc OpenApiRouteDoc() {
  RouteDoc d;
  d.summary = "This description of the API";
  // Marks the answer as sent outside the envelope, so that this route's own entry is described as
  // a plain document.
  d.answer = RouteDoc::Answer::kDocument;
  return d;
}

}  // namespace tolva::api
