// WriteXlsx: the one writer of the workbook model, which turns it into an
// xlsx file through libxlsxwriter.
//
// The file has the one sheet "Sheet1", active. The workbook's default font
// is the model's (every style without a family and every unstyled cell use
// it). Each cell is written with its own style, inside merged ranges too;
// the margins are all written (bottom, header and footer 0 unless set),
// and the page setup's orientation, fitting and paper when set.
// Pictures are anchored at their cell: fitted into their (merged) cell when
// "autofit" is set (scaled down, never up, keeping their aspect ratio,
// after the offsets), then scaled by x_scale and y_scale; moved and sized
// with the cells unless their positioning says otherwise; with the
// print_obj, lock_aspect_ratio and locked flags as given. Charts follow,
// each reading its series from the sheet's cells.
//
// The file is made in memory, without temporary files: libxlsxwriter
// writes every part but the sheet's cells and merged ranges, which
// WriteSheetPart (xlsx/sheet_part.h) streams into the sheet part's frame.
#pragma once

#include <string>

#include "base/result.h"
#include "xlsx/workbook.h"

namespace tolva::xlsx {

// The workbook as the bytes of an xlsx file, or the writer's failure.
Result<std::string> WriteXlsx(const Workbook& workbook);

// Sizes on the sheet in pixels, as spreadsheet programs lay them out at 96
// dots per inch (column widths in characters of the default font's digit,
// row heights in points).
int ColumnPixels(double width);
int RowPixels(double height);

}  // namespace tolva::xlsx
