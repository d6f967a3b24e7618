// RouteDoc: what a route registration says of the route beyond its method,
// path and token: the body it reads and the answer it gives. The route
// table keeps it beside each route, and the API description
// (api/openapi.h) is made from those and the records' field tables, so the
// description is the registration itself and cannot drift from it.
//
//   r.POST("/pack/create", CreatePack, RouteDoc::Creates<model::Pack>());
//   r.GET("/pack/list", GetPacks, RouteDoc::Lists<model::Pack>());
//
// Records are named by their field tables; answers other than the shapes
// below (a few fixed objects) list their members by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/table.h"

namespace tolva::api {

struct RouteDoc {
  // A query parameter.
  struct Param {
    // kJsonObject: a text holding a JSON object, described as a plain text
    // so that client generators keep the parameter.
    // kId: a record id, 24 hex digits.
    enum class Type : uint8_t { kText, kInteger, kBoolean, kJsonObject, kId };
    std::string_view name;
    Type type = Type::kText;
    bool required = false;
    std::string_view description;
  };
  // A member of an answer object of a fixed shape.
  struct Member {
    enum class Type : uint8_t { kText, kRecord, kTextMap };
    std::string_view name;
    Type type = Type::kText;
    const model::Table* record = nullptr;  // kRecord
  };
  // A failure answer the route gives on its own: errorDesc `text` (errorNo
  // 500) when `when` holds.
  struct Refusal {
    std::string text;
    std::string when;
  };
  enum class Body : uint8_t {
    kNone,
    kRecord,  // a JSON object of the record `body_record`
    kForm,    // a multipart form with the file part `form_file`
  };
  enum class Answer : uint8_t {
    kUndescribed,  // registered without a description
    kId,           // result: the new record's id, 24 hex digits
    kRecord,       // result: one record of `record`
    kPage,         // result: {"list": records of `record`, "total", "page", "size"}
    kUpdateCount,  // result: the store's count record of an update
    kDeleteCount,  // result: the store's count record of a delete
    kObject,       // result: an object of the `members`
    kFile,         // the file itself, outside the envelope (failures use it)
    kDocument,     // a document of its own (`content_type`), outside the envelope
  };

  std::string summary;
  // What the route does beyond its summary, when that needs saying.
  std::string description;
  // The route's own refusals, in the order its handler checks them.
  std::vector<Refusal> refusals;
  // Body members the route refuses when missing or empty (an update's
  // "_id" is always one).
  std::vector<std::string_view> required;
  Body body = Body::kNone;
  const model::Table* body_record = nullptr;
  std::string_view form_file;
  Answer answer = Answer::kUndescribed;
  const model::Table* record = nullptr;
  // kPage without a `record`: the name of a schema the API description
  // writes itself for the items.
  std::string_view item_schema;
  std::vector<Member> members;
  std::vector<Param> query;
  // kFile: the files it may send ("bill.xlsx or bill.pdf").
  std::string_view files;
  // kDocument: its media type.
  std::string_view content_type = "application/json";
  // kDocument: when not empty, the route also answers HTTP 503 with a
  // document of that type, and this says when.
  std::string_view unavailable;

  // A create that takes the header "Idempotency-Key" (api/idempotency.h).
  bool idempotent = false;

  bool described() const { return answer != Answer::kUndescribed; }

  // This description, of a create that takes an idempotency key.
  RouteDoc Idempotent() && {
    idempotent = true;
    return std::move(*this);
  }

  // This description with `more` refusals after those it lists.
  RouteDoc Refusing(std::vector<Refusal> more) && {
    for (Refusal& r : more) refusals.push_back(std::move(r));
    return std::move(*this);
  }

  // The usual routes on records of kind T.
  template <model::Record T>
  static RouteDoc Creates() {
    return WithBody<T>(Named("Creates a ", T::Fields()), Answer::kId);
  }
  template <model::Record T>
  static RouteDoc Updates() {
    return WithBody<T>(
        Named("Updates the non-empty members of the ", T::Fields(), " its \"_id\" names"),
        Answer::kUpdateCount);
  }
  template <model::Record T>
  static RouteDoc Lists() {
    RouteDoc d = Answering<T>(Named("Lists a page of ", T::Fields(), " records"), Answer::kPage);
    d.query = PageQuery();
    return d;
  }
  template <model::Record T>
  static RouteDoc Details() {
    return Answering<T>(Named("The ", T::Fields(), " of the path's id"), Answer::kRecord);
  }
  template <model::Record T>
  static RouteDoc Deletes() {
    RouteDoc d;
    d.summary = Named("Deletes the ", T::Fields(), " of the path's id");
    d.answer = Answer::kDeleteCount;
    return d;
  }

  template <model::Record T>
  static RouteDoc WithBody(std::string summary, Answer answer) {
    RouteDoc d;
    d.summary = std::move(summary);
    d.body = Body::kRecord;
    d.body_record = &T::Fields();
    d.answer = answer;
    return d;
  }
  template <model::Record T>
  static RouteDoc Answering(std::string summary, Answer answer) {
    RouteDoc d;
    d.summary = std::move(summary);
    d.answer = answer;
    d.record = &T::Fields();
    return d;
  }
  // "page", "size" and "query", as every list reads them.
  static std::vector<Param> PageQuery() {
    return {{"page", Param::Type::kInteger, false, "the page, from 1 (default 1)"},
            {"size", Param::Type::kInteger, false, "records per page (default 10)"},
            {"query", Param::Type::kJsonObject, false,
             "a JSON object of filter entries, each member matched as it is; entries "
             "whose value is empty text or null are dropped, and a text that is not a "
             "JSON object filters nothing"}};
  }

 private:
  static std::string Named(std::string_view before, const model::Table& t,
                           std::string_view after = "") {
    return std::string(before) + std::string(t.name()) + std::string(after);
  }
};

}  // namespace tolva::api
