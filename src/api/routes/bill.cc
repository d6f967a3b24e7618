#include "api/routes/bill.h"

#include <cctype>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/body.h"
#include "api/routes/record_group.h"
#include "api/utils.h"
#include "bills/serial.h"
#include "bills/sign_off.h"
#include "bills/users.h"
#include "codec/record.h"
#include "db/model/bill.h"
#include "db/repo/ids.h"
#include "db/repo/repo.h"
#include "log/log.h"

namespace tolva::api::routes {

namespace {

template <class T>
constexpr std::string_view CollectionOf() {
  return T::kCollection.name;
}

// The maker of a new bill: the caller's user record, found by the token's
// "parent". A parent that is not an id, or a lookup that fails, leaves what
// the body said; a caller with no user record is named by id alone.
template <class T>
void SetMaker(Context& c, const ApiSession& s, T& bill) {
  const std::string parent = s.User ? s.User->Parent : std::string();
  c.PrintLine("userId: " + parent);
  ObjectId id = repo::IdFromText(parent);
  if (id.IsZero()) return;
  c.Print(id.Hex() + "\n");
  auto user = bills::getUserById(s.CreateRepoCtx(), id);
  if (!user.ok()) return;
  bill.UserName = user->Name;
  bill.UserId = id;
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
  bill.Status = "created";
  if (bill.Reviewed == 0) bill.Reviewed = -1;
  bill.CreateTime = Time::Now();
  bill.UpdateTime = Time::Now();
  SetMaker(c, s, bill);
  auto id = repo::RepoAddDoc(s.CreateRepoCtx(), CollectionOf<T>(), codec::ToBson(bill));
  if (!id.ok()) return id.error();
  return Reply::Text(*id);
}

// The bill of the path's "id" with every key: "非法id" for an id that is
// not 24 hex digits, "数据未找到" when no bill has it (or the store failed,
// which goes to the log), as every detail route of the service answers.
template <class T>
Reply GetBill(Context& c, ApiSession& s) {
  std::optional<ObjectId> id = ObjectId::FromHex(c.Param("id"));
  if (!id) return Error("非法id");
  auto found = repo::RepoSeachDoc<T>(s.CreateRepoCtx(), {.Query = repo::Doc("_id", *id)});
  if (!found.ok()) log::Info(found.error().message());
  if (!found.ok() || !*found) return Error("数据未找到");
  return Reply::Json(codec::ToJson(**found));
}

// "packId" or "planId" of a list query read as an id (the zero id, which
// matches no bill, for a text that is not one). Null is left for the page
// search to drop; any other value is a fault of the request.
repo::Map WithIdEntry(const repo::Map& query, std::string_view key) {
  repo::TextEntry entry = repo::TextAt(query, key);
  switch (entry.kind) {
    case repo::TextEntry::kAbsent:
    case repo::TextEntry::kNull:
      return query;
    case repo::TextEntry::kText:
      return repo::Merge(query, repo::Doc(key, repo::IdFromText(entry.text)));
    default:
      throw std::invalid_argument("query member \"" + std::string(key) + "\" is not text");
  }
}

// The caller's list query as the store is to search it. "startTime" and
// "endTime" never reach the store as they are: both together, texts, make
// a "createTime" range of whole days; one alone is dropped.
repo::Map BillListQuery(const repo::Map& query) {
  repo::Map out = WithIdEntry(WithIdEntry(query, "packId"), "planId");
  repo::TextEntry start = repo::TextAt(out, "startTime");
  repo::TextEntry end = repo::TextAt(out, "endTime");
  out = repo::Without(out, {"startTime", "endTime"});
  if (start.kind == repo::TextEntry::kAbsent || end.kind == repo::TextEntry::kAbsent) return out;
  if (start.kind != repo::TextEntry::kText || end.kind != repo::TextEntry::kText) {
    throw std::invalid_argument("query members \"startTime\" and \"endTime\" are not both text");
  }
  auto [from, to] = getTimeRange(start.text, end.text);
  return repo::Merge(out, repo::Doc("createTime", repo::Between(from, to)));
}

template <class T>
Reply GetBills(Context& c, ApiSession& s) {
  PageQuery q = UtilQueryPageSize(c);
  auto page = repo::RepoPageSearch<T>(s.CreateRepoCtx(), {.Page = q.page,
                                                          .Size = q.size,
                                                          .Query = BillListQuery(q.query),
                                                          .Sort = repo::Doc("createTime", -1)});
  if (!page.ok()) return page.error();
  return Reply::Json(page->ToJson());
}

template <class T>
Reply UpdateBill(const BillKind<T>& kind, Context& c, ApiSession& s) {
  T bill{};
  Status read = codec::DecodeJson(c.Body(), bill);
  if (!read.ok()) {
    c.PrintLine(read.error().message());
    return Error("参数错误");
  }
  if (bill.Id.IsZero()) return Error("id的为空");
  auto stored = bills::searchBillTypeById(s.CreateRepoCtx(), CollectionOf<T>(), bill.Id);
  if (!stored.ok()) return stored.error();
  // A body that keeps the category must name it: without "type" it moves
  // the bill to the category of no name, which is refused.
  if (bill.Type != *stored) {
    auto serial = bills::generateSerial(s.CreateRepoCtx(), bill.Type);
    if (!serial.ok()) return serial.error();
    bill.SerialNumber = std::move(*serial);
  }
  if (bill.Status == "complete") bill.CompleteTime = Time::Now();
  if (kind.BeforeUpdate) kind.BeforeUpdate(bill);
  // The signer state changes only through sign-off, with its manager
  // checks; a body that sends it back (the whole record, as read) is taken
  // without it.
  bill.Reviewed = 0;
  bill.SignUsers.reset();
  bill.UpdateTime = Time::Now();
  // The id selects the document; some stores refuse "_id" inside "$set".
  const ObjectId id = bill.Id;
  bill.Id = ObjectId();
  auto updated =
      bills::WriteAndSettleBill(s.CreateRepoCtx(), CollectionOf<T>(), id, codec::ToBson(bill));
  if (!updated.ok()) return updated.error();
  return Reply::Json(updated->ToJson());
}

template <class T>
Reply DelBill(Context& c, ApiSession& s) {
  std::string id = c.Param("id");
  if (id.empty()) return Error("id为空");
  auto deleted = repo::RepoDeleteDoc(s.CreateRepoCtx(), CollectionOf<T>(), id);
  if (!deleted.ok()) return deleted.error();
  return Reply::Json(deleted->ToJson());
}

// An update without a remark writes a single blank over the stored one.
void BlankRemark(model::PurchaseBill& bill) {
  if (bill.Remark.empty()) bill.Remark = " ";
}

// The `n` digits of `text` at `at` as a number; -1 when they are not all digits.
int Digits(std::string_view text, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYY-MM-DD" at the given time of day, in the local time zone; nothing
// when the text is not exactly such a date (of a real day).
std::optional<Time> LocalDayTime(std::string_view date, int hour, int minute, int second) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  int year = Digits(date, 0, 4), month = Digits(date, 5, 2), day = Digits(date, 8, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // whatever the zone's rules say for that day
  std::time_t t = std::mktime(&tm);
  return Time::FromMillis(static_cast<int64_t>(t) * 1000);
}

}  // namespace

std::pair<Time, Time> getTimeRange(std::string_view startDate, std::string_view endDate) {
  return {LocalDayTime(startDate, 0, 0, 0).value_or(Time()),
          LocalDayTime(endDate, 23, 59, 59).value_or(Time())};
}

namespace {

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
      "The serial number is the next of the letter code of the category its \"type\" names.";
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
  return std::move(d)
      .Refusing({{"参数错误", "the body is not a JSON object, or a member has the wrong type"},
                 {"id的为空", "the body has no \"_id\""},
                 {std::string(bills::kNoCategory), "no bill has the body's \"_id\""}})
      .Refusing(SerialRefusals());
}

RouteDoc DownloadDoc(std::string_view kind) {
  using P = RouteDoc::Param;
  RouteDoc d;
  d.summary = "The " + std::string(kind) + " drawn as a workbook, or as a PDF";
  d.answer = RouteDoc::Answer::kFile;
  d.files = "bill.xlsx or bill.pdf";
  d.query = {{"id", P::Type::kText, true, "the bill's id, 24 hex digits"},
             {"isPdf", P::Type::kText, false,
              "exactly \"true\" for the PDF; any other text (\"TRUE\", \"1\", empty) or none "
              "gives the workbook"}};
  return std::move(d).Refusing(
      {{"id不能为空", "the query has no \"id\""},
       {"非法id", "\"id\" is not 24 hex digits"},
       {"数据未找到", "no bill has that id (or a purchase bill has no paper items)"},
       {"转化pdf失败", "the PDF was asked for and the conversion service failed"}});
}

RouteDoc ReviewDoc(std::string_view already_signed) {
  RouteDoc d;
  d.summary = "The caller, a manager, signs off the bill of the path's id";
  d.answer = RouteDoc::Answer::kUpdateCount;
  return std::move(d).Refusing(ReviewRefusals(already_signed));
}

}  // namespace

template <class T>
void AddBillRoutes(ApiRouter& r, const BillKind<T>& kind) {
  const std::string p(kind.Prefix);
  // The description is a few pointers and texts: each route keeps a copy.
  r.POSTJWT(
      p + "/create", [kind](Context& c, ApiSession& s) { return CreateBill(kind, c, s); },
      BillCreateDoc(RouteDoc::Creates<T>(), kind.UnreadCreateBody));
  r.GET(p + "/detail/:id", GetBill<T>, RouteDoc::Details<T>().Refusing(DetailRefusals()));
  r.GET(p + "/list", GetBills<T>, BillListDoc(RouteDoc::Lists<T>()));
  if (kind.Download) r.GET(p + "/download", kind.Download, DownloadDoc(T::Fields().name()));
  r.POST(
      p + "/update", [kind](Context& c, ApiSession& s) { return UpdateBill(kind, c, s); },
      BillUpdateDoc(RouteDoc::Updates<T>()));
  r.POST(p + "/delete/:id", DelBill<T>, RouteDoc::Deletes<T>());
  r.POSTJWT(
      p + "/review/:id",
      [signed_ = kind.AlreadySigned](Context& c, ApiSession& s) {
        return ReviewBill(c, s, CollectionOf<T>(), signed_);
      },
      ReviewDoc(kind.AlreadySigned));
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
