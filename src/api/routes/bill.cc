#include "api/routes/bill.h"

#include <chrono>
#include <string>
#include <variant>

#include "api/admission.h"
#include "api/body.h"
#include "api/idempotency.h"
#include "api/query_members.h"
#include "api/routes/record_group.h"
#include "api/utils.h"
#include "bills/bill_change.h"
#include "bills/claim.h"
#include "bills/history.h"
#include "bills/serial.h"
#include "bills/sign_off.h"
#include "bills/users.h"
#include "codec/record.h"
#include "conf/conf.h"
#include "db/model/bill.h"
#include "db/repo/ids.h"
#include "db/repo/repo.h"

namespace tolva::api::routes {

namespace {

template <class T>
constexpr std::string_view CollectionOf() {
  return T::kCollection.name;
}

// The maker of a new bill: the caller's user record, found by the token's
// "parent". A parent that is not an id, or a lookup that fails, leaves what
// the body said; a caller with no user record is named by id alone.
// Answers the name the user database gave, when it was asked.
template <class T>
std::optional<std::string> SetMaker(Context& c, const ApiSession& s, T& bill) {
  const std::string parent = s.User ? s.User->Parent : std::string();
  c.PrintLine("userId: " + parent);
  ObjectId id = repo::IdFromText(parent);
  if (id.IsZero()) return std::nullopt;
  c.Print(id.Hex() + "\n");
  auto user = bills::getUserById(s.CreateRepoCtx(), id);
  if (!user.ok()) return std::nullopt;
  bill.UserName = user->Name;
  bill.UserId = id;
  return user->Name;
}

// The change of a bill as the routes record it.
bills::BillChange ChangeOf(std::string_view collection, const ObjectId& bill,
                           bills::BillAction action, Time at, bills::BillCaller caller) {
  return {.Collection = std::string(collection),
          .Bill = bill,
          .Action = action,
          .At = at,
          .Caller = std::move(caller)};
}

template <class T>
void RecordCreate(Context& c, ApiSession& s, const T& bill, std::string_view id,
                  const std::optional<std::string>& makerName) {
  bills::BillChange change =
      ChangeOf(CollectionOf<T>(), ObjectId::FromHexOrZero(id), bills::BillAction::kCreate,
               bill.CreateTime, BillCallerOf(c, s, makerName));
  change.Identity = {.SerialNumber = bill.SerialNumber,
                     .PlanId = bill.PlanId,
                     .PackId = bill.PackId,
                     .SupplierId = bill.SupplierId};
  change.Entry = s.NewRecordId;  // a keyed create's entry stands once
  s.BillChanges().Record(s.CreateRepoCtx(), change);
}

// The create of the bill stored under `id`, recorded by a repeat under its
// Idempotency-Key whose first request never answered; a bill deleted since
// has nothing left to record.
template <class T>
Status RecordStoredCreate(Context& c, ApiSession& s, const ObjectId& id) {
  auto bill = repo::RepoSeachDoc<T>(
      s.CreateRepoCtx(),
      {.CollectName = std::string(CollectionOf<T>()), .Query = repo::Doc("_id", id)});
  if (!bill.ok()) return bill.error();
  if (!*bill) return {};
  const std::optional<std::string> maker =
      (*bill)->UserName.empty() ? std::nullopt : std::optional<std::string>((*bill)->UserName);
  RecordCreate(c, s, **bill, id.Hex(), maker);
  return {};
}

template <class T>
Reply CreateBill(const BillKind<T>& kind, Context& c, ApiSession& s) {
  T bill{};
  if (!ReadCreateBody(c, bill, WrongMember::kRefuseAndPrint)) {
    return Error(std::string(kind.UnreadCreateBody));
  }
  if (bill.PackId.IsZero()) return Error("包装产品id为空");
  if (bill.PlanId.IsZero()) return Error("生产计划id为空");
  if (bill.Type.empty()) return Error("类型为空");
  auto serial = bills::generateSerial(s.CreateRepoCtx(), bill.Type);
  if (!serial.ok()) return serial.error();
  bill.SerialNumber = std::move(*serial);
  bill.Status = std::string(model::kBillCreated);
  // Where signatures attest the numbers, only sign-offs make them: a new
  // bill is not signed off, whatever its body says.
  if (s.Conf().SignOff.Attests()) {
    bill.Reviewed = 0;
    bill.SignUsers.reset();
  }
  if (bill.Reviewed == 0) bill.Reviewed = model::kBillNotReviewed;
  bill.CreateTime = Time::Now();
  bill.UpdateTime = Time::Now();
  const std::optional<std::string> maker = SetMaker(c, s, bill);
  if (s.NewRecordId && bill.Id.IsZero()) bill.Id = *s.NewRecordId;
  auto id = repo::RepoAddDoc(s.CreateRepoCtx(), CollectionOf<T>(), codec::ToBson(bill));
  if (!id.ok()) return id.error();
  RecordCreate(c, s, bill, *id, maker);
  return Reply::Text(*id);
}

// The answer to an update that would complete a bill with fewer sign-offs
// than SignOff.Required.
constexpr std::string_view kSignOffIncomplete = "该单据签字审核未完成，不能完成";

// Under SignOff.ClearOnChange, the sign-off of a bill whose update is to
// change what its signers signed is cleared inside the bill's turn, just
// before the update is written (a clearing that fails leaves the bill as
// it was; one whose update then fails has only taken back the
// signatures), and recorded as such, stamped with the update's time.
Status ClearSignOffOnChange(ApiSession& s, const repo::RepoSession& store,
                            std::string_view collection, const ObjectId& id, const repo::Map& value,
                            const bills::BillCaller& caller, Time at, bills::BillTurn& turn) {
  auto changes = bills::ChangesWhatSignersSaw(store, collection, id, value);
  if (!changes.ok()) return changes.error();
  if (!*changes) return {};
  auto cleared =
      bills::ClearSignOff(store, collection, id, ObjectId::FromHexOrZero(caller.UserId), at);
  if (!cleared.ok()) return cleared.error();
  switch (cleared->outcome) {
    case bills::ClearResult::Outcome::kBusy:
      return Error(std::string(bills::kSignOffBusy));
    case bills::ClearResult::Outcome::kNothing:
      return {};
    case bills::ClearResult::Outcome::kCleared:
      break;
  }
  bills::BillChange change =
      ChangeOf(collection, id, bills::BillAction::kReviewCleared, cleared->at, caller);
  change.Identity = cleared->identity;
  change.Changes = std::move(cleared->changes);
  s.BillChanges().Record(store, change, &turn);
  return {};
}

// An update of a bill under the sign-off ledger's protocol, recorded inside
// the bill's turn with the members it changed: what the bill held of them
// and what the update wrote. "complete" is the update that moved the
// status to "complete"; one that matched no bill changed nothing.
Result<repo::UpdateResult> WriteBillUpdate(Context& c, ApiSession& s, std::string_view collection,
                                           const ObjectId& id, const repo::Map& value) {
  const repo::RepoSession store = s.CreateRepoCtx();
  // Before the bill's turn: naming the caller may read the user database.
  const bills::BillCaller caller = BillCallerOf(c, s);
  bills::BeforeUpdate clear;
  if (s.Conf().SignOff.ClearOnChange) {
    clear = [&](Time at, bills::BillTurn& turn) {
      return ClearSignOffOnChange(s, store, collection, id, value, caller, at, turn);
    };
  }
  return bills::WriteAndSettleBill(
      store, collection, id, value,
      [&](const bills::WrittenUpdate& written, bills::BillTurn& turn) {
        bills::MemberChanges changes = bills::ChangedMembers(written.members, written.before);
        const bool completed = changes.Has("status") &&
                               repo::TextAt(written.members, "status").text == model::kBillComplete;
        bills::BillChange change = ChangeOf(
            collection, id, completed ? bills::BillAction::kComplete : bills::BillAction::kUpdate,
            written.at, caller);
        change.Changes = std::move(changes);
        change.Identity = written.identity;
        s.BillChanges().Record(store, change, &turn);
      },
      clear);
}

// A delete of a bill, recorded with the bill's identity as it was, inside
// the bill's turn.
Result<repo::DeleteResult> DeleteBill(Context& c, ApiSession& s, std::string_view collection,
                                      std::string_view id) {
  const repo::RepoSession store = s.CreateRepoCtx();
  const std::optional<ObjectId> bill = ObjectId::FromHex(id);
  // A text that is no id deletes nothing.
  if (!bill) return repo::RepoDeleteDoc(store, collection, id);
  const bills::BillCaller caller = BillCallerOf(c, s);
  bills::BillTurn turn(collection, *bill);
  // A failed read leaves the event without the bill's numbers; the delete
  // still goes ahead.
  std::optional<bills::BillIdentity> identity;
  if (auto read = bills::ReadBillIdentity(store, collection, *bill); read.ok()) identity = *read;
  auto deleted = repo::RepoDeleteDoc(store, collection, id);
  if (!deleted.ok() || deleted->DeletedCount == 0) return deleted;
  bills::BillChange change =
      ChangeOf(collection, *bill, bills::BillAction::kDelete, Time::Now(), caller);
  change.Identity = identity.value_or(bills::BillIdentity{});
  s.BillChanges().Record(store, change, &turn);
  return deleted;
}

// GET <prefix>/history?id=...: the bill's changes, oldest first.
Reply BillHistory(Context& c, ApiSession& s, std::string_view kind) {
  const std::string id = c.Query("id");
  if (id.empty()) return Error("id不能为空");
  std::optional<ObjectId> bill = ObjectId::FromHex(id);
  if (!bill) return Error("非法id");
  PageQuery q = UtilQueryPageSize(c);
  auto page = bills::BillHistoryPage(s.CreateRepoCtx(), kind, *bill, q.page, q.size);
  if (!page.ok()) return page.error();
  return Reply::Json(page->ToJson());
}

// The caller's list query as the store is to search it: "packId" and
// "planId" are matched as the ids they spell (null is left for the page
// search to drop); "startTime" and "endTime" never reach the store as they
// are: both together, texts, make a "createTime" range of whole days, and
// one alone is dropped.
repo::Map BillListQuery(const repo::Map& query) {
  const QueryMembers member(query);
  repo::Map filter = query;
  for (std::string_view key : {"packId", "planId"}) {
    if (auto id = member.Id(key, QueryMembers::Null::kAbsent)) {
      filter = repo::Merge(filter, repo::Doc(key, *id));
    }
  }
  filter = repo::Without(filter, {"startTime", "endTime"});
  if (auto days = member.DayRange("startTime", "endTime")) {
    filter = repo::Merge(filter, repo::Doc("createTime", repo::Between(days->first, days->second)));
  }
  return filter;
}

// With SignOff.Required N, an update that completes the bill (the body's
// `value`) needs N sign-offs that stand once it is written: with
// SignOff.ClearOnChange, none stand when it changes what they signed.
Status SignedOffForCompletion(ApiSession& s, std::string_view collection, const ObjectId& id,
                              const repo::Map& value) {
  const conf::SignOffConf& policy = s.Conf().SignOff;
  if (policy.Required <= 0) return {};
  const repo::RepoSession store = s.CreateRepoCtx();
  auto state = bills::CurrentSignOff(store, collection, id);
  if (!state.ok()) return state.error();
  size_t standing = *state ? (*state)->signers.size() : 0;
  if (standing > 0 && policy.ClearOnChange) {
    auto clears = bills::ChangesWhatSignersSaw(store, collection, id, value);
    if (!clears.ok()) return clears.error();
    if (*clears) standing = 0;
  }
  if (standing < static_cast<uint64_t>(policy.Required)) {
    return Error(std::string(kSignOffIncomplete));
  }
  return {};
}

// An update of a bill: a new serial number when its category changes, the
// complete time when it completes (once signed off as SignOff.Required
// asks); the signer state changes only through sign-off, with its manager
// checks, so a body that sends it back (the whole record, as read) is
// taken without it.
template <class T>
Status PrepareBillUpdate(ApiSession& s, T& bill) {
  auto stored = bills::searchBillTypeById(s.CreateRepoCtx(), CollectionOf<T>(), bill.Id);
  if (!stored.ok()) return stored.error();
  // Before a new number is taken: a refused completion uses none up.
  if (bill.Status == model::kBillComplete) {
    Status attested = SignedOffForCompletion(s, CollectionOf<T>(), bill.Id, codec::ToBson(bill));
    if (!attested) return attested;
  }
  // A body that keeps the category must name it: without "type" it moves
  // the bill to the category of no name, which is refused.
  if (bill.Type != *stored) {
    auto serial = bills::generateSerial(s.CreateRepoCtx(), bill.Type);
    if (!serial.ok()) return serial.error();
    bill.SerialNumber = std::move(*serial);
  }
  if (bill.Status == model::kBillComplete) bill.CompleteTime = Time::Now();
  bill.Reviewed = 0;
  bill.SignUsers.reset();
  return {};
}

// An update without a remark writes a single blank over the stored one.
void BlankRemark(model::PurchaseBill& bill) {
  if (bill.Remark.empty()) bill.Remark = " ";
}

// The list, with what its "query" reads in its own way (BillListQuery).
RouteDoc BillListDoc(RouteDoc d) {
  for (RouteDoc::Param& p : d.query) {
    if (p.name != "query") continue;
    p.description =
        "a JSON object of filter entries: \"packId\" and \"planId\" are matched as ids; "
        "\"startTime\" and \"endTime\" together (YYYY-MM-DD, local time) select the bills "
        "created on those days and the days between";
  }
  return d;
}

RouteDoc BillCreateDoc(RouteDoc d, std::string_view unread_body) {
  d.description =
      "The serial number is the next of the letter code of the category its \"type\" names. "
      "With SignOff.Required or SignOff.ClearOnChange set, the bill starts not signed off "
      "(\"reviewed\" -1, no \"signUsers\") whatever the body says.";
  d.required = {"packId", "planId", "type"};
  return std::move(d)
      .Refusing({{std::string(unread_body),
                  "the body is not a JSON object, or a member has the wrong type"},
                 {"包装产品id为空", "\"packId\" is empty"},
                 {"生产计划id为空", "\"planId\" is empty"},
                 {"类型为空", "\"type\" is empty"}})
      .Refusing(SerialRefusals());
}

RouteDoc BillUpdateDoc(RouteDoc d) {
  d.description =
      "Send the bill's current \"type\" again: a body whose \"type\" differs from the stored "
      "one (a missing \"type\" is the empty one) moves the bill to that category and gives "
      "it a new serial number of that category's letter code; one that names no category "
      "is refused with \"" +
      std::string(bills::kNoCategory) + "\" and nothing is written.";
  d.description +=
      " With the setting SignOff.Required N, a body whose \"status\" is \"complete\" is "
      "refused unless N managers have signed the bill off. With SignOff.ClearOnChange, an "
      "update that changes what the signers signed (the items, \"budgetAmount\", "
      "\"supplier\", \"supplierId\"; \"realAmount\" or \"confirmCount\" once they hold a "
      "value) clears the sign-off first: \"reviewed\" -1, no \"signUsers\", the history "
      "entry and event \"review-cleared\"; entering \"realAmount\" or \"confirmCount\" for "
      "the first time, a remark or the delivery address clears nothing.";
  d.required = {"type"};
  return std::move(d)
      .Refusing({{"参数错误", "the body is not a JSON object, or a member has the wrong type"},
                 {"id的为空", "the body has no \"_id\""},
                 {std::string(bills::kNoCategory), "no bill has the body's \"_id\""},
                 {std::string(kSignOffIncomplete),
                  "SignOff.Required is set, the body's \"status\" is \"complete\", and fewer "
                  "managers have signed the bill off (none, with SignOff.ClearOnChange, when the "
                  "update changes what they signed)"}})
      .Refusing(SerialRefusals())
      .Refusing({{std::string(bills::kSignOffBusy),
                  "with SignOff.ClearOnChange: too many sign-offs of the bill were made at once "
                  "while its sign-off was being cleared"}});
}

RouteDoc DownloadDoc(std::string_view kind) {
  using P = RouteDoc::Param;
  RouteDoc d;
  d.summary = "The " + std::string(kind) + " drawn as a workbook, or as a PDF";
  d.answer = RouteDoc::Answer::kFile;
  d.files = "bill.xlsx or bill.pdf";
  d.query = {{"id", P::Type::kId, true, "the bill's id, 24 hex digits"},
             {"isPdf", P::Type::kText, false,
              "exactly \"true\" for the PDF; any other text (\"TRUE\", \"1\", empty) or none "
              "gives the workbook"}};
  return std::move(d).Refusing(
      {{"id不能为空", "the query has no \"id\""},
       {"非法id", "\"id\" is not 24 hex digits"},
       {"数据未找到", "no bill has that id (or a purchase bill has no paper items)"},
       {std::string(kBusyMessage), kBusyRefusal},
       {"转化pdf失败",
        "the PDF was asked for and the conversion service failed, or answered more than "
        "MaxPdfBytes"}});
}

RouteDoc HistoryDoc(std::string_view kind) {
  using P = RouteDoc::Param;
  RouteDoc d;
  d.summary = "The changes of the " + std::string(kind) + " of the query's id, oldest first";
  d.description =
      "One entry per change (create, update, review, complete, delete, review-cleared), kept "
      "after the bill is deleted; an id no bill has gives an empty page.";
  d.answer = RouteDoc::Answer::kPage;
  d.item_schema = "BillHistoryEntry";
  d.query = {{"id", P::Type::kId, true, "the bill's id, 24 hex digits"},
             {"page", P::Type::kInteger, false, "the page, from 1 (default 1)"},
             {"size", P::Type::kInteger, false, "entries per page (default 10)"}};
  return std::move(d).Refusing(
      {{"id不能为空", "the query has no \"id\""}, {"非法id", "\"id\" is not 24 hex digits"}});
}

RouteDoc ReviewDoc(std::string_view already_signed) {
  RouteDoc d;
  d.summary = "The caller, a manager, signs off the bill of the path's id";
  d.description =
      "Each manager signs a bill once; a bill made again under the id of a deleted one is "
      "signed afresh, and so is one whose sign-off an update cleared (SignOff.ClearOnChange). "
      "A refusal writes nothing.";
  d.answer = RouteDoc::Answer::kUpdateCount;
  return std::move(d).Refusing(ReviewRefusals(already_signed));
}

}  // namespace

template <class T>
void AddBillRoutes(ApiRouter& r, const BillKind<T>& kind) {
  using Routes = RecordRoutes<T>;
  const std::string p(kind.Prefix);
  // Updates are written, and the bill settled, under the sign-off ledger's
  // protocol (WriteAndSettleBill).
  const RecordGroup<T> group{.Prefix = kind.Prefix,
                             .ListQuery = BillListQuery,
                             .PrintUnreadUpdate = true,
                             .PrepareUpdate = PrepareBillUpdate<T>,
                             .BeforeUpdate = kind.BeforeUpdate,
                             .WriteUpdate = WriteBillUpdate,
                             .WriteDelete = DeleteBill};
  // The description is a few pointers and texts: each route keeps a copy.
  r.POSTJWT(
      p + "/create",
      IdempotentCreate(
          CollectionOf<T>(), [kind](Context& c, ApiSession& s) { return CreateBill(kind, c, s); },
          RecordStoredCreate<T>),
      BillCreateDoc(RouteDoc::Creates<T>(), kind.UnreadCreateBody).Idempotent());
  r.GET(p + "/detail/:id", RecordRoute(group, &Routes::Detail),
        RouteDoc::Details<T>().Refusing(DetailRefusals()));
  r.GET(p + "/list", RecordRoute(group, &Routes::List), BillListDoc(RouteDoc::Lists<T>()));
  if (kind.Download) r.GET(p + "/download", kind.Download, DownloadDoc(T::Fields().name()));
  r.POST(p + "/update", RecordRoute(group, &Routes::Update), BillUpdateDoc(RouteDoc::Updates<T>()));
  r.POST(p + "/delete/:id", RecordRoute(group, &Routes::Delete), RouteDoc::Deletes<T>());
  r.POSTJWT(
      p + "/review/:id",
      [signed_ = kind.AlreadySigned](Context& c, ApiSession& s) {
        return ReviewBill(c, s, CollectionOf<T>(), signed_);
      },
      ReviewDoc(kind.AlreadySigned));
  r.GETJWT(
      p + "/history",
      [kind_word = bills::KindOf(CollectionOf<T>())](Context& c, ApiSession& s) {
        return BillHistory(c, s, kind_word);
      },
      HistoryDoc(T::Fields().name()));
}

bills::BillCaller BillCallerOf(Context& c, const ApiSession& s,
                               const std::optional<std::string>& knownName) {
  bills::BillCaller by{.Address = c.ClientIP()};
  std::optional<JWTUser> user = s.User;
  if (!user) {
    if (auto token = s.Jwt().Lookup(c); token.ok()) {
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      UtilsJwt::Outcome verified = s.Jwt().Verify(*token, now);
      if (auto* v = std::get_if<UtilsJwt::Verified>(&verified)) user = std::move(v->user);
    }
  }
  if (!user) return by;
  by.UserId = user->Parent;
  by.TokenId = user->ID;
  if (knownName) {
    by.UserName = *knownName;
  } else if (std::optional<ObjectId> id = ObjectId::FromHex(user->Parent)) {
    if (auto found = bills::getUserById(s.CreateRepoCtx(), *id); found.ok()) {
      by.UserName = found->Name;
    }
  }
  return by;
}

void Bill(ApiRouter& r) {
  BillKind<model::PurchaseBill> kind{.Prefix = "/bill/purchase",
                                     .UnreadCreateBody = "参数错误",
                                     .AlreadySigned = "该单据您已签字审核过了",
                                     .BeforeUpdate = BlankRemark};
  kind.Download = DownLoadBills;
  AddBillRoutes(r, kind);
}

void BillProduce(ApiRouter& r) {
  BillKind<model::ProduceBill> kind{.Prefix = "/bill/produce",
                                    .UnreadCreateBody = "参数错误！",
                                    .AlreadySigned = "该单据您已审核过了"};
  kind.Download = DownProduceBill;
  AddBillRoutes(r, kind);
}

void BillProduct(ApiRouter& r) {
  BillKind<model::ProductBill> kind{.Prefix = "/bill/product",
                                    .UnreadCreateBody = "参数错误！",
                                    .AlreadySigned = "该单据您已审核过了"};
  kind.Download = DownProductBill;
  AddBillRoutes(r, kind);
}

template void AddBillRoutes(ApiRouter&, const BillKind<model::PurchaseBill>&);
template void AddBillRoutes(ApiRouter&, const BillKind<model::ProduceBill>&);
template void AddBillRoutes(ApiRouter&, const BillKind<model::ProductBill>&);

}  // namespace tolva::api::routes
