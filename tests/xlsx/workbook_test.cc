// The workbook model: cell names, merges that would corrupt a file,
// styles, texts the format cannot hold, and pictures whose file or options
// are unusable (all refused, leaving the model as it was).
#include "xlsx/workbook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "support/process.h"
#include "xlsx/picture_options.h"
#include "xlsx/xlsx_test_util.h"

namespace tolva::xlsx {
namespace {

using testing::TempDir;

// CellRef holds a zero-based column and row, in that order. Columns are read in base 26 with A as
// 1: AA is 26 + 1 = 27, so index 26, and XFD is 24*676 + 6*26 + 4 = 16384, so index 16383, the
// last one allowed.
TEST(CellRefTest, NamesReadAndPrint) {
  struct Case {
    const char* name;
    std::optional<CellRef> want;
  } cases[] = {
      {"A1", CellRef{0, 0}},      {"l12", CellRef{11, 11}},
      {"AA3", CellRef{26, 2}},    {"XFD1048576", CellRef{16383, 1048575}},
      {"XFE1", std::nullopt},      // past the last column
      {"A1048577", std::nullopt},  // past the last row
      {"A0", std::nullopt},       {"A01", std::nullopt},
      {"1A", std::nullopt},       {"A", std::nullopt},
      {"", std::nullopt},         {"A1:B2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CellRef::Parse(c.name), c.want);
    // Names print in capitals whatever case was read: l12 comes back as L12.
    if (c.want) {
      std::string upper = c.name;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(c.want->Name(), upper);
    }
  }
  EXPECT_EQ(Ref('H', 10), (CellRef{7, 9}));
}

TEST(WorkbookTest, MergesThatWouldCorruptTheFileAreRefused) {
  Workbook wb;
  ASSERT_TRUE(wb.MergeCell(Ref('L', 2), Ref('A', 1)).ok());  // corners in any order
  ASSERT_EQ(wb.Merges().size(), 1u);
  EXPECT_EQ(wb.Merges()[0].Name(), "A1:L2");
  // A single cell needs no merge.
  EXPECT_TRUE(wb.MergeCell(Ref('C', 5), Ref('C', 5)).ok());
  EXPECT_EQ(wb.Merges().size(), 1u);
  // Each pair meets A1:L2 differently: B2:B3 starts inside it, L1:M1 shares just the cell L1, and
  // A1:A3 runs past its bottom row.
  for (auto [a, b] : {std::pair{Ref('B', 2), Ref('B', 3)}, std::pair{Ref('L', 1), Ref('M', 1)},
                      std::pair{Ref('A', 1), Ref('A', 3)}}) {
    SCOPED_TRACE(CellRange::Of(a, b).Name());
    EXPECT_FALSE(wb.MergeCell(a, b).ok());
  }
  EXPECT_EQ(wb.Merges().size(), 1u);
  // Pointers are compared, so MergeAt must return the stored entry and not a copy. K2 lies inside
  // the merge, while A3 is one row below it.
  EXPECT_EQ(wb.MergeAt(Ref('K', 2)), &wb.Merges()[0]);
  EXPECT_EQ(wb.MergeAt(Ref('A', 3)), nullptr);

  // Overlaps are found however far above a merge starts, and below.
  ASSERT_TRUE(wb.MergeCell(Ref('D', 10), Ref('D', 200)).ok());
  ASSERT_TRUE(wb.MergeCell(Ref('A', 300), Ref('B', 301)).ok());
  // This has rows in common with D10:D200 but no column, so it is no overlap and is accepted.
  ASSERT_TRUE(wb.MergeCell(Ref('E', 150), Ref('F', 150)).ok());
  for (auto [a, b] : {std::pair{Ref('C', 199), Ref('D', 199)},  // inside the tall one
                      std::pair{Ref('A', 250), Ref('A', 305)},  // reaching down into one
                      std::pair{Ref('D', 1), Ref('D', 400)},    // around both
                      std::pair{Ref('F', 150), Ref('G', 151)}}) {
    SCOPED_TRACE(CellRange::Of(a, b).Name());
    EXPECT_FALSE(wb.MergeCell(a, b).ok());
  }
  EXPECT_EQ(wb.Merges().size(), 4u);
  ASSERT_NE(wb.MergeAt(Ref('D', 150)), nullptr);
  EXPECT_EQ(wb.MergeAt(Ref('D', 150))->Name(), "D10:D200");
  EXPECT_EQ(wb.MergeAt(Ref('B', 301))->Name(), "A300:B301");
  EXPECT_EQ(wb.MergeAt(Ref('D', 201)), nullptr);
}

TEST(WorkbookTest, StylesAreSharedByDescriptionAndCheckedWhenApplied) {
  Workbook wb;
  Style grid{.border = Borders::All(),
             .horizontal = HAlign::kCenter,
             .vertical = VAlign::kCenter,
             .size = 10};
  Result<StyleId> a = wb.NewStyle(grid);
  Result<StyleId> b = wb.NewStyle(grid);
  Result<StyleId> c = wb.NewStyle(Style{.bold = true, .size = 18});
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_GE(*a, 1);
  EXPECT_FALSE(wb.NewStyle(Style{.size = 500}).ok());
  EXPECT_FALSE(wb.NewStyle(Style{.size = -1}).ok());
  EXPECT_FALSE(wb.NewStyle(Style{.size = NAN}).ok());

  ASSERT_TRUE(wb.SetCellStyle(Ref('A', 5), Ref('B', 6), *a).ok());
  for (const char* name : {"A5", "B5", "A6", "B6"}) {
    std::optional<Cell> cell = wb.CellAt(*CellRef::Parse(name));
    ASSERT_TRUE(cell) << name;
    EXPECT_EQ(cell->style, *a) << name;
  }
  EXPECT_FALSE(wb.SetCellStyle(Ref('C', 1), Ref('C', 1), 99).ok());
  EXPECT_FALSE(wb.CellAt(Ref('C', 1)));
}

TEST(WorkbookTest, TextsAreKeptAsTheFormatCanHoldThem) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "原材料采购单", "原材料采购单"},
      {"line feeds and tabs", "a\nb\tc", "a\nb\tc"},
      {"control characters", "a\x01\x1f", "a\x01\x1f"},
      {"emoji", "签字 😀", "签字 😀"},
      {"NUL", std::string("a\0b", 3), "ab"},
      {"invalid UTF-8", "a\xff\xc3(", "a\xEF\xBF\xBD\xEF\xBF\xBD("},
      {"lone surrogate bytes", "\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  Workbook wb;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(wb.SetCellStr(Ref('A', 1), c.in).ok());
    EXPECT_EQ(*wb.CellAt(Ref('A', 1))->text(), c.want);
  }
  // Cut at the format's limit, counted in characters.
  std::string emoji;
  for (int i = 0; i < 40000; ++i) emoji += "😀";
  ASSERT_TRUE(wb.SetCellStr(Ref('A', 2), emoji).ok());
  EXPECT_EQ(wb.CellAt(Ref('A', 2))->text()->size(), kMaxCellChars * 4);

  EXPECT_FALSE(wb.SetCellFloat(Ref('A', 3), NAN).ok());
  EXPECT_FALSE(wb.SetCellFloat(Ref('A', 3), INFINITY).ok());
  EXPECT_FALSE(wb.CellAt(Ref('A', 3)));
}

TEST(WorkbookTest, SizesAndMarginsOutOfRangeAreRefused) {
  Workbook wb;
  EXPECT_TRUE(wb.SetRowHeight(1, 23).ok());
  EXPECT_FALSE(wb.SetRowHeight(0, 23).ok());
  EXPECT_FALSE(wb.SetRowHeight(2, 410).ok());
  EXPECT_TRUE(wb.SetColWidth("K", "b", 9.5).ok());
  EXPECT_FALSE(wb.SetColWidth("A", "A1", 9.5).ok());
  EXPECT_FALSE(wb.SetColWidth("A", "A", 256).ok());
  EXPECT_EQ(wb.ColWidths().size(), 10u);
  EXPECT_EQ(wb.ColWidth(1), 9.5);
  EXPECT_EQ(wb.ColWidth(0), 8.43);
  EXPECT_EQ(wb.RowHeight(0), 23);
  EXPECT_EQ(wb.RowHeight(1), 15);
  EXPECT_TRUE(wb.SetPageMargins({.left = 0.15}).ok());
  EXPECT_FALSE(wb.SetPageMargins({.top = -1, .left = 3}).ok());
  EXPECT_EQ(wb.Margins().left, 0.15);
  EXPECT_EQ(wb.Margins().top, 0);
  const PageSetup wide{.landscape = true, .fit_width = 1, .fit_height = 0};
  EXPECT_TRUE(wb.SetPageSetup(wide).ok());
  EXPECT_FALSE(wb.SetPageSetup({.fit_width = -1}).ok());
  EXPECT_FALSE(wb.SetPageSetup({.fit_width = 1, .fit_height = kMaxFitPages + 1}).ok());
  EXPECT_FALSE(wb.SetPageSetup({.paper = -1}).ok());
  EXPECT_FALSE(wb.SetPageSetup({.paper = kMaxPaper + 1}).ok());
  EXPECT_EQ(wb.Setup(), wide);
}

// Keys match in any letter case, unknown keys are skipped and null counts as absent. Values of the
// wrong type are refused, as are a fraction for an offset and 2147483648, one more than a signed
// 32-bit integer holds. A zero or negative scale falls back to the default, and so does an unknown
// positioning text.
TEST(PictureOptionsTest, OptionTextsRead) {
  // The expected value for this text names just autofit and positioning, since its other entries
  // equal the defaults. The spelling matters: oncell gives kMoveAndSize, while oneCell further
  // down gives kMoveOnly.
  const char* kSignature =
      R"({"autofit":true,"print_obj":true,"lock_aspect_ratio":false,"locked":false,"positioning":"oncell"})";
  struct Case {
    const char* text;
    std::optional<PictureOptions> want;  // nothing: refused
  } cases[] = {
      {"", PictureOptions{}},
      {"{}", PictureOptions{}},
      {kSignature, PictureOptions{.autofit = true, .positioning = Positioning::kMoveAndSize}},
      {R"({"X_Scale":0.5,"y_scale":2,"x_offset":-3,"Y_OFFSET":4})",
       PictureOptions{.x_scale = 0.5, .y_scale = 2, .x_offset = -3, .y_offset = 4}},
      {R"({"x_scale":0,"y_scale":-2})", PictureOptions{}},
      {R"({"print_obj":false,"locked":true,"lock_aspect_ratio":true,"positioning":"absolute"})",
       PictureOptions{.print_obj = false,
                      .lock_aspect_ratio = true,
                      .locked = true,
                      .positioning = Positioning::kFixed}},
      {R"({"positioning":"oneCell"})", PictureOptions{.positioning = Positioning::kMoveOnly}},
      {R"({"positioning":"somewhere"})", PictureOptions{}},
      {R"({"autofit":null,"hyperlink":"file:///etc/passwd","hyperlink_type":"External","extra":[1]})",
       PictureOptions{}},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
      {R"({"autofit":true} trailing)", std::nullopt},
      {R"({"x_scale":"2"})", std::nullopt},
      {R"({"x_offset":1.5})", std::nullopt},
      {R"({"x_scale":1e9})", std::nullopt},
      {R"({"y_offset":2147483648})", std::nullopt},
      {R"({"autofit":1})", std::nullopt},
      {R"({"positioning":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<PictureOptions> got = PictureOptions::Parse(c.text);
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? "" : got.error().message());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(WorkbookTest, UnusablePicturesAreRefused) {
  TempDir dir;
  // A usable PNG, so that the cases with a wrong extension or a cut file are refused for that one
  // reason. Cutting at 20 bytes leaves the 8-byte signature, the first chunk's length and type,
  // and the width, but no height.
  std::string png = testing::MakePng(40, 20);
  ::mkfifo(dir.Join("pipe.png").c_str(), 0600);  // would block a plain open
  std::filesystem::create_directory(dir.Join("folder.png"));
  // The JPEG is 8 bytes: a start marker, then a segment whose length 4 counts its own two bytes
  // and "ab". The size is passed because of the zero byte, and the literal is split so that "ab"
  // isn't read as part of the hex escape before it.
  struct Case {
    const char* what;
    std::string path;
    std::string options;
  } cases[] = {
      {"missing", dir.Join("gone.png"), ""},
      {"a FIFO", dir.Join("pipe.png"), ""},
      {"a folder", dir.Join("folder.png"), ""},
      {"not an image", dir.WriteFile("text.png", "hello, not a picture"), ""},
      {"GIF extension", dir.WriteFile("sig.gif", png), ""},
      {"no extension", dir.WriteFile("sig", png), ""},
      {"truncated PNG", dir.WriteFile("cut.png", png.substr(0, 20)), ""},
      {"empty file", dir.WriteFile("empty.jpg", ""), ""},
      {"JPEG without a frame",
       dir.WriteFile("bad.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x04"
                                            "ab",
                                            8)),
       ""},
      {"options not JSON", dir.WriteFile("ok1.png", png), "{autofit}"},
  };
  Workbook wb;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(wb.AddPicture(Ref('I', 10), c.path, c.options).ok());
  }
  EXPECT_TRUE(wb.Pictures().empty());

  ASSERT_TRUE(
      wb.AddPicture(Ref('I', 10), dir.WriteFile("Sig.PNG", testing::MakePng(300, 100, 192)), "")
          .ok());
  ASSERT_TRUE(wb.AddPicture(Ref('K', 10), dir.WriteFile("sig.jpeg", testing::SmallJpeg()),
                            R"({"autofit":true})")
                  .ok());
  ASSERT_EQ(wb.Pictures().size(), 2u);
  const Picture& p = wb.Pictures()[0];
  EXPECT_EQ(p.anchor, Ref('I', 10));
  EXPECT_EQ(p.name, "Sig.PNG");
  EXPECT_EQ(p.image.type, ImageType::kPng);
  EXPECT_EQ(p.image.width, 300u);
  EXPECT_EQ(p.image.height, 100u);
  // PNG stores density as whole pixels per metre, here 7559 or about 191.9986 dpi, hence the
  // tolerance. The natural width is 300 * 96 / 192 = 150.
  EXPECT_NEAR(p.image.x_dpi, 192, 0.1);
  EXPECT_NEAR(p.image.NaturalWidth(), 150, 0.1);
  const Picture& j = wb.Pictures()[1];
  EXPECT_EQ(j.image.type, ImageType::kJpeg);
  EXPECT_EQ(j.image.width, 25u);
  EXPECT_EQ(j.image.height, 36u);
  EXPECT_EQ(j.image.x_dpi, 3);
  EXPECT_TRUE(j.options.autofit);
}

TEST(WorkbookTest, TextsAreKeptOnceAndStayWhole) {
  Workbook wb;
  // Enough distinct texts to fill several blocks of the text store, one
  // longer than a block, each given to two cells.
  auto text = [](int i) { return "工序 " + std::to_string(i) + std::string(i % 7, 'x'); };
  std::string long_text;  // 69,000 bytes, more than a block
  for (int i = 0; i < 23000; ++i) long_text += "签";
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(wb.SetCellStr(CellRef{0, i}, text(i)).ok());
    ASSERT_TRUE(wb.SetCellStr(CellRef{1, i}, text(i)).ok());
    if (i == 5000) {
      ASSERT_TRUE(wb.SetCellStr(CellRef{2, i}, long_text).ok());
    }
  }
  EXPECT_EQ(wb.Texts().size(), 20001u);
  for (int i = 0; i < 20000; i += 997) {
    SCOPED_TRACE(i);
    std::optional<Cell> a = wb.CellAt(CellRef{0, i}), b = wb.CellAt(CellRef{1, i});
    ASSERT_TRUE(a && a->text() && b && b->text());
    EXPECT_EQ(*a->text(), text(i));
    EXPECT_EQ(a->text_id, b->text_id);
  }
  EXPECT_TRUE(*wb.CellAt(CellRef{2, 5000})->text() == long_text);
  EXPECT_EQ(wb.Cells().size(), 40001u);
}

TEST(WorkbookTest, PicturesFromBytesInMemory) {
  const std::string png = testing::MakePng(40, 20);
  struct Case {
    const char* what;
    const char* name;
    std::string bytes;
    const char* options;
    bool ok;
  } cases[] = {
      {"a PNG", "a.png", png, "", true},
      {"a JPEG, extension in capitals", "b.JPG", testing::SmallJpeg(), R"({"autofit":true})", true},
      {"not an image", "c.png", "hello", "", false},
      {"a GIF's name", "d.gif", png, "", false},
      {"no name", "", png, "", false},
      {"a path: its base name kept", "signature/g.png", png, "", true},
      {"over 64 MiB", "e.png", png + std::string((64u << 20) + 1 - png.size(), '\0'), "", false},
      {"options not JSON", "f.png", png, "{", false},
  };
  Workbook wb;
  size_t added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wb.AddPictureData(Ref('B', 2), c.name, c.bytes, c.options).ok(), c.ok);
    added += c.ok;
    ASSERT_EQ(wb.Pictures().size(), added);
    if (c.ok) {
      EXPECT_EQ(wb.Pictures().back().name,
                std::string(c.name).substr(std::string(c.name).rfind('/') + 1));
      EXPECT_EQ(wb.Pictures().back().bytes, c.bytes);
    }
  }
  EXPECT_FALSE(wb.AddPictureData(CellRef{0, kMaxRows}, "g.png", png, "").ok());
}

}  // namespace
}  // namespace tolva::xlsx
