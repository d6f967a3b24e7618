// WriteSheetPart: the sheet part (xl/worksheets/sheet1.xml) of a workbook,
// streamed from the model into a deflater.
//
// libxlsxwriter writes every other part of the file, and the sheet part's
// frame too: the sheet's properties, view, columns, margins, page setup
// and the reference to its drawing. That frame, written without cells or
// merged ranges, is the `frame` given here; the rows with their cells, the
// dimension and the merged ranges are put into it. The cells are written
// as libxlsxwriter writes them (a text as an inline string, with control
// characters as _xHHHH_ and its spaces kept; a styled empty cell as a
// blank; an unstyled empty one not at all; numbers to 16 significant
// digits), and the count of merged ranges in full.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "xlsx/workbook.h"
#include "xlsx/zip_archive.h"

namespace tolva::xlsx {

// `xf` maps each style id of the model to the index of its format in the
// file's styles part (xf[0] is 0, the default format).
Result<PackedPart> WriteSheetPart(const Workbook& model, std::string_view frame,
                                  const std::vector<int>& xf, int level);

}  // namespace tolva::xlsx
