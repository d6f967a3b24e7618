// The excelize reference of the workbook benchmarks: the Go program in
// bench/go/excelize, built from the Go module proxy on first use, writes
// the same cells, styles, merges, sizes, margins and pictures as one drawn
// workbook model, described to it in a file (one record a line, fields
// split by tabs, texts quoted as Go reads them).
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "support/process.h"
#include "xlsx/workbook.h"

namespace tolva::bench {

// A text quoted as Go's strconv.Unquote reads it.
inline std::string GoQuoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

inline std::string Number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The model as the Go program reads it; pictures are saved into `dir`.
inline std::string DescribeWorkbook(const xlsx::Workbook& wb, const testing::TempDir& dir) {
  std::string out = "font\t" + GoQuoted(wb.DefaultFont()) + "\n";
  for (const xlsx::Style& s : wb.Styles()) {
    const char* h = s.horizontal == xlsx::HAlign::kLeft     ? "left"
                    : s.horizontal == xlsx::HAlign::kCenter ? "center"
                    : s.horizontal == xlsx::HAlign::kRight  ? "right"
                                                            : "";
    const char* v = s.vertical == xlsx::VAlign::kTop      ? "top"
                    : s.vertical == xlsx::VAlign::kCenter ? "center"
                                                          : "";
    out += "style\t" + std::to_string(s.border.top) + "\t" + std::to_string(s.border.left) + "\t" +
           std::to_string(s.border.right) + "\t" + std::to_string(s.border.bottom) + "\t" + h +
           "\t" + v + "\t" + std::to_string(s.bold) + "\t" + Number(s.size) + "\t" +
           GoQuoted(s.family) + "\n";
  }
  for (const auto& [col, w] : wb.ColWidths()) {
    out += "width\t" + std::to_string(col) + "\t" + Number(w) + "\n";
  }
  for (const auto& [row, h] : wb.RowHeights()) {
    out += "height\t" + std::to_string(row) + "\t" + Number(h) + "\n";
  }
  for (const xlsx::CellRange& m : wb.Merges()) {
    out += "merge\t" + m.first.Name() + "\t" + m.last.Name() + "\n";
  }
  const xlsx::PageMargins& m = wb.Margins();
  out += "margins\t" + Number(m.top) + "\t" + Number(m.left) + "\t" + Number(m.right) + "\t" +
         Number(m.bottom) + "\t" + Number(m.header) + "\t" + Number(m.footer) + "\n";
  for (const auto& [at, cell] : wb.Cells()) {
    out += "cell\t" + std::to_string(at.row) + "\t" + std::to_string(at.col) + "\t" +
           std::to_string(cell.style) + "\t";
    if (const std::string_view* t = cell.text()) {
      out += "t\t" + GoQuoted(*t) + "\n";
    } else if (const double* n = cell.number()) {
      out += "n\t" + Number(*n) + "\n";
    } else {
      out += "b\n";
    }
  }
  int n = 0;
  for (const xlsx::Picture& p : wb.Pictures()) {
    std::string ext = p.image.type == xlsx::ImageType::kPng ? ".png" : ".jpg";
    std::string path = dir.WriteFile("picture" + std::to_string(n++) + ext, p.bytes);
    const xlsx::PictureOptions& o = p.options;
    const char* positioning = o.positioning == xlsx::Positioning::kMoveOnly ? "oneCell"
                              : o.positioning == xlsx::Positioning::kFixed  ? "absolute"
                                                                            : "";
    out += "picture\t" + std::to_string(p.anchor.col) + "\t" + std::to_string(p.anchor.row) + "\t" +
           GoQuoted(path) + "\t" + std::to_string(o.autofit) + "\t" + Number(o.x_scale) + "\t" +
           Number(o.y_scale) + "\t" + std::to_string(o.x_offset) + "\t" +
           std::to_string(o.y_offset) + "\t" + positioning + "\t" + std::to_string(o.print_obj) +
           "\t" + std::to_string(o.lock_aspect_ratio) + "\t" + std::to_string(o.locked) + "\n";
  }
  return out;
}

// What one run of the reference printed.
struct ReferenceFigures {
  bool ok = false;
  double ms = 0;        // the best wall time of one workbook
  long peak_kib = 0;    // the most the resident memory grew while writing one
  size_t bytes = 0;     // the file's size
  double cpu_ms = 0;    // CPU time per workbook
  std::string failure;  // what went wrong, when not ok
};

// Builds the reference (once per process) into the build folder.
inline std::string ExcelizeReference() {
  static const std::string bin = [] {
    std::string out = std::string(TOLVA_BUILD_DIR) + "/bench/excelize-ref";
    testing::RunResult r = testing::Run({TOLVA_SOURCE_DIR "/bench/go/excelize/build.sh", out}, {},
                                        std::chrono::minutes(5));
    if (r.status != 0) {
      std::fprintf(stderr, "building the excelize reference failed: %s\n", r.err.c_str());
      return std::string();
    }
    return out;
  }();
  return bin;
}

// Runs the reference: `mode` "stream" (StreamWriter, `arg` rounds) or
// "book" (the cell API, for `arg` seconds) on a described workbook.
inline ReferenceFigures RunExcelize(const std::string& mode, const std::string& description,
                                    const std::string& arg) {
  ReferenceFigures f;
  const std::string bin = ExcelizeReference();
  if (bin.empty()) {
    f.failure = "no reference";
    return f;
  }
  testing::RunResult r = testing::Run({bin, mode, description, arg}, {}, std::chrono::minutes(5));
  if (r.status != 0) {
    f.failure = r.err.substr(0, 400);
    return f;
  }
  unsigned long long bytes = 0;
  int workbooks = 0;
  if (std::sscanf(r.out.c_str(), "ms=%lf peak_kib=%ld bytes=%llu cpu_ms=%lf workbooks=%d", &f.ms,
                  &f.peak_kib, &bytes, &f.cpu_ms, &workbooks) != 5) {
    f.failure = "unexpected output: " + r.out;
    return f;
  }
  f.bytes = bytes;
  f.ok = true;
  return f;
}

}  // namespace tolva::bench
