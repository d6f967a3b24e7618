// Every layout the service writes, drawn and written as the downloads do,
// read back by openpyxl (tests/xlsx/xlsx_dump.py) and compared with the
// files of the same layouts kept in tests/sheets/layouts/: values, fonts,
// borders, alignment, merges, row heights, column widths, margins, page
// setup and pictures must read back the same.
//
// The kept files were written by the libxlsxwriter-only writer the service
// had before the sheet part was streamed; after a deliberate change of a
// layout, write them anew (from the source folder) with
//   TOLVA_WRITE_LAYOUTS=$PWD/tests/sheets/layouts build/tests/tolva_sheets_tests
//   --gtest_filter='LayoutsTest.*'
// and look at what changed.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sheets/produce_bill.h"
#include "sheets/product_bill.h"
#include "sheets/purchase_bill.h"
#include "sheets/report_produce.h"
#include "sheets/report_purchase.h"
#include "sheets/report_summary.h"
#include "sheets/sheet_test_util.h"
#include "xlsx/writer.h"

namespace tolva::sheets {
namespace {

using testing::At;
using testing::Sig;
using xlsx::Ref;

model::ProduceBillData Process(int i) {
  model::ProduceBillData p;
  p.Name = "工序" + std::to_string(i + 1);
  p.Norm = "四色";
  p.Paper = "白卡纸";
  p.PaperSize = "600*900";
  p.PrintSize = "580*880";
  p.Price = 0.35 + i;
  p.OrderCount = 5000;
  p.ConfirmCount = 4900 - i;
  p.Remark = i % 2 ? "" : "正面 & <背面>";
  p.DeliveryTime = At("2024-04-01T00:00:00Z");
  return p;
}

model::ProduceBill ProduceBill(int n, int items) {
  model::ProduceBill b;
  b.UserName = "李四";
  b.Type = "印刷";
  b.Status = n % 2 ? "created" : "complete";
  b.Reviewed = n % 3 - 1;
  b.CreateTime = At("2024-03-04T16:30:00Z");
  b.Supplier = "某印刷厂";
  b.SendTo = "二号仓库";
  b.ProductName = "礼盒";
  b.SerialNumber = "JG-00000" + std::to_string(n);
  b.BudgetAmount = 1234.5 + n;
  b.RealAmount = n * 0.1;
  b.ConfirmCount = 4900;
  b.Produces.emplace();
  for (int i = 0; i < items; ++i) b.Produces->push_back(Process(i));
  return b;
}

model::PaperBill Paper(int i) {
  model::PaperBill p;
  p.Name = "白卡纸 " + std::to_string(i + 1);
  p.Norm = "250";
  p.Width = "600";
  p.Height = "900";
  p.Price = 12.5 + i;
  p.Price2 = 6800;
  p.PriceUnit = "元/张";
  p.Price2Unit = "元/吨";
  p.OrderCount = 1200 + i;
  p.Remark = "加急";
  p.DeliveryTime = At("2024-03-09T16:00:00Z");
  return p;
}

model::PurchaseBill PurchaseBill(int n, int items) {
  model::PurchaseBill b;
  b.UserName = "王五";
  b.Type = "纸张";
  b.Status = "complete";
  b.Reviewed = 1;
  b.CreateTime = At("2024-03-04T16:30:00Z");
  b.Supplier = "上海某某纸业有限公司";
  b.SendTo = "江苏省苏州市工业园区某某路 88 号";
  b.ProductName = "中秋礼盒";
  b.SerialNumber = "CG-00012" + std::to_string(n);
  b.BudgetAmount = 15000;
  b.RealAmount = 14800.25;
  b.ConfirmCount = 1180;
  b.Paper.emplace();
  for (int i = 0; i < items; ++i) b.Paper->push_back(Paper(i));
  return b;
}

model::ProductBill ProductBill() {
  model::ProductBill b;
  b.UserName = "赵六";
  b.Type = "成品";
  b.Status = "complete";
  b.Reviewed = 1;
  b.CreateTime = At("2024-03-04T16:30:00Z");
  b.Supplier = "某包装厂";
  b.SendTo = "三号仓库";
  b.ProductName = "礼盒";
  b.SerialNumber = "CP-000003";
  b.BudgetAmount = 777;
  b.RealAmount = 666;
  b.Products.emplace();
  for (int i = 0; i < 3; ++i) {
    model::ProductBillData p;
    p.Name = "手提袋";
    p.Norm = "30*40";
    p.OrderCount = 100 + i;
    p.Price = 0.125 * (i + 1);
    p.ConfirmCount = 90;
    p.Unit = "个";
    p.Remark = "覆膜";
    p.DeliveryTime = At("2024-05-20T08:00:00Z");
    b.Products->push_back(p);
  }
  b.Remark = "请于周五前送达\n第二行";
  return b;
}

// What the writer has to get right beyond the sheets' own cells: texts
// that need escaping or keep their spaces, numbers of every size, styled
// empty cells, column runs, row heights, all the margins, landscape
// fitting, and pictures with each placement.
void DrawOddities(xlsx::Workbook& wb) {
  auto bold = *wb.NewStyle({.border = xlsx::Borders::All(),
                            .horizontal = xlsx::HAlign::kCenter,
                            .vertical = xlsx::VAlign::kCenter,
                            .bold = true,
                            .size = 16,
                            .family = "黑体"});
  auto left = *wb.NewStyle({.border = {.bottom = true}, .horizontal = xlsx::HAlign::kLeft});
  auto right = *wb.NewStyle({.border = {.top = true, .right = true},
                             .horizontal = xlsx::HAlign::kRight,
                             .vertical = xlsx::VAlign::kTop});
  ASSERT_TRUE(wb.MergeCell(Ref('A', 1), Ref('F', 2)).ok());
  ASSERT_TRUE(wb.SetCellStyle(Ref('A', 1), Ref('F', 2), bold).ok());
  ASSERT_TRUE(wb.SetCellStr(Ref('A', 1), "标题 <b>&amp; \"引号\" 'x'").ok());
  const char* texts[] = {
      "  leading and trailing  ", "_x0041_ stays literal", "tab\there", "line\nbreak\r\n",
      "\x01\x1f control",         "é ü 中文 😀",           "",          "]]>"};
  int row = 3;
  for (const char* t : texts) ASSERT_TRUE(wb.SetCellStr(Ref('A', row++), t).ok());
  const double numbers[] = {0, -0.0, 0.1, 1.0 / 3, 123456789.125, 1e21, -1e-300, 4900, 2.5e-5};
  row = 3;
  for (double v : numbers) ASSERT_TRUE(wb.SetCellFloat(Ref('B', row++), v).ok());
  ASSERT_TRUE(wb.SetCellStyle(Ref('C', 3), Ref('D', 6), left).ok());
  ASSERT_TRUE(wb.SetCellStyle(Ref('E', 4), Ref('E', 4), right).ok());
  ASSERT_TRUE(wb.SetCellFloat(Ref('E', 4), 42).ok());
  ASSERT_TRUE(wb.SetCellStr(Ref('Z', 40), "far").ok());
  ASSERT_TRUE(wb.MergeCell(Ref('H', 20), Ref('J', 25)).ok());
  ASSERT_TRUE(wb.SetRowHeight(1, 30).ok());
  ASSERT_TRUE(wb.SetRowHeight(7, 0).ok());
  ASSERT_TRUE(wb.SetRowHeight(50, 12.75).ok());  // a row with nothing but its height
  ASSERT_TRUE(wb.SetColWidth("A", "A", 30).ok());
  ASSERT_TRUE(wb.SetColWidth("B", "D", 12.5).ok());
  ASSERT_TRUE(wb.SetColWidth("E", "E", 12.5).ok());
  ASSERT_TRUE(wb.SetColWidth("K", "K", 0.5).ok());
  ASSERT_TRUE(
      wb.SetPageMargins(
            {.top = 0.5, .left = 0.15, .right = 0.25, .bottom = 0.75, .header = 0.3, .footer = 0.2})
          .ok());
  ASSERT_TRUE(wb.SetPageSetup({.landscape = true, .fit_width = 1, .fit_height = 0}).ok());
  ASSERT_TRUE(wb.AddPicture(Ref('H', 20), "signature/a.png", testing::kSignatureFormat).ok());
  ASSERT_TRUE(wb.AddPicture(Ref('C', 10), "signature/b.png",
                            R"({"x_offset":5,"y_offset":7,"x_scale":0.5,"positioning":"absolute"})")
                  .ok());
  ASSERT_TRUE(wb.AddPicture(Ref('E', 12), "signature/c.png", R"({"positioning":"oneCell"})").ok());
}

struct Layout {
  const char* name;
  std::function<void(xlsx::Workbook&)> draw;
};

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {"purchase_bill",
       [](xlsx::Workbook& wb) {
         PurchaseBillExcel s = NewPurchaseBill(wb);
         s.Signatures = {Sig("signature/a.png"), Sig("signature/b.png")};
         s.Content = PurchaseBill(1, 3);
         s.Title = "Veldmark原材料采购单";
         s.Draws();
       }},
      {"produce_bill",
       [](xlsx::Workbook& wb) {
         ProduceBillExcel s = NewProduceBill(wb);
         s.Signatures = {Sig("signature/c.png")};
         s.Content = ProduceBill(2, 4);
         s.Draws();
       }},
      {"product_bill",
       [](xlsx::Workbook& wb) {
         ProductBillExcel s = NewProductBill(wb);
         s.Signatures = {Sig("signature/a.png"), Sig("signature/b.png"), Sig("signature/c.png")};
         s.Content = ProductBill();
         s.Title = "Veldmark成品采购单";
         s.Draws();
       }},
      {"produce_report",
       [](xlsx::Workbook& wb) {
         std::vector<model::ProduceBill> bills;
         for (int n = 0; n < 4; ++n) bills.push_back(ProduceBill(n, n == 2 ? 17 : 3));
         DrawProduceReport(wb, bills, "苏州某某包装");
       }},
      {"purchase_report",
       [](xlsx::Workbook& wb) {
         std::vector<model::PurchaseBill> bills;
         for (int n = 0; n < 3; ++n) bills.push_back(PurchaseBill(n, n + 1));
         DrawPurchaseReport(wb, bills, "苏州某某包装");
       }},
      {"produce_summary",
       [](xlsx::Workbook& wb) {
         const ObjectId a = *ObjectId::FromHex("65a1b2c3d4e5f60718290001");
         const ObjectId b = *ObjectId::FromHex("65a1b2c3d4e5f60718290002");
         std::vector<SummaryBill> rows;
         for (int n = 0; n < 5; ++n) {
           model::ProduceBill bill = ProduceBill(n, 3);
           bill.SupplierId = n % 2 ? a : b;
           bill.CompleteTime = At(n % 3 ? "2024-03-05T02:00:00Z" : "2024-04-06T02:00:00Z");
           rows.push_back(SummaryBillOf(bill));
         }
         DrawReportSummary(wb, SummarizeReport(rows, {{a, "甲厂"}, {b, "乙厂"}}),
                           {.title = "苏州某某包装加工单汇总", .font_size = 10});
       }},
      {"oddities", DrawOddities},
  };
  return layouts;
}

std::string Json(const rapidjson::Value& v) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  v.Accept(w);
  return out.GetString();
}

std::string KeptFile(const std::string& name) {
  std::ifstream in(std::string(TOLVA_SOURCE_DIR) + "/tests/sheets/layouts/" + name + ".xlsx",
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LayoutsTest, EveryLayoutReadsBackAsTheKeptFile) {
  testing::SheetTestSetup();
  const char* write_to = std::getenv("TOLVA_WRITE_LAYOUTS");
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    xlsx::Workbook wb;
    layout.draw(wb);
    Result<std::string> file = xlsx::WriteXlsx(wb);
    ASSERT_TRUE(file.ok()) << file.error().message();
    if (write_to) {
      std::ofstream(std::string(write_to) + "/" + layout.name + ".xlsx", std::ios::binary) << *file;
      continue;
    }
    std::string kept = KeptFile(layout.name);
    ASSERT_FALSE(kept.empty()) << "no kept file for the layout";
    rapidjson::Document want = testing::ReadBack(kept);
    rapidjson::Document got = testing::ReadBack(*file);
    ASSERT_TRUE(want.HasMember("cells") && got.HasMember("cells"));
    // Member by member, so that a difference names what differs.
    for (auto it = want.MemberBegin(); it != want.MemberEnd(); ++it) {
      const char* member = it->name.GetString();
      ASSERT_TRUE(got.HasMember(member)) << member;
      if (it->value.IsObject() && std::string(member) == "cells") {
        for (auto c = it->value.MemberBegin(); c != it->value.MemberEnd(); ++c) {
          auto g = got["cells"].FindMember(c->name);
          ASSERT_NE(g, got["cells"].MemberEnd()) << "cell " << c->name.GetString();
          EXPECT_EQ(Json(g->value), Json(c->value)) << "cell " << c->name.GetString();
        }
        EXPECT_EQ(got["cells"].MemberCount(), it->value.MemberCount()) << "cells";
      } else {
        EXPECT_EQ(Json(got[member]), Json(it->value)) << member;
      }
    }
  }
}

}  // namespace
}  // namespace tolva::sheets
