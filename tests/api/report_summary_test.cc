// The cost summaries through the real port against FerretDB, read back by
// openpyxl and the chart part by Python's zip and XML readers: the grand
// total against the totals row of the report download over the same query
// (to the last digit of its "%.3f"), the suppliers' lines with a supplier
// deleted since named by its id, the chart's series over the supplier
// table, the report's filter, "数据不存在" and the refused member types, and
// a summary over 5,000 bills.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/record.h"
#include "db/model/bill.h"
#include "db/model/setting.h"
#include "db/mongo.h"
#include "db/repo/repo.h"
#include "support/http_test.h"
#include "support/process.h"
#include "xlsx/chart_test_util.h"
#include "xlsx/xlsx_test_util.h"

namespace tolva::testing {
namespace {

constexpr const char* kPlan = "66c000000000000000000001";

ObjectId Id(const std::string& hex) { return *ObjectId::FromHex(hex); }
Time At(const char* rfc3339) { return *Time::ParseRfc3339(rfc3339); }

template <class Bill>
Bill Completed(const std::string& tag, const std::string& supplier, const char* completed,
               double budget, double real) {
  Bill b;
  b.Type = tag;
  b.Status = "complete";
  b.Reviewed = -1;
  b.PlanId = Id(kPlan);
  b.SupplierId = Id(supplier);
  b.CreateTime = At("2024-03-01T02:00:00Z");
  b.CompleteTime = At(completed);
  b.Supplier = "下单时的名字";
  b.BudgetAmount = budget;
  b.RealAmount = real;
  b.ConfirmCount = 100;
  return b;
}

model::ProduceBill Produce(const std::string& tag, const std::string& supplier,
                           const char* completed, double budget, double real, int items = 1) {
  auto b = Completed<model::ProduceBill>(tag, supplier, completed, budget, real);
  b.Produces.emplace();
  for (int i = 0; i < items; ++i) {
    model::ProduceBillData p;
    p.Name = "工序" + std::to_string(i + 1);
    p.OrderCount = 100;
    b.Produces->push_back(p);
  }
  return b;
}

model::PurchaseBill Purchase(const std::string& tag, const std::string& supplier,
                             const char* completed, double budget, double real, int items = 1) {
  auto b = Completed<model::PurchaseBill>(tag, supplier, completed, budget, real);
  b.Paper.emplace();
  for (int i = 0; i < items; ++i) {
    model::PaperBill p;
    p.Name = "白卡纸" + std::to_string(i + 1);
    p.OrderCount = 100;
    b.Paper->push_back(p);
  }
  return b;
}

// A cell's value as the file holds it: a text, a number as "%.3f" (how the
// report prints its totals), or "" when empty.
std::string Value(const rapidjson::Document& book, const std::string& ref) {
  const rapidjson::Value& c = CellOf(book, ref.c_str());
  if (c.IsNull() || c["value"].IsNull()) return "";
  if (c["value"].IsString()) return TextOf(c["value"]);
  char printed[64];
  std::snprintf(printed, sizeof printed, "%.3f", c["value"].GetDouble());
  return printed;
}

// The first row whose column A holds `text`; 0 when none does.
int RowOf(const rapidjson::Document& book, const std::string& text) {
  int found = 0;
  for (const auto& m : book["cells"].GetObject()) {
    std::string ref(m.name.GetString(), m.name.GetStringLength());
    if (ref[0] != 'A' || !std::isdigit(static_cast<unsigned char>(ref[1]))) continue;
    const int row = std::stoi(ref.substr(1));
    if (m.value["value"].IsString() && TextOf(m.value["value"]) == text &&
        (found == 0 || row < found)) {
      found = row;
    }
  }
  return found;
}

struct Line {
  std::string name, bills, budget, real;
  bool operator==(const Line&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << l.name << " " << l.bills << " " << l.budget << " " << l.real;
}

// The lines of the table whose header row is `header`, its "合计" last.
std::vector<Line> TableAt(const rapidjson::Document& book, int header) {
  std::vector<Line> out;
  for (int r = header + 1;; ++r) {
    const std::string row = std::to_string(r);
    std::string name = Value(book, "A" + row);
    if (name.empty()) break;
    const rapidjson::Value& count = CellOf(book, ("B" + row).c_str());
    std::string bills = count.IsObject() && count["value"].IsNumber()
                            ? std::to_string(static_cast<int64_t>(count["value"].GetDouble()))
                            : Value(book, "B" + row);
    out.push_back({name, bills, Value(book, "C" + row), Value(book, "D" + row)});
    if (name == "合计") break;
  }
  return out;
}

class ReportSummaryTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    UseUtcPlus8();
    StartService("report-summaries");
    model::Setting info;
    info.CompanyName = "苏州某某包装";
    Put(info);
  }
  static void TearDownTestSuite() {
    StopService();
    RestoreTimeZone();
  }

  // A supplier made through its route.
  static std::string NewSupplier(const std::string& name) {
    Envelope e = Call("POST", "/supplier/create",
                      R"({"name":")" + name + R"(","address":"苏州","phone":"0512-1"})");
    EXPECT_EQ(e.errorNo, 200) << e.errorDesc;
    return e.Text();
  }

  static HttpResponse Download(const std::string& path, const std::string& query) {
    return Send("GET", path + "?query=" + UrlEncode(query), "", false);
  }

  // The report download's totals row: the budget and actual totals as
  // printed. Read by openpyxl's streaming reader: a report of thousands of
  // blocks takes the full reader longer than a test should wait.
  static std::pair<std::string, std::string> ReportTotals(const std::string& kind,
                                                          const std::string& query) {
    HttpResponse r = Download("/report/" + kind + "/download", query);
    EXPECT_EQ(r.status, 200);
    TempDir dir;
    RunResult totals = tolva::testing::Run({"/usr/bin/python3", "-c", R"(import sys, openpyxl
for row in openpyxl.load_workbook(sys.argv[1], read_only=True).active.iter_rows(values_only=True):
    if row and row[0] == "汇总金额":
        print(row[8] or "", row[9] or "", sep="\t")
)",
                                            dir.WriteFile("report.xlsx", r.body)});
    EXPECT_EQ(totals.status, 0) << totals.err;
    const size_t tab = totals.out.find('\t');
    EXPECT_NE(tab, std::string::npos) << "no totals row";
    if (tab == std::string::npos) return {};
    return {totals.out.substr(0, tab), totals.out.substr(tab + 1, totals.out.find('\n') - tab - 1)};
  }

  // The summary download, checked as a file.
  static std::string Summary(const std::string& kind, const std::string& query) {
    HttpResponse r = Download("/report/" + kind + "/summary/download", query);
    EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=reportSummary.xlsx");
    EXPECT_EQ(r.Header("Content-Transfer-Encoding"), "binary");
    return r.body;
  }
};

TEST_F(ReportSummaryTest, TotalsAgreeWithTheReportAndTheChartReadsTheSuppliers) {
  const std::string paper = NewSupplier("上海某某纸业");
  const std::string print = NewSupplier("某印刷厂");
  const std::string gone = NewSupplier("已关门的厂");
  // Amounts whose sums in another order would print other digits: the
  // paper maker's 0.1 is lost beside 1e15.
  struct Bill {
    const std::string* supplier;
    const char* completed;
    double budget, real;
    int items;
  } bills[] = {
      {&paper, "2024-03-31T23:30:00+08:00", 0.1, 0.7, 1},
      {&print, "2024-04-01T00:30:00+08:00", 1234.25, 1111.5, 2},
      {&gone, "2024-04-15T10:00:00+08:00", 0.2, 0.25, 1},
      {&paper, "2024-04-20T10:00:00+08:00", 1e15 + 0.3, 3.3335, 3},
      {&print, "2024-05-02T10:00:00+08:00", 0.3, 0.1, 0},  // without items
      {&paper, "2024-05-03T10:00:00+08:00", -1e15, 2.2225, 1},
  };
  for (const Bill& b : bills) {
    Put(Produce("汇总", *b.supplier, b.completed, b.budget, b.real, b.items));
    Put(Purchase("汇总", *b.supplier, b.completed, b.budget, b.real, b.items));
  }
  EXPECT_EQ(Call("POST", "/supplier/delete/" + gone, "").result, R"({"DeletedCount":1})");

  const std::string query = R"({"type":"汇总"})";
  for (const std::string kind : {"produce", "purchase"}) {
    SCOPED_TRACE(kind);
    const auto [budget, real] = ReportTotals(kind, query);
    ASSERT_FALSE(budget.empty());
    const std::string file = Summary(kind, query);
    rapidjson::Document book = ReadBack(file);
    ASSERT_TRUE(book.HasMember("cells"));
    EXPECT_EQ(book["sheets"].Size(), 1u);
    EXPECT_EQ(Value(book, "A1"),
              kind == "produce" ? "苏州某某包装加工单汇总" : "苏州某某包装原材料采购单汇总");
    const int suppliers = RowOf(book, "供应商");
    const int months = RowOf(book, "月份");
    ASSERT_GT(suppliers, 0);
    ASSERT_GT(months, suppliers);
    std::vector<Line> by_supplier = TableAt(book, suppliers);
    std::vector<Line> by_month = TableAt(book, months);
    ASSERT_EQ(by_supplier.size(), 4u);
    ASSERT_EQ(by_month.size(), 4u);
    // The grand totals print as the report's totals row, in both tables.
    for (const Line& total : {by_supplier.back(), by_month.back()}) {
      EXPECT_EQ(total, (Line{"合计", "6", budget, real}));
    }
    // The processing bill without items counts as a bill, without its
    // amounts (as in the report); the purchase bill counts its own.
    const bool produce = kind == "produce";
    EXPECT_EQ(by_supplier[1], (Line{"某印刷厂", "2", produce ? "1234.250" : "1234.550",
                                    produce ? "1111.500" : "1111.600"}));
    // Named now as the supplier is named, not as the bill stored it; the
    // deleted one by its id.
    EXPECT_EQ(by_supplier[0].name, "上海某某纸业");
    EXPECT_EQ(by_supplier[0].bills, "3");
    EXPECT_EQ(by_supplier[2], (Line{gone, "1", "0.200", "0.250"}));
    EXPECT_EQ(by_month[0], (Line{"2024-03", "1", "0.100", "0.700"}));
    EXPECT_EQ(by_month[1].name, "2024-04");
    EXPECT_EQ(by_month[1].bills, "3");
    EXPECT_EQ(by_month[2].name, "2024-05");

    // The chart beside the table: budget and actual per supplier.
    rapidjson::Document charts = ChartsOf(file);
    ASSERT_EQ(charts["charts"].Size(), 1u);
    const auto& chart = charts["charts"][0];
    EXPECT_EQ(TextOf(chart["kind"]), "barChart");
    EXPECT_EQ(TextOf(chart["barDir"]), "col");
    EXPECT_EQ(TextOf(chart["grouping"]), "clustered");
    const std::string first = std::to_string(suppliers + 1);
    const std::string last = std::to_string(suppliers + 3);
    struct Series {
      std::string name, values;
    } want[] = {{"Sheet1!$C$" + std::to_string(suppliers), "Sheet1!$C$" + first + ":$C$" + last},
                {"Sheet1!$D$" + std::to_string(suppliers), "Sheet1!$D$" + first + ":$D$" + last}};
    ASSERT_EQ(chart["series"].Size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const auto& s = chart["series"][i];
      EXPECT_EQ(TextOf(s["name"]), want[i].name);
      EXPECT_EQ(TextOf(s["categories"]), "Sheet1!$A$" + first + ":$A$" + last);
      EXPECT_EQ(TextOf(s["values"]), want[i].values);
      ASSERT_EQ(s["categoryCache"].Size(), 3u);
      EXPECT_EQ(TextOf(s["categoryCache"][2]), gone);
    }
    ASSERT_EQ(charts["anchors"].Size(), 1u);
    EXPECT_GT(charts["anchors"][0]["col"].GetInt(), 3);  // right of the table
  }
}

TEST_F(ReportSummaryTest, FilterNothingFoundAndBadInput) {
  const std::string a = NewSupplier("甲厂");
  const std::string b = NewSupplier("乙厂");
  Put(Produce("筛选", a, "2024-03-05T10:00:00+08:00", 10, 9));
  Put(Produce("筛选", b, "2024-03-06T10:00:00+08:00", 20, 18));
  model::ProduceBill open = Produce("筛选", a, "2024-03-06T10:00:00+08:00", 40, 30);
  open.Status = "created";
  Put(open);
  struct Case {
    std::string query;
    std::vector<Line> suppliers;
  } cases[] = {
      {R"({"type":"筛选","status":"created"})",
       {{"甲厂", "1", "10.000", "9.000"},
        {"乙厂", "1", "20.000", "18.000"},
        {"合计", "2", "30.000", "27.000"}}},
      {R"({"type":"筛选","supplierId":")" + b + "\"}",
       {{"乙厂", "1", "20.000", "18.000"}, {"合计", "1", "20.000", "18.000"}}},
      {R"({"type":"筛选","timeRange":["2024-03-05","2024-03-05"]})",
       {{"甲厂", "1", "10.000", "9.000"}, {"合计", "1", "10.000", "9.000"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    rapidjson::Document book = ReadBack(Summary("produce", k.query));
    ASSERT_TRUE(book.HasMember("cells"));
    EXPECT_EQ(TableAt(book, RowOf(book, "供应商")), k.suppliers);
  }
  // No bill matches: no file, as the reports answer.
  for (const char* kind : {"produce", "purchase"}) {
    for (const std::string q :
         {R"({"type":"筛选","timeRange":["2024-05-01","2024-05-01"]})", R"({"type":"无"})"}) {
      SCOPED_TRACE(std::string(kind) + " " + q);
      HttpResponse r = Download("/report/" + std::string(kind) + "/summary/download", q);
      EXPECT_FALSE(r.HasHeader("Content-Disposition"));
      Envelope e = ReadEnvelope(r);
      EXPECT_EQ(e.errorNo, 500);
      EXPECT_EQ(e.errorDesc, "数据不存在");
    }
    // A member of the wrong type aborts the request, as the reports do.
    Envelope e = ReadEnvelope(
        Download("/report/" + std::string(kind) + "/summary/download", R"({"supplierId":5})"));
    EXPECT_EQ(e.errorNo, 500);
    EXPECT_EQ(e.errorDesc, "系统异常");
  }
}

TEST_F(ReportSummaryTest, FiveThousandBills) {
  constexpr int kBills = 5000, kSuppliers = 40;
  std::vector<std::string> suppliers;
  for (int i = 0; i < kSuppliers; ++i) {
    char hex[25];
    std::snprintf(hex, sizeof hex, "66e0000000000000000%05d", i);
    suppliers.push_back(hex);  // none exists: all named by id
  }
  // Inserted in batches: one by one would take most of the test's time.
  db::Collection coll = mongo()->GetCollection(model::PurchaseBill::kCollection.name);
  constexpr int kBatch = 500;
  for (int from = 0; from < kBills; from += kBatch) {
    std::vector<codec::Document> docs;
    const bson_t* raw[kBatch];
    for (int n = from; n < from + kBatch; ++n) {
      const char* month = n % 3 == 0 ? "2024-01-15T10:00:00Z" : "2024-02-15T10:00:00Z";
      docs.push_back(codec::ToBson(Purchase("五千", suppliers[n % kSuppliers], month,
                                            100.125 + n * 0.001, 99.0625 + n * 0.0001)));
    }
    for (size_t i = 0; i < docs.size(); ++i) raw[i] = docs[i].get();
    bson_error_t error;
    ASSERT_TRUE(
        mongoc_collection_insert_many(coll.get(), raw, docs.size(), nullptr, nullptr, &error))
        << error.message;
  }
  const std::string query = R"({"type":"五千"})";
  const auto [budget, real] = ReportTotals("purchase", query);
  rapidjson::Document book = ReadBack(Summary("purchase", query));
  ASSERT_TRUE(book.HasMember("cells"));
  std::vector<Line> by_supplier = TableAt(book, RowOf(book, "供应商"));
  ASSERT_EQ(by_supplier.size(), static_cast<size_t>(kSuppliers + 1));
  EXPECT_EQ(by_supplier.back(), (Line{"合计", std::to_string(kBills), budget, real}));
  EXPECT_EQ(by_supplier[0].name, suppliers[0]);
  EXPECT_EQ(by_supplier[0].bills, std::to_string(kBills / kSuppliers));
  std::vector<Line> by_month = TableAt(book, RowOf(book, "月份"));
  ASSERT_EQ(by_month.size(), 3u);
  EXPECT_EQ(by_month[0].bills, std::to_string((kBills + 2) / 3));
}

}  // namespace
}  // namespace tolva::testing
