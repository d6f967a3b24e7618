#include "xlsx/sheet_part.h"

#include <charconv>
#include <string>

namespace tolva::xlsx {
namespace {

constexpr double kDefaultRowHeight = 15;

void AppendInt(std::string& out, long long v) {
  char buf[24];
  auto [end, _] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Numbers and measures as libxlsxwriter writes them: 16 significant
// digits, so that a sum such as 0.1 + 0.2 shows as 0.3.
void AppendNumber(std::string& out, double v) {
  char buf[32];
  auto [end, _] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 16);
  out.append(buf, end);
}

void AppendCellName(std::string& out, CellRef at) {
  char letters[4];
  int n = 0;
  for (int c = at.col + 1; c > 0; c = (c - 1) / 26)
    letters[n++] = static_cast<char>('A' + (c - 1) % 26);
  while (n > 0) out.push_back(letters[--n]);
  AppendInt(out, at.row + 1);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Readers take "_xHHHH_" in a text for the character HHHH; a text holding
// such a sequence itself has its "_" written as "_x005F_".
bool IsEscapeAt(std::string_view s, size_t i) {
  if (i + 7 > s.size() || s[i + 1] != 'x' || s[i + 6] != '_') return false;
  return IsHex(s[i + 2]) && IsHex(s[i + 3]) && IsHex(s[i + 4]) && IsHex(s[i + 5]);
}

// Text content: the XML specials escaped, control characters other than
// tab and line feed (which XML cannot hold) as _xHHHH_, and a literal
// _xHHHH_ kept literal.
void AppendText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '&' && c != '<' && c != '>' && c != '_') continue;
    if (c == '\t' || c == '\n') continue;
    if (c == '_' && !IsEscapeAt(text, i)) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '_':
        out += "_x005F_";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += "_x00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        out.push_back('_');
    }
  }
  out.append(text.substr(plain));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The row's own attributes, as libxlsxwriter gives a row of that height: a
// height of 0 hides the row at the default height.
void AppendRowAttributes(std::string& out, const double* height) {
  if (!height) return;
  if (*height == 0) {
    out += " hidden=\"1\"";
  } else if (*height != kDefaultRowHeight) {
    out += " ht=\"";
    AppendNumber(out, *height);
    out += "\" customHeight=\"1\"";
  }
}

// The shared strings part: the model's texts, each once, numbered by
// their ids.
Result<PackedPart> WriteStrings(const Workbook& model, size_t count, int level) {
  PartDeflater deflater(level);
  std::string& out = deflater.buffer();
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"";
  AppendInt(out, static_cast<long long>(count));
  out += "\" uniqueCount=\"";
  AppendInt(out, static_cast<long long>(model.Texts().size()));
  out += "\">";
  std::string scratch;
  for (std::string_view text : model.Texts()) {
    scratch.clear();
    AppendText(scratch, text);
    const bool keep_spaces =
        !scratch.empty() && (IsSpace(scratch.front()) || IsSpace(scratch.back()));
    out += keep_spaces ? "<si><t xml:space=\"preserve\">" : "<si><t>";
    out += scratch;
    out += "</t></si>";
    deflater.MaybeFlush();
  }
  out += "</sst>";
  return deflater.Finish();
}

void AppendCell(std::string& out, CellRef at, const Cell& cell, const std::vector<int>& xf,
                size_t& texts) {
  const int style =
      cell.style > 0 && static_cast<size_t>(cell.style) < xf.size() ? xf[cell.style] : 0;
  const std::string_view* text = cell.text();
  const double* number = cell.number();
  if (text && text->empty()) text = nullptr;  // an empty text is a blank cell
  if (!text && !number && style == 0) return;
  out += "<c r=\"";
  AppendCellName(out, at);
  out.push_back('"');
  if (style) {
    out += " s=\"";
    AppendInt(out, style);
    out.push_back('"');
  }
  if (number) {
    out += "><v>";
    AppendNumber(out, *number);
    out += "</v></c>";
  } else if (text) {
    out += " t=\"s\"><v>";
    AppendInt(out, cell.text_id);
    ++texts;
    out += "</v></c>";
  } else {
    out += "/>";
  }
}

// The range the sheet's cells and sized rows cover ("A1" for none).
std::string Dimension(const Workbook& model) {
  std::optional<CellRange> range = model.CellBounds();
  const auto& heights = model.RowHeights();
  if (!heights.empty()) {
    if (!range) range = CellRange{{0, heights.begin()->first}, {0, heights.begin()->first}};
    range->first.row = std::min(range->first.row, heights.begin()->first);
    range->last.row = std::max(range->last.row, heights.rbegin()->first);
  }
  if (!range) return "A1";
  return range->first == range->last ? range->first.Name() : range->Name();
}

// Where the frame's parts to replace lie.
struct FrameSpans {
  size_t dimension_begin = 0, dimension_end = 0;  // the value of <dimension ref="...">
  size_t data_begin = 0, data_end = 0;            // the whole sheetData element
};

Result<FrameSpans> FindSpans(std::string_view frame) {
  FrameSpans s;
  constexpr std::string_view kDimension = "<dimension ref=\"";
  s.dimension_begin = frame.find(kDimension);
  if (s.dimension_begin == std::string_view::npos) return Error("sheet part without its dimension");
  s.dimension_begin += kDimension.size();
  s.dimension_end = frame.find('"', s.dimension_begin);
  s.data_begin = frame.find("<sheetData", s.dimension_end);
  if (s.dimension_end == std::string_view::npos || s.data_begin == std::string_view::npos) {
    return Error("sheet part without its cells");
  }
  if (frame.substr(s.data_begin).starts_with("<sheetData/>")) {
    s.data_end = s.data_begin + std::string_view("<sheetData/>").size();
  } else {
    constexpr std::string_view kClose = "</sheetData>";
    s.data_end = frame.find(kClose, s.data_begin);
    if (s.data_end == std::string_view::npos) return Error("sheet part without its cells");
    s.data_end += kClose.size();
  }
  if (frame.find("<mergeCells", s.data_end) != std::string_view::npos) {
    return Error("sheet part frame with merged ranges of its own");
  }
  return s;
}

}  // namespace

Result<SheetParts> WriteSheetPart(const Workbook& model, std::string_view frame,
                                  const std::vector<int>& xf, int level) {
  Result<FrameSpans> spans = FindSpans(frame);
  if (!spans.ok()) return spans.error();
  PartDeflater deflater(level);
  std::string& out = deflater.buffer();
  out.append(frame.substr(0, spans->dimension_begin));
  out += Dimension(model);
  out.append(frame.substr(spans->dimension_end, spans->data_begin - spans->dimension_end));

  // Rows in order: those with cells, and those that only have a height.
  out += "<sheetData>";
  const Workbook::CellList cells = model.Cells();
  size_t texts = 0;  // cells with a text
  const auto& heights = model.RowHeights();
  auto cell = cells.begin();
  auto height = heights.begin();
  while (cell != cells.end() || height != heights.end()) {
    const int cell_row = cell == cells.end() ? kMaxRows : (*cell).first.row;
    const int row = height == heights.end() ? cell_row : std::min(cell_row, height->first);
    const double* h = nullptr;
    if (height != heights.end() && height->first == row) h = &(height++)->second;
    out += "<row r=\"";
    AppendInt(out, row + 1);
    out.push_back('"');
    AppendRowAttributes(out, h);
    const size_t open_end = out.size();
    out.push_back('>');
    for (; cell != cells.end(); ++cell) {
      const auto [at, value] = *cell;
      if (at.row != row) break;
      AppendCell(out, at, value, xf, texts);
    }
    if (out.size() == open_end + 1) {
      out.back() = '/';  // a row without cells is an empty element
      out.push_back('>');
    } else {
      out += "</row>";
    }
    deflater.MaybeFlush();
  }
  out += "</sheetData>";

  if (!model.Merges().empty()) {
    out += "<mergeCells count=\"";
    AppendInt(out, static_cast<long long>(model.Merges().size()));
    out += "\">";
    for (const CellRange& m : model.Merges()) {
      out += "<mergeCell ref=\"";
      AppendCellName(out, m.first);
      out.push_back(':');
      AppendCellName(out, m.last);
      out += "\"/>";
      deflater.MaybeFlush();
    }
    out += "</mergeCells>";
  }
  out.append(frame.substr(spans->data_end));
  SheetParts parts;
  Result<PackedPart> sheet = deflater.Finish();
  if (!sheet.ok()) return sheet.error();
  parts.sheet = std::move(*sheet);
  if (texts > 0) {
    Result<PackedPart> packed = WriteStrings(model, texts, level);
    if (!packed.ok()) return packed.error();
    parts.strings = std::move(*packed);
  }
  return parts;
}

}  // namespace tolva::xlsx
