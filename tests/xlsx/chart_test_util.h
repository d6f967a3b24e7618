// The charts of a written xlsx file, read back by tests/xlsx/xlsx_charts.py
// (Python's own zip and XML readers) as JSON: "charts", one per chart part
// with its kind, direction, grouping, title, axes, fonts and series (each
// with its name, category and value references and the values cached
// beside them), and "anchors", the top-left cell of each chart.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "support/process.h"

namespace tolva::testing {

inline rapidjson::Document ChartsOf(const std::string& xlsx) {
  TempDir dir;
  std::string path = dir.WriteFile("book.xlsx", xlsx);
  RunResult r = Run({"/usr/bin/python3", TOLVA_SOURCE_DIR "/tests/xlsx/xlsx_charts.py", path});
  rapidjson::Document doc;
  doc.Parse(r.out.c_str());
  if (r.status != 0 || doc.HasParseError() || !doc.IsObject()) {
    ADD_FAILURE() << "the charts could not be read: " << r.err << r.out;
    doc.Parse(R"({"charts":[],"anchors":[]})");
  }
  return doc;
}

}  // namespace tolva::testing
