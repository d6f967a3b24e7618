// WriteXlsx: the written file read back by openpyxl (and its drawing part
// by Python's own zip and XML readers): one sheet "Sheet1" with the default
// font "宋体", each cell's value and style (inside merges too), sizes,
// margins, and pictures anchored, fitted, scaled and flagged as asked.
// Writing touches no file system.
#include "xlsx/writer.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "support/process.h"
#include "xlsx/workbook.h"
#include "xlsx/xlsx_test_util.h"
#include "xlsx/zip_archive.h"

namespace tolva::xlsx {
namespace {

using testing::CellOf;
using testing::TempDir;
using testing::TextOf;

constexpr int kEmu = 9525;  // per pixel

// Refuses (EACCES) every system call that names a path from here on, in
// this process: what opens, makes, removes, renames or looks at a file.
bool RefusePathCalls() {
  static const int kCalls[] = {
      SYS_open,         SYS_openat,     SYS_creat,      SYS_unlink,   SYS_unlinkat,  SYS_mkdir,
      SYS_mkdirat,      SYS_rmdir,      SYS_rename,     SYS_renameat, SYS_renameat2, SYS_stat,
      SYS_lstat,        SYS_newfstatat, SYS_statx,      SYS_access,   SYS_faccessat, SYS_truncate,
      SYS_memfd_create, SYS_openat2,    SYS_faccessat2, SYS_readlink, SYS_readlinkat};
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (int call : kCalls) {
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

std::string Write(const Workbook& wb) {
  Result<std::string> bytes = WriteXlsx(wb);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  return bytes.ok() ? *bytes : "";
}

TEST(WriterTest, CellsStylesMergesSizesAndMarginsReadBack) {
  Workbook wb;
  StyleId grid = *wb.NewStyle({.border = Borders::All(),
                               .horizontal = HAlign::kCenter,
                               .vertical = VAlign::kCenter,
                               .size = 10});
  StyleId title = *wb.NewStyle(
      {.horizontal = HAlign::kCenter, .vertical = VAlign::kCenter, .bold = true, .size = 18});
  StyleId footer = *wb.NewStyle(
      {.border = Borders::All(), .horizontal = HAlign::kLeft, .vertical = VAlign::kCenter});
  StyleId serif = *wb.NewStyle({.size = 12, .family = "Arial"});
  ASSERT_TRUE(wb.MergeCell(Ref('A', 1), Ref('L', 1)).ok());
  ASSERT_TRUE(wb.SetCellStyle(Ref('A', 1), Ref('A', 1), title).ok());
  ASSERT_TRUE(wb.SetCellStr(Ref('A', 1), "Veldmark加工单").ok());
  // A bordered block merged over two rows: each cell keeps its own style.
  ASSERT_TRUE(wb.MergeCell(Ref('I', 7), Ref('I', 8)).ok());
  ASSERT_TRUE(wb.SetCellStyle(Ref('A', 7), Ref('L', 8), grid).ok());
  ASSERT_TRUE(wb.SetCellFloat(Ref('I', 7), 1234.5).ok());
  ASSERT_TRUE(wb.SetCellStr(Ref('B', 7), "ctl\x01 tab\t😀").ok());
  ASSERT_TRUE(wb.SetCellStr(Ref('C', 7), "").ok());
  ASSERT_TRUE(wb.SetCellStr(Ref('D', 7), "_x0041_ stays _x005F_").ok());
  ASSERT_TRUE(wb.MergeCell(Ref('B', 9), Ref('E', 9)).ok());
  ASSERT_TRUE(wb.SetCellStyle(Ref('B', 9), Ref('E', 9), footer).ok());
  ASSERT_TRUE(wb.SetCellStr(Ref('A', 11), "制单人：").ok());
  ASSERT_TRUE(wb.SetCellStr(Ref('A', 12), "arial").ok());
  ASSERT_TRUE(wb.SetCellStyle(Ref('A', 12), Ref('A', 12), serif).ok());
  ASSERT_TRUE(wb.SetRowHeight(1, 23).ok());
  ASSERT_TRUE(wb.SetRowHeight(7, 21).ok());
  ASSERT_TRUE(wb.SetColWidth("A", "A", 12).ok());
  ASSERT_TRUE(wb.SetColWidth("B", "K", 9.5).ok());
  ASSERT_TRUE(wb.SetColWidth("L", "L", 10).ok());
  ASSERT_TRUE(wb.SetPageMargins({.top = 0, .left = 0.15, .right = 0}).ok());

  rapidjson::Document book = testing::ReadBack(Write(wb));
  ASSERT_TRUE(book.HasMember("cells"));
  ASSERT_EQ(book["sheets"].Size(), 1u);
  EXPECT_EQ(TextOf(book["sheets"][0]), "Sheet1");
  EXPECT_EQ(TextOf(book["active"]), "Sheet1");
  EXPECT_NE(TextOf(book["defaultFont"]).find("宋体"), std::string::npos)
      << TextOf(book["defaultFont"]);

  std::vector<std::string> merges;
  for (const auto& m : book["merges"].GetArray()) merges.push_back(TextOf(m));
  EXPECT_EQ(merges, (std::vector<std::string>{"A1:L1", "B9:E9", "I7:I8"}));

  const auto& a1 = CellOf(book, "A1");
  EXPECT_EQ(TextOf(a1["value"]), "Veldmark加工单");
  EXPECT_TRUE(a1["font"]["bold"].GetBool());
  EXPECT_EQ(a1["font"]["size"].GetDouble(), 18);
  EXPECT_EQ(TextOf(a1["font"]["name"]), "宋体");
  EXPECT_EQ(TextOf(a1["horizontal"]), "center");
  EXPECT_TRUE(a1["border"]["top"].IsNull());

  // Every cell of the grid block is bordered, the covered I8 and the empty
  // C7 included; the number stays a number.
  for (const char* ref : {"A7", "C7", "I7", "I8", "L8"}) {
    SCOPED_TRACE(ref);
    const auto& c = CellOf(book, ref);
    ASSERT_TRUE(c.IsObject());
    for (const char* side : {"top", "left", "right", "bottom"}) {
      ASSERT_TRUE(c["border"][side].IsObject()) << side;
      EXPECT_EQ(TextOf(c["border"][side]["style"]), "thin");
      EXPECT_EQ(TextOf(c["border"][side]["color"]), "FF000000");
    }
    EXPECT_EQ(c["font"]["size"].GetDouble(), 10);
    EXPECT_EQ(TextOf(c["font"]["name"]), "宋体");
    EXPECT_EQ(TextOf(c["vertical"]), "center");
    EXPECT_FALSE(c["wrap"].GetBool());
  }
  EXPECT_EQ(TextOf(CellOf(book, "I7")["type"]), "n");
  EXPECT_EQ(CellOf(book, "I7")["value"].GetDouble(), 1234.5);
  EXPECT_EQ(TextOf(CellOf(book, "I7")["numberFormat"]), "General");
  EXPECT_EQ(TextOf(CellOf(book, "B7")["value"]), "ctl\x01 tab\t😀");
  EXPECT_TRUE(CellOf(book, "C7")["value"].IsNull());
  EXPECT_EQ(TextOf(CellOf(book, "D7")["value"]), "_x0041_ stays _x005F_");
  EXPECT_EQ(TextOf(CellOf(book, "E9")["horizontal"]), "left");
  // An unstyled cell and a style without a size: the default font at 11.
  EXPECT_EQ(TextOf(CellOf(book, "A11")["font"]["name"]), "宋体");
  EXPECT_EQ(CellOf(book, "A11")["font"]["size"].GetDouble(), 11);
  EXPECT_EQ(CellOf(book, "E9")["font"]["size"].GetDouble(), 11);
  EXPECT_EQ(TextOf(CellOf(book, "A12")["font"]["name"]), "Arial");

  EXPECT_EQ(book["rows"]["1"].GetDouble(), 23);
  EXPECT_EQ(book["rows"]["7"].GetDouble(), 21);
  EXPECT_FALSE(book["rows"].HasMember("2"));
  // Widths are stored with the cell padding of the format: 9.5 characters
  // of 7 pixels plus 5 pixels.
  auto chars = [&](const char* col) { return (book["cols"][col].GetDouble() * 7 - 5) / 7; };
  EXPECT_NEAR(chars("A"), 12, 0.08);
  EXPECT_NEAR(chars("B"), 9.5, 0.08);
  EXPECT_NEAR(chars("K"), 9.5, 0.08);
  EXPECT_NEAR(chars("L"), 10, 0.08);
  EXPECT_FALSE(book["cols"].HasMember("M"));
  const auto& m = book["margins"];
  EXPECT_EQ(m["left"].GetDouble(), 0.15);
  for (const char* k : {"right", "top", "bottom", "header", "footer"})
    EXPECT_EQ(m[k].GetDouble(), 0) << k;
  EXPECT_TRUE(book["pictures"].Empty());
}

TEST(WriterTest, PageSetupReadsBack) {
  struct Case {
    const char* name;
    PageSetup setup;
    const char* orientation;  // "" when the file says none (portrait)
    bool fit;
    int width, height;
    int paper;  // 0 when the file names none
  } cases[] = {
      {"default", {}, "", false, 1, 1, 0},
      {"landscape, one page wide",
       {.landscape = true, .fit_width = 1, .fit_height = 0},
       "landscape",
       true,
       1,
       0,
       0},
      {"portrait on two by three", {.fit_width = 2, .fit_height = 3}, "", true, 2, 3, 0},
      {"landscape at its own size", {.landscape = true}, "landscape", false, 1, 1, 0},
      {"landscape on A4, one page wide",
       {.landscape = true, .fit_width = 1, .fit_height = 0, .paper = kPaperA4},
       "landscape",
       true,
       1,
       0,
       9},
      {"portrait on A3 at its own size", {.paper = 8}, "", false, 1, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workbook wb;
    ASSERT_TRUE(wb.SetCellStr(Ref('A', 1), "x").ok());
    ASSERT_TRUE(wb.SetColWidth("A", "L", 9.5).ok());
    ASSERT_TRUE(wb.SetPageMargins({.left = 0.15}).ok());
    ASSERT_TRUE(wb.SetPageSetup(c.setup).ok());
    rapidjson::Document book = testing::ReadBack(Write(wb));
    ASSERT_TRUE(book.HasMember("fitToPage"));
    std::string orientation = TextOf(book["orientation"]);
    if (*c.orientation) {
      EXPECT_EQ(orientation, c.orientation);
    } else {
      EXPECT_NE(orientation, "landscape");
    }
    EXPECT_EQ(book["fitToPage"].GetBool(), c.fit);
    if (c.paper) {
      EXPECT_EQ(book["paperSize"].GetInt(), c.paper);
    } else {
      EXPECT_TRUE(book["paperSize"].IsNull());
    }
    if (c.fit) {
      EXPECT_EQ(book["fitToWidth"].GetInt(), c.width);
      EXPECT_EQ(book["fitToHeight"].GetInt(), c.height);
    }
    // The page setup leaves the cells, sizes and margins as they were.
    EXPECT_EQ(TextOf(CellOf(book, "A1")["value"]), "x");
    EXPECT_NEAR((book["cols"]["L"].GetDouble() * 7 - 5) / 7, 9.5, 0.08);
    EXPECT_EQ(book["margins"]["left"].GetDouble(), 0.15);
    EXPECT_EQ(book["margins"]["top"].GetDouble(), 0);
  }
}

TEST(WriterTest, PicturesAreAnchoredFittedAndFlagged) {
  TempDir dir;
  Workbook wb;
  ASSERT_TRUE(wb.SetColWidth("A", "A", 12).ok());
  ASSERT_TRUE(wb.SetColWidth("B", "K", 9.5).ok());
  ASSERT_TRUE(wb.SetColWidth("L", "L", 10).ok());
  ASSERT_TRUE(wb.SetRowHeight(10, 21).ok());
  ASSERT_TRUE(wb.MergeCell(Ref('I', 10), Ref('J', 12)).ok());
  ASSERT_TRUE(wb.MergeCell(Ref('K', 10), Ref('L', 12)).ok());
  const std::string sig = dir.WriteFile("sig.png", testing::MakePng(300, 100));
  // The placement every signature record carries.
  ASSERT_TRUE(
      wb.AddPicture(
            Ref('I', 10), sig,
            R"({"autofit":true,"print_obj":true,"lock_aspect_ratio":false,"locked":false,"positioning":"oncell","hyperlink":"https://example.invalid/"})")
          .ok());
  ASSERT_TRUE(
      wb.AddPicture(
            Ref('K', 10), sig,
            R"({"x_scale":0.5,"y_scale":0.25,"x_offset":10,"y_offset":5,"positioning":"oneCell","lock_aspect_ratio":true,"locked":true,"print_obj":false})")
          .ok());
  // A JPEG of 3 dots per inch is 800 x 1152 pixels on the sheet; fitted into
  // A20 (64 x 20 pixels) its height decides.
  ASSERT_TRUE(wb.AddPicture(Ref('A', 20), dir.WriteFile("s.jpg", testing::SmallJpeg()),
                            R"({"autofit":true})")
                  .ok());

  rapidjson::Document book = testing::ReadBack(Write(wb));
  ASSERT_TRUE(book.HasMember("pictures"));
  const auto& pics = book["pictures"];
  ASSERT_EQ(pics.Size(), 3u);
  EXPECT_EQ(book["media"].Size(), 2u);  // the same image is stored once

  const auto& fitted = pics[0];
  EXPECT_EQ(fitted["col"].GetInt(), 8);  // I10
  EXPECT_EQ(fitted["row"].GetInt(), 9);
  EXPECT_EQ(fitted["colOff"].GetInt(), 0);
  EXPECT_EQ(fitted["rowOff"].GetInt(), 0);
  EXPECT_TRUE(fitted["editAs"].IsNull());  // moved and sized with its cells
  // I:J is 2 x 72 pixels wide and rows 10 to 12 are 28 + 20 + 20 high: the
  // 300 x 100 image is scaled down to the width, keeping its ratio, and
  // ends on the area's right edge.
  EXPECT_NEAR(fitted["cx"].GetDouble() / kEmu, 144, 1);
  EXPECT_NEAR(fitted["cy"].GetDouble() / kEmu, 48, 1);
  EXPECT_TRUE(fitted["toCol"].GetInt() <= 9 ||
              (fitted["toCol"].GetInt() == 10 && fitted["toColOff"].GetInt() == 0));
  EXPECT_LE(fitted["toRow"].GetInt(), 11);
  EXPECT_EQ(TextOf(fitted["noChangeAspect"]), "0");
  EXPECT_EQ(TextOf(fitted["fLocksWithSheet"]), "0");
  EXPECT_EQ(TextOf(fitted["fPrintsWithSheet"]), "1");
  EXPECT_FALSE(fitted["link"].GetBool());
  EXPECT_EQ(TextOf(fitted["descr"]), "sig.png");

  const auto& scaled = pics[1];
  EXPECT_EQ(scaled["col"].GetInt(), 10);  // K10
  EXPECT_EQ(scaled["row"].GetInt(), 9);
  EXPECT_EQ(scaled["colOff"].GetInt(), 10 * kEmu);
  EXPECT_EQ(scaled["rowOff"].GetInt(), 5 * kEmu);
  EXPECT_EQ(TextOf(scaled["editAs"]), "oneCell");
  EXPECT_NEAR(scaled["cx"].GetDouble() / kEmu, 150, 1);
  EXPECT_NEAR(scaled["cy"].GetDouble() / kEmu, 25, 1);
  EXPECT_EQ(TextOf(scaled["noChangeAspect"]), "1");
  EXPECT_EQ(TextOf(scaled["fLocksWithSheet"]), "1");
  EXPECT_EQ(TextOf(scaled["fPrintsWithSheet"]), "0");

  const auto& jpeg = pics[2];
  EXPECT_EQ(jpeg["col"].GetInt(), 0);
  EXPECT_EQ(jpeg["row"].GetInt(), 19);
  EXPECT_NEAR(jpeg["cy"].GetDouble() / kEmu, 20, 1);
  EXPECT_NEAR(jpeg["cx"].GetDouble() / kEmu, 20.0 * 25 / 36, 1);
}

// A sheet's merged ranges and the count beside them, from the file.
std::pair<size_t, std::string> MergesInFile(const std::string& file) {
  Result<ZipArchive> zip = ZipArchive::Read(file);
  EXPECT_TRUE(zip.ok());
  if (!zip.ok()) return {};
  Result<std::optional<std::string>> sheet = zip->Extract("xl/worksheets/sheet1.xml");
  EXPECT_TRUE(sheet.ok() && *sheet);
  if (!sheet.ok() || !*sheet) return {};
  const std::string& xml = **sheet;
  size_t ranges = 0;
  for (size_t at = xml.find("<mergeCell "); at != std::string::npos;
       at = xml.find("<mergeCell ", at + 1)) {
    ++ranges;
  }
  size_t count = xml.find("<mergeCells count=\"");
  if (count == std::string::npos) return {ranges, ""};
  count += 19;
  return {ranges, xml.substr(count, xml.find('"', count) - count)};
}

TEST(WriterTest, MoreMergedRangesThanTheLibraryCounts) {
  // libxlsxwriter keeps the count in 16 bits; a long report has more.
  for (int n : {3, 65535, 70000}) {
    SCOPED_TRACE(n);
    Workbook wb;
    for (int r = 1; r <= n; ++r) ASSERT_TRUE(wb.MergeCell(Ref('A', r), Ref('C', r)).ok());
    ASSERT_TRUE(wb.SetCellStr(Ref('A', n), "last").ok());
    Result<std::string> file = WriteXlsx(wb);
    ASSERT_TRUE(file.ok()) << file.error().message();
    auto [ranges, count] = MergesInFile(*file);
    EXPECT_EQ(ranges, static_cast<size_t>(n));
    EXPECT_EQ(count, std::to_string(n));
  }
}

TEST(WriterTest, WritesWithoutTheFileSystem) {
  // A workbook with every kind of part: cells, merges, sizes and pictures.
  TempDir pics;
  Workbook wb;
  ASSERT_TRUE(wb.SetCellStr(Ref('A', 1), "x").ok());
  ASSERT_TRUE(wb.MergeCell(Ref('A', 1), Ref('C', 2)).ok());
  ASSERT_TRUE(wb.SetRowHeight(1, 30).ok());
  ASSERT_TRUE(wb.SetColWidth("B", "C", 20).ok());
  ASSERT_TRUE(wb.AddPicture(Ref('B', 2), pics.WriteFile("a.png", testing::MakePng(8, 8)),
                            R"({"locked":false})")
                  .ok());
  ASSERT_TRUE(wb.AddPicture(Ref('D', 4), pics.WriteFile("b.jpg", testing::SmallJpeg()), "").ok());
  // In a child refused every call that names a path; it answers whether
  // the file was written.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!RefusePathCalls()) ::_exit(2);
    if (::access("/", F_OK) == 0) ::_exit(3);  // the filter holds
    Result<std::string> bytes = WriteXlsx(wb);
    ::_exit(bytes.ok() && bytes->substr(0, 2) == "PK" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the writer failed without the file system";
}

TEST(ZipArchiveTest, PartsReplacedAndTheRestKept) {
  Workbook wb;
  ASSERT_TRUE(wb.SetCellStr(Ref('A', 1), "kept").ok());
  std::string file = Write(wb);
  Result<ZipArchive> zip = ZipArchive::Read(file);
  ASSERT_TRUE(zip.ok()) << zip.error().message();
  Result<std::optional<std::string>> core = zip->Extract("docProps/core.xml");
  ASSERT_TRUE(core.ok() && *core);
  Result<std::optional<std::string>> none = zip->Extract("xl/nothing.xml");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  std::string app = **zip->Extract("docProps/app.xml");
  Result<std::string> again = zip->Rewrite({{"docProps/app.xml", app + "<!-- edited -->"}});
  ASSERT_TRUE(again.ok()) << again.error().message();
  Result<ZipArchive> reread = ZipArchive::Read(*again);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->Names(), zip->Names());
  EXPECT_EQ(**reread->Extract("docProps/app.xml"), app + "<!-- edited -->");
  EXPECT_EQ(**reread->Extract("docProps/core.xml"), **core);
  rapidjson::Document book = testing::ReadBack(*again);  // still a workbook
  EXPECT_EQ(TextOf(CellOf(book, "A1")["value"]), "kept");

  EXPECT_FALSE(zip->Rewrite({{"xl/nothing.xml", ""}}).ok());
  for (const std::string& junk :
       {std::string(), std::string("PK\x05\x06", 4), file.substr(0, file.size() / 2)}) {
    EXPECT_FALSE(ZipArchive::Read(junk).ok());
  }
}

}  // namespace
}  // namespace tolva::xlsx
