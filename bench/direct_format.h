// The references that write a workbook with libxlsxwriter directly need
// the formats of the model's styles: one made the plain way, as a
// hand-written program would.
#pragma once

#include <xlsxwriter.h>

#include "xlsx/workbook.h"

namespace tolva::bench {

inline lxw_format* DirectFormat(lxw_workbook* wb, const xlsx::Style& s) {
  lxw_format* f = workbook_add_format(wb);
  format_set_font_name(f, "宋体");
  if (s.size > 0) format_set_font_size(f, s.size);
  if (s.bold) format_set_bold(f);
  if (s.horizontal == xlsx::HAlign::kCenter) format_set_align(f, LXW_ALIGN_CENTER);
  if (s.horizontal == xlsx::HAlign::kLeft) format_set_align(f, LXW_ALIGN_LEFT);
  if (s.horizontal == xlsx::HAlign::kRight) format_set_align(f, LXW_ALIGN_RIGHT);
  if (s.vertical == xlsx::VAlign::kCenter) format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  if (s.border.Any()) {
    format_set_border(f, LXW_BORDER_THIN);
    format_set_border_color(f, LXW_COLOR_BLACK);
  }
  return f;
}

}  // namespace tolva::bench
