// Cost reports through the real port against FerretDB: the report filter
// (completed bills only, supplier, local days of completion, plans, the
// refused member types), the lists, and both downloads read back by
// openpyxl: where the blocks fall (a long processing block pushing the
// next ones down), the totals row, the file names, and "数据不存在". No
// report route changes stored data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "codec/doc_json.h"
#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/setting.h"
#include "db/repo/repo.h"
#include "support/http_test.h"
#include "xlsx/workbook.h"
#include "xlsx/xlsx_test_util.h"

namespace tolva::testing {
namespace {

// None of these ids has a plan or supplier record behind it in this suite. The tests store them
// only as PlanId and SupplierId on bills, and the filters compare them as ids.
constexpr const char* kPlan1 = "66c000000000000000000001";
constexpr const char* kPlan2 = "66c000000000000000000002";
constexpr const char* kPlan3 = "66c000000000000000000003";
constexpr const char* kSupplier1 = "66d000000000000000000001";
constexpr const char* kSupplier2 = "66d000000000000000000002";

// Dereferences the parse result unchecked, so it takes only literals of 24 hex digits.
ObjectId Id(const char* hex) { return *ObjectId::FromHex(hex); }
// The offset in the text counts: 2024-03-06T00:30:00+08:00 is the instant 2024-03-05T16:30:00Z, a
// different calendar day in UTC.
Time At(const char* rfc3339) { return *Time::ParseRfc3339(rfc3339); }

// A completed processing bill of `items` items; `tag` is its category, so
// that each test reads back its own bills only.
model::ProduceBill Produce(const std::string& tag, int items, double budget = 1000,
                           double real = 900) {
  // The defaults pass the report's filter: a complete status, plan 1, supplier 1, and completion
  // on 2024-03-05 at 10:00 in the suite's zone. A test changes only the fields its case is about.
  model::ProduceBill b;
  b.Type = tag;
  b.Status = "complete";
  b.Reviewed = -1;
  b.PlanId = Id(kPlan1);
  b.SupplierId = Id(kSupplier1);
  b.CreateTime = At("2024-03-01T02:00:00Z");
  b.CompleteTime = At("2024-03-05T02:00:00Z");
  b.Supplier = "某印刷厂";
  b.ProductName = "礼盒";
  b.BudgetAmount = budget;
  b.RealAmount = real;
  b.ConfirmCount = 4900;
  // The list is created before the loop, so it is present even when no item is added.
  b.Produces.emplace();
  for (int i = 0; i < items; ++i) {
    model::ProduceBillData p;
    p.Name = "工序" + std::to_string(i + 1);
    p.OrderCount = 5000;
    p.ConfirmCount = 4900;
    // Read back as the text "0.350" in column H of the item row.
    p.Price = 0.35;
    b.Produces->push_back(p);
  }
  return b;
}

// Sets no SupplierId, so a supplier condition cannot be used to select these bills. The confirmed
// count is set on the bill alone, not on its items, and 1180 is still what the item row shows in
// F7.
model::PurchaseBill Purchase(const std::string& tag, int items, double budget, double real) {
  model::PurchaseBill b;
  b.Type = tag;
  b.Status = "complete";
  b.Reviewed = -1;
  b.PlanId = Id(kPlan1);
  b.CreateTime = At("2024-03-01T02:00:00Z");
  b.CompleteTime = At("2024-03-05T02:00:00Z");
  b.Supplier = "上海某某纸业";
  b.BudgetAmount = budget;
  b.RealAmount = real;
  b.ConfirmCount = 1180;
  // With `items` at 0 the list stays present but empty, which is the case of the block without
  // item rows.
  b.Paper.emplace();
  for (int i = 0; i < items; ++i) {
    model::PaperBill p;
    p.Name = "白卡纸" + std::to_string(i + 1);
    p.OrderCount = 1200;
    p.Price = 12.5;
    // The block's second header row shows this unit, as in G6. A block with no item to take it
    // from shows "-".
    p.PriceUnit = "元/张";
    b.Paper->push_back(p);
  }
  return b;
}

// Every stored document of the collections the reports read, as JSON.
std::string StoredState(const repo::RepoSession& s) {
  // Meant to be called twice around a series of requests and compared as text. Take the first
  // snapshot after the last Put of the series, or the test's own bills show up as a difference.
  std::string out;
  for (std::string_view coll :
       {model::PurchaseBill::kCollection.name, model::ProduceBill::kCollection.name,
        model::Setting::kCollection.name}) {
    std::vector<repo::Map> docs;
    // No query is given, so bills left by other tests of the suite are included too. That is
    // harmless, because both snapshots contain them.
    EXPECT_TRUE(repo::RepoDocsSearch(s, {.CollectName = std::string(coll)}, docs).ok());
    for (const repo::Map& d : docs) out += codec::DocToJson(d) + ",";
    out += "\n";
  }
  return out;
}

// A missing cell and a cell without a value both give "". Text comes back as it is, and a number
// gets a leading "#", so an expectation also fixes the cell's type: "#1000.5" is a numeric cell,
// "1550.500" a text cell.
std::string CellText(const rapidjson::Document& book, const std::string& ref) {
  const rapidjson::Value& c = CellOf(book, ref.c_str());
  if (c.IsNull() || c["value"].IsNull()) return "";
  if (c["value"].IsString()) return TextOf(c["value"]);
  char number[64];
  std::snprintf(number, sizeof number, "#%.10g", c["value"].GetDouble());
  return number;
}

std::vector<std::string> Merges(const rapidjson::Document& book) {
  std::vector<std::string> out;
  for (const auto& m : book["merges"].GetArray()) out.push_back(TextOf(m));
  return out;
}

bool HasMerge(const rapidjson::Document& book, const std::string& range) {
  for (const std::string& m : Merges(book)) {
    if (m == range) return true;
  }
  return false;
}

// The rows whose column A holds `text`, read back from the file.
std::vector<int> RowsHolding(const rapidjson::Document& book, const std::string& text) {
  // The digit test on the second character keeps to column A proper: "A16" passes, "AA16" does
  // not. The sort puts the rows in numeric order whatever the order of the members in the JSON.
  std::vector<int> rows;
  for (const auto& m : book["cells"].GetObject()) {
    std::string ref(m.name.GetString(), m.name.GetStringLength());
    if (ref[0] == 'A' && std::isdigit(static_cast<unsigned char>(ref[1])) &&
        m.value["value"].IsString() && TextOf(m.value["value"]) == text) {
      rows.push_back(std::stoi(ref.substr(1)));
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// No two merged ranges of the file share a cell.
void ExpectNoOverlap(const rapidjson::Document& book) {
  // Each range is split at its colon into two corners, and every pair is then compared once.
  // Without a colon, npos + 1 wraps to 0, so both corners would be the same whole reference, a
  // range of one cell.
  std::vector<xlsx::CellRange> ranges;
  for (const std::string& m : Merges(book)) {
    size_t colon = m.find(':');
    ranges.push_back(xlsx::CellRange::Of(*xlsx::CellRef::Parse(m.substr(0, colon)),
                                         *xlsx::CellRef::Parse(m.substr(colon + 1))));
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (size_t k = i + 1; k < ranges.size(); ++k) {
      EXPECT_FALSE(ranges[i].Overlaps(ranges[k])) << ranges[i].Name() << " " << ranges[k].Name();
    }
  }
}

class ReportTest : public HttpTest {
 protected:
  // Local days are those of UTC+8, so a range that ignored the zone would
  // show.
  static void SetUpTestSuite() {
    UseUtcPlus8();
    StartService("reports");
    model::Setting info;
    info.CompanyName = "苏州某某包装";
    Put(info);
  }
  static void TearDownTestSuite() {
    StopService();
    RestoreTimeZone();
  }

  static Envelope List(const std::string& kind, const std::string& query,
                       const std::string& paging = "") {
    return Call("GET", "/report/" + kind + "/list?query=" + UrlEncode(query) + paging, "", false);
  }
  static HttpResponse Download(const std::string& kind, const std::string& query) {
    return Send("GET", "/report/" + kind + "/download?query=" + UrlEncode(query), "", false);
  }
  static rapidjson::Document Workbook(const std::string& kind, const std::string& query) {
    HttpResponse r = Download(kind, query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    std::string name = kind == "produce" ? "reportProduce.xlsx" : "reportPurchase.xlsx";
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=" + name);
    EXPECT_EQ(r.Header("Content-Transfer-Encoding"), "binary");
    rapidjson::Document book = ReadBack(r.body);
    ExpectPrintedLandscapeOnePageWide(book);
    return book;
  }
};

// The three completed bills differ so that each condition can tell them apart: a has plan 1 and
// supplier 1 on the 5th, b plan 2 and supplier 2 on the 5th, c plan 3 and supplier 1 on the 6th.
TEST_F(ReportTest, FilterRules) {
  // Completed on 2024-03-05 at 01:00 and 23:30 and on 03-06 at 00:30, local
  // time; one still in progress.
  model::ProduceBill a = Produce("过滤", 1);
  // 17:00 on 03-04 in UTC, so a filter on UTC days would drop it from the range of 03-05.
  a.CompleteTime = At("2024-03-05T01:00:00+08:00");
  model::ProduceBill b = Produce("过滤", 1);
  b.PlanId = Id(kPlan2);
  b.SupplierId = Id(kSupplier2);
  b.CompleteTime = At("2024-03-05T23:30:00+08:00");
  model::ProduceBill c = Produce("过滤", 1);
  c.PlanId = Id(kPlan3);
  // 16:30 on 03-05 in UTC, so a filter on UTC days would wrongly put it among the bills of the
  // 5th.
  c.CompleteTime = At("2024-03-06T00:30:00+08:00");
  model::ProduceBill open = Produce("过滤", 1);
  open.Status = "created";
  const std::string ia = Put(a), ib = Put(b), ic = Put(c);
  // Its id is not kept, since no case may return it, not even one that asks for status "created".
  Put(open);
  const std::vector<std::string> all{ia, ib, ic};
  // Part of every query here, because the suite's tests share one store.
  const std::string tag = R"("type":"过滤")";

  // Unreadable values are treated differently by member: a bad supplier id drops the condition,
  // while a bad plan id stays in the list and matches nothing. A time range is checked for length
  // first, so [1,2,3] is ignored, whereas a pair holding a number aborts, as BadInput shows. Both
  // end days are included, and a reversed range matches nothing.
  struct Case {
    std::string query;
    // Ids in the order the bills were stored. An empty list also means that the download must
    // refuse.
    std::vector<std::string> want;
  } cases[] = {
      {"{" + tag + "}", all},
      {"{" + tag + R"(,"status":"created"})", all},
      {"{" + tag + R"(,"status":""})", all},
      {"{" + tag + R"(,"supplierId":")" + kSupplier1 + "\"}", {ia, ic}},
      {"{" + tag + R"(,"supplierId":")" + kSupplier2 + "\"}", {ib}},
      // A supplier that does not read is no condition at all.
      {"{" + tag + R"(,"supplierId":"not-an-id"})", all},
      {"{" + tag + R"(,"supplierId":"66d00000000000000000000"})", all},
      {"{" + tag + R"(,"supplierId":"000000000000000000000000"})", all},
      {"{" + tag + R"(,"supplierId":""})", all},
      {"{" + tag + R"(,"timeRange":["2024-03-05","2024-03-05"]})", {ia, ib}},
      {"{" + tag + R"(,"timeRange":["2024-03-06","2024-03-06"]})", {ic}},
      {"{" + tag + R"(,"timeRange":["2024-03-04","2024-03-06"]})", all},
      {"{" + tag + R"(,"timeRange":["2024-03-07","2024-03-01"]})", {}},
      // Anything but a list of two adds nothing.
      {"{" + tag + R"(,"timeRange":["2024-03-06"]})", all},
      {"{" + tag + R"(,"timeRange":["2024-03-06","2024-03-06","2024-03-06"]})", all},
      {"{" + tag + R"(,"timeRange":[1,2,3]})", all},
      {"{" + tag + R"(,"timeRange":"2024-03-06"})", all},
      {"{" + tag + R"(,"timeRange":null})", all},
      {"{" + tag + R"(,"planIds":[")" + kPlan1 + R"(",")" + kPlan2 + "\"]}", {ia, ib}},
      {"{" + tag + R"(,"planIds":[")" + kPlan3 + "\"]}", {ic}},
      {"{" + tag + R"(,"planIds":[]})", all},
      {"{" + tag + R"(,"planIds":["bad hex"]})", {}},
      {"{" + tag + R"(,"planIds":[")" + kPlan1 + R"(",")" + kPlan3 + R"("],"supplierId":")" +
           kSupplier1 + R"(","timeRange":["2024-03-06","2024-03-06"]})",
       {ic}},
  };
  const std::string state = StoredState(Store());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    Envelope e = List("produce", k.query);
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    EXPECT_EQ(e.ListIds(), k.want);  // in the store's order
    EXPECT_EQ(e.Result()["total"].GetInt(), static_cast<int>(k.want.size()));
    // The download takes the same bills: one block each.
    HttpResponse r = Download("produce", k.query);
    if (k.want.empty()) {
      EXPECT_EQ(ReadEnvelope(r).errorDesc, "数据不存在");
    } else {
      rapidjson::Document book = ReadBack(r.body);
      // Each bill's block has exactly one title row, so counting titles counts bills.
      EXPECT_EQ(RowsHolding(book, "苏州某某包装加工单").size(), k.want.size());
    }
  }
  EXPECT_EQ(StoredState(Store()), state);
  // Paging, in the store's order.
  Envelope page = List("produce", "{" + tag + "}", "&page=2&size=2");
  // Page 2 of size 2 skips a and b and leaves c, while the total still counts all three matches.
  EXPECT_EQ(page.ListIds(), std::vector<std::string>{ic});
  EXPECT_EQ(page.Result()["total"].GetInt(), 3);
  EXPECT_EQ(page.Result()["page"].GetInt(), 2);
  EXPECT_EQ(page.Result()["size"].GetInt(), 2);
  // The purchase report takes completed purchase bills alike.
  model::PurchaseBill done = Purchase("过滤", 1, 10, 5);
  model::PurchaseBill pending = Purchase("过滤", 1, 10, 5);
  pending.Status = "created";
  const std::string id_done = Put(done);
  Put(pending);
  EXPECT_EQ(List("purchase", "{" + tag + R"(,"status":"created"})").ListIds(),
            std::vector<std::string>{id_done});
}

TEST_F(ReportTest, BadInput) {
  Put(Produce("坏", 1));
  Put(Purchase("坏", 1, 10, 5));
  const std::string state = StoredState(Store());
  const std::string tag = R"("type":"坏")";
  // Members of the wrong type abort the request.
  for (const std::string& q : {
           "{" + tag + R"(,"supplierId":5})",
           "{" + tag + R"(,"supplierId":null})",
           "{" + tag + R"(,"supplierId":["66d000000000000000000001"]})",
           "{" + tag + R"(,"timeRange":["2024-03-05",5]})",
           "{" + tag + R"(,"timeRange":[null,"2024-03-05"]})",
           "{" + tag + R"(,"planIds":"66c000000000000000000001"})",
           "{" + tag + R"(,"planIds":null})",
           "{" + tag + R"(,"planIds":["66c000000000000000000001",1]})",
       }) {
    // Both kinds, and the list as well as the download of each, must refuse the same members.
    for (const char* kind : {"produce", "purchase"}) {
      SCOPED_TRACE(std::string(kind) + " " + q);
      Envelope list = List(kind, q);
      EXPECT_EQ(list.errorNo, 500);
      EXPECT_EQ(list.errorDesc, "系统异常");
      Envelope download = ReadEnvelope(Download(kind, q));
      EXPECT_EQ(download.errorNo, 500);
      EXPECT_EQ(download.errorDesc, "系统异常");
    }
  }
  // Nothing completed matches: no file.
  for (const char* kind : {"produce", "purchase"}) {
    SCOPED_TRACE(kind);
    HttpResponse r = Download(kind, R"({"type":"没有这一类"})");
    // The refusal must not arrive marked as an attachment, or a client would save the envelope as
    // a workbook.
    EXPECT_FALSE(r.HasHeader("Content-Disposition"));
    Envelope e = ReadEnvelope(r);
    EXPECT_EQ(e.errorNo, 500);
    EXPECT_EQ(e.errorDesc, "数据不存在");
    Envelope list = List(kind, R"({"type":"没有这一类"})");
    // The same empty selection is an error for the download but an ordinary answer with no entries
    // for the list.
    EXPECT_EQ(list.errorNo, 200);
    EXPECT_EQ(list.Result()["total"].GetInt(), 0);
    EXPECT_EQ(list.Result()["list"].Size(), 0u);
  }
  // A query that is not a JSON object filters nothing: every completed bill.
  std::vector<model::ProduceBill> stored;
  // The expected count comes from the store because completed bills of other tests are included,
  // and how many there are depends on which tests ran before.
  ASSERT_TRUE(
      repo::RepoDocsSearch(Store(), {.Query = repo::Doc("status", "complete")}, stored).ok());
  // Three ways to miss: text that does not parse, an array, and a bare number that is valid JSON
  // but no object.
  for (const char* q : {"{not json", "[1,2]", "42"}) {
    SCOPED_TRACE(q);
    Envelope e = List("produce", q, "&size=0");
    ASSERT_EQ(e.errorNo, 200) << e.errorDesc;
    EXPECT_EQ(e.Result()["total"].GetInt(), static_cast<int>(stored.size()));
    rapidjson::Document book = Workbook("produce", q);
    EXPECT_EQ(RowsHolding(book, "苏州某某包装加工单").size(), stored.size());
  }
  EXPECT_EQ(StoredState(Store()), state);
}

TEST_F(ReportTest, ProduceDownloadBlocksAndTotals) {
  // Three items, one, twelve (longer than a block) and two.
  const std::vector<model::ProduceBill> bills{
      Produce("加工报表", 3, 1000.5, 900.25), Produce("加工报表", 1, 200, 100),
      Produce("加工报表", 12, 300, 250), Produce("加工报表", 2, 50, 0)};
  // The serial number ties each block to its bill, so the "单号" cells prove that the blocks follow
  // the order of storing.
  for (size_t i = 0; i < bills.size(); ++i) {
    model::ProduceBill b = bills[i];
    b.SerialNumber = "JG-00000" + std::to_string(i + 1);
    Put(b);
  }
  const std::string state = StoredState(Store());
  rapidjson::Document book = Workbook("produce", R"({"type":"加工报表"})");
  ASSERT_TRUE(book.HasMember("cells"));
  EXPECT_EQ(book["sheets"].Size(), 1u);
  EXPECT_EQ(TextOf(book["active"]), "Sheet1");
  // Blocks 15 rows apart; the twelve-item block (rows 31 to 48) pushes the
  // last one down to row 49.
  EXPECT_EQ(RowsHolding(book, "苏州某某包装加工单"), (std::vector<int>{1, 16, 31, 49}));
  // Items start six rows below their block's title: 1 gives 7, 31 gives 37. Twelve items from row
  // 37 end at 48, past the usual next title at 46, hence 49. The last block's items end at 56, row
  // 57 stays empty and the totals stand at 58: 1000.5 + 200 + 300 + 50 = 1550.5 and 900.25 + 100 +
  // 250 + 0 = 1250.25. Amounts within a block are numbers, the totals are text with three
  // decimals.
  struct Want {
    std::string ref, text;
  } wants[] = {
      {"F2", "单号：JG-000001"},
      {"F4", "状态：已完成(4900)"},
      {"A5", "加工项目"},
      {"H6", "元/张"},
      {"A7", "工序1"},
      {"G7", "4900"},
      {"H7", "0.350"},
      {"I7", "#1000.5"},
      {"J7", "#900.25"},
      {"I8", ""},
      {"A9", "工序3"},
      {"A10", ""},
      {"F17", "单号：JG-000002"},
      {"A22", "工序1"},
      {"I22", "#200"},
      {"J22", "#100"},
      {"F32", "单号：JG-000003"},
      {"A37", "工序1"},
      {"A48", "工序12"},
      {"I37", "#300"},
      {"F50", "单号：JG-000004"},
      {"A55", "工序1"},
      {"A56", "工序2"},
      {"J55", "#0"},
      {"A57", ""},
      {"A58", "汇总金额"},
      {"I58", "1550.500"},
      {"J58", "1250.250"},
  };
  for (const Want& w : wants) EXPECT_EQ(CellText(book, w.ref), w.text) << w.ref;
  // The amounts belong to the bill, not to an item, so their cells are merged down all its item
  // rows. The value sits in the top cell, which is why I8 reads as empty.
  for (const char* range :
       {"I7:I9", "J7:J9", "I37:I48", "J37:J48", "I55:I56", "A49:L49", "A53:A54", "A58:H58"}) {
    EXPECT_TRUE(HasMerge(book, range)) << range;
  }
  ExpectNoOverlap(book);
  // The totals row: bordered, centred, 21 points high.
  const rapidjson::Value& total = CellOf(book, "I58");
  // Stops here if the cell is missing, since the lookups below need an object.
  ASSERT_TRUE(total.IsObject());
  EXPECT_EQ(TextOf(total["border"]["top"]["style"]), "thin");
  EXPECT_EQ(TextOf(total["horizontal"]), "center");
  EXPECT_EQ(TextOf(total["vertical"]), "center");
  EXPECT_EQ(book["rows"]["58"].GetDouble(), 21);
  EXPECT_EQ(StoredState(Store()), state);
}

// Both totals stay empty when the real amounts add up to zero, even though the budgets here come
// to 500 + 700 = 1200. A single bill with nothing spent does not cause this, as the last bill of
// the processing download test shows.
TEST_F(ReportTest, NothingSpentLeavesTheTotalsEmpty) {
  Put(Produce("零", 2, 500, 0));
  Put(Produce("零", 1, 700, 0));
  Put(Purchase("零", 1, 500, 0));
  rapidjson::Document produce = Workbook("produce", R"({"type":"零"})");
  // The second block starts at row 16 and its one item is on row 22, so the totals come at 24,
  // after one empty row.
  EXPECT_EQ(CellText(produce, "A24"), "汇总金额");
  EXPECT_EQ(CellText(produce, "I24"), "");
  EXPECT_EQ(CellText(produce, "J24"), "");
  rapidjson::Document purchase = Workbook("purchase", R"({"type":"零"})");
  // One block with its only item on row 7 puts the totals at 9.
  EXPECT_EQ(CellText(purchase, "A9"), "汇总金额");
  EXPECT_EQ(CellText(purchase, "I9"), "");
  EXPECT_EQ(CellText(purchase, "J9"), "");
}

TEST_F(ReportTest, PurchaseDownloadBlocksAndTotals) {
  // Two items, none (a block without item rows whose amounts count), one.
  Put(Purchase("采购报表", 2, 15000, 14800.25));
  Put(Purchase("采购报表", 0, 100, 50));
  // Only the second unit is filled in, so G28 must show "-" and H28 "元/吨", the reverse of what the
  // first block has in G6.
  model::PurchaseBill last = Purchase("采购报表", 1, 10, 5);
  (*last.Paper)[0].PriceUnit = "";
  (*last.Paper)[0].Price2Unit = "元/吨";
  Put(last);
  const std::string state = StoredState(Store());
  rapidjson::Document book = Workbook("purchase", R"({"type":"采购报表"})");
  // Items end at row 8, so the next title is at 13. The block without items would have started
  // them at 19, so rows 19 to 22 stay empty and the third title is at 23.
  ASSERT_TRUE(book.HasMember("cells"));
  // Four empty rows between one block's items and the next title.
  EXPECT_EQ(RowsHolding(book, "苏州某某包装原材料采购单"), (std::vector<int>{1, 13, 23}));
  // Unlike the processing report, the amounts inside the blocks are text with three decimals too.
  // The totals include the block without items: 15000 + 100 + 10 = 15110 and 14800.25 + 50 + 5 =
  // 14855.25.
  struct Want {
    std::string ref, text;
  } wants[] = {
      {"E5", "数量"},      {"G6", "元/张"},      {"A7", "白卡纸1"},    {"F7", "1180"},
      {"I7", "15000.000"}, {"J8", "14800.250"},  {"A9", ""},           {"A17", "采购项目"},
      {"G18", "-"},        {"H18", "-"},         {"A19", ""},          {"G28", "-"},
      {"H28", "元/吨"},    {"A29", "白卡纸1"},   {"J29", "5.000"},     {"A30", ""},
      {"A31", "汇总金额"}, {"I31", "15110.000"}, {"J31", "14855.250"},
  };
  for (const Want& w : wants) EXPECT_EQ(CellText(book, w.ref), w.text) << w.ref;
  EXPECT_TRUE(HasMerge(book, "A31:H31"));
  ExpectNoOverlap(book);
  EXPECT_EQ(StoredState(Store()), state);
}

}  // namespace
}  // namespace tolva::testing
