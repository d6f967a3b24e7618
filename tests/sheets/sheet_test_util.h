// Helpers of the sheet tests: a working folder holding the service's
// "signature" folder with a few pictures (the writers read signatures from
// there), the service's time zone set to UTC+8, and reading a drawn
// workbook model back cell by cell.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/model/signature.h"
#include "sheets/sheet_writer.h"
#include "support/process.h"
#include "xlsx/workbook.h"
#include "xlsx/xlsx_test_util.h"

namespace tolva::testing {

// Sets up once: TZ=Asia/Shanghai, the working directory a fresh folder
// with signature/a.png, signature/b.png, signature/c.png (300 x 100) and
// signature/not-image.png (text).
inline void SheetTestSetup() {
  // The folder lives as long as the program and is removed as it ends.
  static TempDir dir;
  static bool done = [] {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    std::filesystem::create_directories(dir.Join("signature"));
    for (const char* name : {"a.png", "b.png", "c.png"})
      dir.WriteFile(std::string("signature/") + name, MakePng(300, 100));
    dir.WriteFile("signature/not-image.png", "not a picture");
    dir.WriteFile("outside.png", MakePng(300, 100));
    if (::chdir(dir.path().c_str()) != 0) throw std::runtime_error("chdir failed");
    return true;
  }();
  (void)done;
}

inline const char* kSignatureFormat =
    R"({"autofit":true,"print_obj":true,"lock_aspect_ratio":false,"locked":false,"positioning":"oncell"})";

inline model::Signature Sig(const std::string& path, int64_t sort = 0) {
  model::Signature s;
  s.Path = path;
  s.Format = kSignatureFormat;
  s.Sort = sort;
  return s;
}

// What a cell of the model shows: its text, its number as "#<number>",
// or "<none>" when the cell holds nothing.
inline std::string Shown(const xlsx::Workbook& wb, const std::string& ref) {
  std::optional<xlsx::Cell> c = wb.CellAt(*xlsx::CellRef::Parse(ref));
  if (!c) return "<none>";
  if (const std::string_view* t = c->text()) return std::string(*t);
  if (const double* n = c->number()) {
    std::string s = std::to_string(*n);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return "#" + s;
  }
  return "<none>";
}

inline const xlsx::Style* StyleAt(const xlsx::Workbook& wb, const std::string& ref) {
  std::optional<xlsx::Cell> c = wb.CellAt(*xlsx::CellRef::Parse(ref));
  return c ? wb.StyleOf(c->style) : nullptr;
}

inline bool IsMerged(const xlsx::Workbook& wb, const std::string& range) {
  for (const xlsx::CellRange& m : wb.Merges()) {
    if (m.Name() == range) return true;
  }
  return false;
}

inline std::vector<std::string> MergeNames(const xlsx::Workbook& wb) {
  std::vector<std::string> out;
  for (const xlsx::CellRange& m : wb.Merges()) out.push_back(m.Name());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> PictureAnchors(const xlsx::Workbook& wb) {
  std::vector<std::string> out;
  for (const xlsx::Picture& p : wb.Pictures()) out.push_back(p.anchor.Name());
  return out;
}

// The grid style: thin borders all round, centred both ways.
inline bool IsGrid(const xlsx::Style* s) {
  return s && s->border == xlsx::Borders::All() && s->horizontal == xlsx::HAlign::kCenter &&
         s->vertical == xlsx::VAlign::kCenter && !s->bold;
}

// An instant given in RFC 3339.
inline Time At(const char* rfc3339) { return *Time::ParseRfc3339(rfc3339); }

// Expected texts of cells, checked in one go.
using CellTexts = std::vector<std::pair<std::string, std::string>>;
inline void ExpectTexts(const xlsx::Workbook& wb, const CellTexts& want) {
  for (const auto& [ref, text] : want) EXPECT_EQ(Shown(wb, ref), text) << ref;
}

// The model's merges and picture anchors against the written file read back.
inline void ExpectSameMergesAndAnchors(const xlsx::Workbook& wb, const rapidjson::Document& book) {
  std::vector<std::string> merges;
  for (const auto& m : book["merges"].GetArray()) merges.push_back(TextOf(m));
  std::sort(merges.begin(), merges.end());
  EXPECT_EQ(merges, MergeNames(wb));
  std::vector<std::string> anchors;
  for (const auto& p : book["pictures"].GetArray()) {
    anchors.push_back(xlsx::CellRef{p["col"].GetInt(), p["row"].GetInt()}.Name());
  }
  EXPECT_EQ(anchors, PictureAnchors(wb));
}

}  // namespace tolva::testing
