#include "api/crud.h"

#include "api/idempotency.h"
#include "api/service.h"
#include "api/utils.h"
#include "codec/doc_json.h"
#include "db/repo/ids.h"
#include "db/repo/repo.h"
#include "log/log.h"

namespace tolva::api {

namespace {

using OptionPtr = std::shared_ptr<const CRUDOption>;

std::string Format(std::string_view prefix, std::string_view tail) {
  return std::string(prefix) + std::string(tail);
}

Reply Create(const CRUDOption& o, Context& c, ApiSession& s) {
  auto made = o.NewModel(c, s);
  if (!made.ok()) return made.error();
  if (!*made) return Error("数据已存在！");
  if (ObjectId* id = (*made)->Id(); id && id->IsZero() && s.NewRecordId) *id = *s.NewRecordId;
  auto id = repo::RepoAddDoc(s.CreateRepoCtx(), o.Collection, (*made)->ToBson());
  if (!id.ok()) return id.error();
  return Reply::Text(*id);
}

// Calls EmtyModel without testing it, so an option that leaves noUpdate false must set that hook.
// The parser's own message is only printed on the request; the client gets a fixed text.
Reply UpdateDoc(const CRUDOption& o, Context& c, ApiSession& s) {
  std::unique_ptr<codec::AnyRecord> record = o.EmtyModel(c, s);
  Status read = record->FromJson(c.Body());
  if (!read.ok()) {
    c.PrintLine(read.error().message());
    return Error("参数解析错误");
  }
  ObjectId* id = record->Id();
  if (!id) return Error("ID不能为空");
  // Id() points into the record itself, so the hex text has to be taken before the next statement
  // blanks the id.
  std::string hex = id->Hex();
  *id = ObjectId();  // the id selects the document; it is not among the written fields
  // The hook runs after the id was blanked and before ToBson, so it cannot read the id from the
  // record, but what it changes there is written.
  if (o.OnUpdate) o.OnUpdate(c, s, *record);
  auto updated = repo::RepoUpdateSetDoc(s.CreateRepoCtx(), o.Collection, hex, record->ToBson());
  if (!updated.ok()) return updated.error();
  // Matched documents are counted, not changed ones, so writing values the document already has
  // still succeeds.
  if (updated->MatchedCount != 1) return Error("文件不存在!");
  return Reply::Json(updated->ToJson());
}

Reply List(const CRUDOption& o, Context& c, ApiSession& s) {
  PageQuery q = UtilQueryPageSize(c);
  // The filter hook receives the client's query, and its entries then win over entries of the same
  // key. The merged query replaces q.query, so SearchPostProcess below sees the merged one too.
  if (o.SearchFilter) q.query = MergeQuery(q.query, o.SearchFilter(c, s, q.query));
  repo::PageSearchOptions opts;
  opts.CollectName = o.Collection;
  opts.Page = q.page;
  opts.Size = q.size;
  opts.Query = q.query;
  opts.Project = o.SearchProject;
  if (o.SearchSort) opts.Sort = *o.SearchSort;
  auto page = repo::RepoPageSearch(s.CreateRepoCtx(), opts);
  if (!page.ok()) return page.error();
  if (o.SearchPostProcess) return o.SearchPostProcess(*page, c, s, q.query);
  return Reply::Json(page->ToJson());
}

Reply Delete(const CRUDOption& o, Context& c, ApiSession& s) {
  std::string id = c.Param("id");
  if (id.empty()) return Error("参数不能为空");
  // A Remove hook takes the place of the store call entirely; it is reached only with a non-empty
  // id.
  if (o.Remove) return o.Remove(c, s, id);
  auto deleted = repo::RepoDeleteDoc(s.CreateRepoCtx(), o.Collection, id);
  if (!deleted.ok()) return deleted.error();
  return Reply::Json(deleted->ToJson());
}

Reply Detail(const CRUDOption& o, Context& c, ApiSession& s) {
  std::string id = c.Param("id");
  if (id.empty()) return Error("参数不能为空");
  auto doc =
      repo::RepoSeachDocMap(s.CreateRepoCtx(), {.CollectName = o.Collection,
                                                .Query = repo::Doc("_id", repo::IdFromText(id)),
                                                .Project = o.DetailProject});
  // A failing store is answered like a missing document; the log keeps why.
  if (!doc.ok()) log::Error(doc.error());
  // The order matters: the result may be dereferenced only once ok() holds, and the document only
  // once it is known to be present.
  if (!doc.ok() || !*doc) return Error("没有查询到数据");
  return Reply::Json(codec::DocToJson(**doc));
}

// The closure owns a share of the option, which keeps it alive after CreateCRUD has returned.
Handler Bind(OptionPtr o, Reply (*fn)(const CRUDOption&, Context&, ApiSession&)) {
  return [o = std::move(o), fn](Context& c, ApiSession& s) { return fn(*o, c, s); };
}

// The description of one of the controller's routes, "%s" in the summary
// standing for the record kind; nothing is known of the record when the
// option does not name its kind.
RouteDoc Described(const CRUDOption& o, std::string_view summary, RouteDoc::Body body,
                   RouteDoc::Answer answer) {
  // The summary must contain "%s", since the text after it is cut at its position plus two. With a
  // record kind named "unit" and the collection "units", "Creates a %s" becomes "Creates a unit
  // (units)".
  RouteDoc d;
  const size_t at = summary.find("%s");
  d.summary = std::string(summary.substr(0, at)) +
              std::string(o.Record ? o.Record->name() : "record") +
              std::string(summary.substr(at + 2)) + " (" + o.Collection + ")";
  d.body = o.Record ? body : RouteDoc::Body::kNone;
  d.body_record = o.Record;
  d.answer = answer;
  d.record = o.Record;
  if (answer == RouteDoc::Answer::kPage) d.query = RouteDoc::PageQuery();
  return d;
}

}  // namespace

repo::Map MergeQuery(const repo::Map& query, const repo::Map& extra) {
  return repo::Merge(query, extra);
}

void CreateCRUD(ApiRouter& router, std::string_view prefix, CRUDOption option) {
  auto o = std::make_shared<const CRUDOption>(std::move(option));
  using B = RouteDoc::Body;
  using A = RouteDoc::Answer;
  if (o->NewModel) {
    std::vector<RouteDoc::Refusal> refusals = {{"参数解析错误", "the body is not a JSON object"}};
    refusals.insert(refusals.end(), o->CreateRefusals.begin(), o->CreateRefusals.end());
    RouteDoc doc = Described(*o, "Creates a %s", B::kRecord, A::kId)
                       .Refusing(std::move(refusals))
                       .Idempotent();
    doc.description =
        "The body's members are read in order, leniently: a member of the wrong type is not "
        "refused but ends the reading, so it and every member after it stay empty in the "
        "stored record.";
    router.POSTJWT(Format(prefix, "/create"), IdempotentCreate(o->Collection, Bind(o, Create)),
                   std::move(doc));
  }
  if (!o->noUpdate) {
    router.POSTJWT(
        Format(prefix, "/update"), Bind(o, UpdateDoc),
        Described(*o, "Updates the non-empty members of the %s its \"_id\" names", B::kRecord,
                  A::kUpdateCount)
            .Refusing(
                {{"参数解析错误", "the body is not a JSON object, or a member has the wrong type"},
                 {"文件不存在!", "no record has the body's \"_id\" (or it has none)"}}));
  }
  RouteDoc list = Described(*o, "Lists a page of %s records", B::kNone, A::kPage);
  if (o->JWT) {
    router.GETJWT(Format(prefix, "/list"), Bind(o, List), std::move(list));
  } else {
    router.GET(Format(prefix, "/list"), Bind(o, List), std::move(list));
  }
  router.POSTJWT(Format(prefix, "/delete/:id"), Bind(o, Delete),
                 Described(*o, "Deletes the %s of the path's id", B::kNone, A::kDeleteCount));
  if (!o->DetailProject.empty()) {
    router.GET(
        Format(prefix, "/detail/:id"), Bind(o, Detail),
        Described(*o, "The %s of the path's id", B::kNone, A::kRecord)
            .Refusing({{"没有查询到数据", "no record has the path's id (or the store failed)"}}));
  }
}

}  // namespace tolva::api
