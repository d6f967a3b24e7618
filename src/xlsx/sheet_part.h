// WriteSheetPart: the sheet part (xl/worksheets/sheet1.xml) of a workbook
// and its shared strings part (xl/sharedStrings.xml), streamed from the
// model into deflaters.
//
// libxlsxwriter writes every other part of the file, and the sheet part's
// frame too: the sheet's properties, view, columns, margins, page setup
// and the reference to its drawing. That frame, written without merged
// ranges (and any cells it has are dropped), is the `frame` given here;
// the rows with their cells, the dimension and the merged ranges are put
// into it. The cells are written as libxlsxwriter writes them: a text as a
// shared string (control characters as _xHHHH_, spaces kept), a styled
// empty cell as a blank, an unstyled empty one not at all, numbers to 16
// significant digits; and the count of merged ranges in full.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "xlsx/workbook.h"
#include "xlsx/zip_archive.h"

namespace tolva::xlsx {

struct SheetParts {
  PackedPart sheet;
  // The texts of the cells, each once; nothing when no cell has a text.
  std::optional<PackedPart> strings;
};

// `xf` maps each style id of the model to the index of its format in the
// file's styles part (xf[0] is 0, the default format).
Result<SheetParts> WriteSheetPart(const Workbook& model, std::string_view frame,
                                  const std::vector<int>& xf, int level);

}  // namespace tolva::xlsx
