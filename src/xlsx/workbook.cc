#include "xlsx/workbook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace tolva::xlsx {
namespace {

constexpr double kMaxRowHeight = 409;
constexpr double kMaxColWidth = 255;
constexpr double kMaxMargin = 49;
constexpr size_t kMaxPictureBytes = 64u << 20;

// Whether the text is as the format can hold it already (the usual case).
bool IsCellText(std::string_view text) {
  if (text.size() > kMaxCellChars) {
    size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    if (chars > kMaxCellChars) return false;
  }
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x01 && c < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0 || c == 0) return false;
    i += n;
  }
  return true;
}

// Text as the format can hold it: valid UTF-8 without NUL characters, at
// most kMaxCellChars characters.
std::string CellText(std::string_view text) {
  if (IsCellText(text)) return std::string(text);
  std::string out;
  out.reserve(std::min(text.size(), kMaxCellChars * 4));
  size_t chars = 0;
  for (size_t i = 0; i < text.size() && chars < kMaxCellChars;) {
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      n = 1;
    } else if (text[i] != '\0') {
      out.append(text, i, n);
    } else {
      i += n;
      continue;
    }
    i += n;
    ++chars;
  }
  return out;
}

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The whole content of a regular file, refusing anything else (a FIFO
// would block the request, a device never end).
Result<std::string> ReadImageFile(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once, so the type check below is reached. That
  // check uses the descriptor, not the path, and so describes the very file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error("can not open " + path + ": " + std::strerror(errno));
  struct stat st {};
  std::string bytes;
  // Failures are collected here instead of returned, so that the single close below runs on every
  // path. The strerror texts are built before close can change errno.
  Status failed;
  if (::fstat(fd, &st) != 0) {
    failed = Error("can not read " + path + ": " + std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    failed = Error(path + " is not a regular file");
  } else if (static_cast<uint64_t>(st.st_size) > kMaxPictureBytes) {
    failed = Error(path + " is too large for a picture");
  } else {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file before the expected size, as when the file shrinks meanwhile, leaves got short
      // and is reported as a failure below. Bytes appended after fstat are not read.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != bytes.size()) failed = Error("can not read " + path);
  }
  ::close(fd);
  if (!failed.ok()) return failed.error();
  return bytes;
}

bool InRange(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

}  // namespace

// Reads the letters as base 26 with digits 1 to 26 and no zero: "AB" is 1 * 26 + 2 = 28, so index
// 27. Three letters reach at most 18278, so the sum can't overflow; the last column accepted is
// "XFD", index 16383.
std::optional<int> ColumnIndex(std::string_view name) {
  if (name.empty() || name.size() > 3) return std::nullopt;
  int index = 0;
  for (char ch : name) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (ch < 'A' || ch > 'Z') return std::nullopt;
    index = index * 26 + (ch - 'A' + 1);
  }
  if (index > kMaxColumns) return std::nullopt;
  return index - 1;
}

// Inverse of ColumnIndex, building the name from its last letter. For 27, n is 28: (28 - 1) % 26
// gives 'B', then n becomes 1 and gives 'A', so "AB". The n - 1 is needed because the digits run
// from 1 to 26. A negative index gives an empty name.
std::string ColumnName(int index) {
  std::string name;
  for (int n = index + 1; n > 0; n = (n - 1) / 26) {
    name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return name;
}

std::optional<CellRef> CellRef::Parse(std::string_view name) {
  size_t letters = 0;
  while (letters < name.size() && std::isalpha(static_cast<unsigned char>(name[letters])))
    ++letters;
  std::optional<int> col = ColumnIndex(name.substr(0, letters));
  std::string_view digits = name.substr(letters);
  // Seven digits hold any row number of the sheet and keep the sum below within an int. Refusing a
  // leading zero rules out row 0 and spellings such as "A01".
  if (!col || digits.empty() || digits.size() > 7 || digits[0] == '0') return std::nullopt;
  int row = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    row = row * 10 + (ch - '0');
  }
  CellRef ref{*col, row - 1};
  if (!ref.Valid()) return std::nullopt;
  return ref;
}

std::string CellRef::Name() const { return ColumnName(col) + std::to_string(row + 1); }

CellRange CellRange::Of(CellRef a, CellRef b) {
  return {{std::min(a.col, b.col), std::min(a.row, b.row)},
          {std::max(a.col, b.col), std::max(a.row, b.row)}};
}

std::string CellRange::Name() const { return first.Name() + ":" + last.Name(); }

Workbook::Workbook(std::string default_font) : default_font_(std::move(default_font)) {}

Result<StyleId> Workbook::NewStyle(const Style& style) {
  // NaN is refused too: it differs from 0 and fails InRange.
  if (style.size != 0 && !InRange(style.size, 1, kMaxRowHeight)) {
    return Error("font size " + std::to_string(style.size) + " is out of range");
  }
  for (size_t i = 0; i < styles_.size(); ++i) {
    if (styles_[i] == style) return static_cast<StyleId>(i + 1);
  }
  styles_.push_back(style);
  return static_cast<StyleId>(styles_.size());
}

const Style* Workbook::StyleOf(StyleId id) const {
  if (id < 1 || static_cast<size_t>(id) > styles_.size()) return nullptr;
  // Points into styles_, so a later NewStyle that grows the vector can invalidate it.
  return &styles_[static_cast<size_t>(id - 1)];
}

Status Workbook::MergeCell(CellRef a, CellRef b) {
  if (!a.Valid() || !b.Valid()) return Error("merge outside the sheet");
  CellRange range = CellRange::Of(a, b);
  if (range.first == range.last) return {};
  if (const CellRange* m = MergeOver(range)) {
    return Error("merge " + range.Name() + " overlaps " + m->Name());
  }
  // Merges mostly come top to bottom: then this appends.
  const std::pair<int, size_t> entry{range.first.row, merges_.size()};
  merges_by_row_.insert(
      std::upper_bound(merges_by_row_.begin(), merges_by_row_.end(), entry,
                       [](const auto& a, const auto& b) { return a.first < b.first; }),
      entry);
  merge_reach_ = std::max(merge_reach_, range.last.row - range.first.row);
  merges_.push_back(range);
  return {};
}

const CellRange* Workbook::MergeOver(const CellRange& range) const {
  auto from =
      std::lower_bound(merges_by_row_.begin(), merges_by_row_.end(), range.first.row - merge_reach_,
                       [](const std::pair<int, size_t>& e, int row) { return e.first < row; });
  for (auto it = from; it != merges_by_row_.end() && it->first <= range.last.row; ++it) {
    const CellRange& m = merges_[it->second];
    if (m.Overlaps(range)) return &m;
  }
  return nullptr;
}

const CellRange* Workbook::MergeAt(CellRef at) const { return MergeOver(CellRange{at, at}); }

Workbook::Slot* Workbook::FindSlot(CellRef at) {
  if (static_cast<size_t>(at.row) >= rows_.size()) return nullptr;
  std::vector<Slot>& row = rows_[static_cast<size_t>(at.row)];
  auto it = std::lower_bound(row.begin(), row.end(), at.col,
                             [](const Slot& s, int col) { return s.col < col; });
  return it != row.end() && it->col == at.col ? &*it : nullptr;
}

Workbook::Slot& Workbook::SlotFor(CellRef at) {
  if (static_cast<size_t>(at.row) >= rows_.size()) rows_.resize(static_cast<size_t>(at.row) + 1);
  std::vector<Slot>& row = rows_[static_cast<size_t>(at.row)];
  // Rows are mostly as wide as the one above: room for that many cells
  // from the start spares the growing.
  if (row.capacity() == 0 && at.row > 0) row.reserve(rows_[static_cast<size_t>(at.row) - 1].size());
  // Rows are mostly drawn left to right.
  if (row.empty() || row.back().col < at.col) {
    ++cell_count_;
    Slot& s = row.emplace_back();
    s.col = static_cast<uint16_t>(at.col);
    return s;
  }
  auto it = std::lower_bound(row.begin(), row.end(), at.col,
                             [](const Slot& s, int col) { return s.col < col; });
  if (it != row.end() && it->col == at.col) return *it;
  ++cell_count_;
  it = row.emplace(it);
  it->col = static_cast<uint16_t>(at.col);
  return *it;
}

Status Workbook::SetCellStyle(CellRef a, CellRef b, StyleId style) {
  if (!a.Valid() || !b.Valid()) return Error("style range outside the sheet");
  if (style != 0 && !StyleOf(style))
    return Error("style " + std::to_string(style) + " does not exist");
  CellRange range = CellRange::Of(a, b);
  for (int row = range.first.row; row <= range.last.row; ++row) {
    for (int col = range.first.col; col <= range.last.col; ++col) {
      CellRef at{col, row};
      if (style == 0) {
        if (Slot* s = FindSlot(at)) s->style = 0;
      } else {
        SlotFor(at).style = style;
      }
    }
  }
  return {};
}

uint32_t Workbook::KeepText(std::string_view text) {
  if (auto it = text_ids_.find(text); it != text_ids_.end()) return it->second;
  constexpr size_t kBlock = 64 << 10;
  std::string_view kept;
  if (!text.empty()) {
    if (text.size() > block_room_) {
      const size_t size = std::max(kBlock, text.size());
      text_blocks_.push_back(std::make_unique<char[]>(size));
      block_used_ = 0;
      block_room_ = size;
    }
    char* at = text_blocks_.back().get() + block_used_;
    std::copy(text.begin(), text.end(), at);
    block_used_ += text.size();
    block_room_ -= text.size();
    kept = std::string_view(at, text.size());
  }
  const auto id = static_cast<uint32_t>(texts_.size());
  texts_.push_back(kept);
  text_ids_.emplace(kept, id);
  return id;
}

Status Workbook::SetCellStr(CellRef at, std::string_view text) {
  if (!at.Valid()) return Error("cell outside the sheet");
  const bool plain = IsCellText(text);
  std::string fixed = plain ? std::string() : CellText(text);
  std::string_view kept = plain ? text : fixed;
  const uint32_t id = KeepText(kept);
  Slot& s = SlotFor(at);
  s.kind = kText;
  s.text = id;
  return {};
}

Status Workbook::SetCellFloat(CellRef at, double value) {
  if (!at.Valid()) return Error("cell outside the sheet");
  if (!std::isfinite(value)) return Error("the number of " + at.Name() + " is not finite");
  Slot& s = SlotFor(at);
  s.kind = kNumber;
  s.number = value;
  return {};
}

std::optional<Cell> Workbook::CellAt(CellRef at) const {
  if (!at.Valid()) return std::nullopt;
  const Slot* s = const_cast<Workbook*>(this)->FindSlot(at);
  if (!s) return std::nullopt;
  return ViewOf(*s);
}

std::optional<CellRange> Workbook::CellBounds() const {
  std::optional<CellRange> bounds;
  for (size_t row = 0; row < rows_.size(); ++row) {
    if (rows_[row].empty()) continue;
    const int r = static_cast<int>(row);
    const int first = rows_[row].front().col, last = rows_[row].back().col;
    if (!bounds) {
      bounds = CellRange{{first, r}, {last, r}};
    } else {
      bounds->first.col = std::min(bounds->first.col, first);
      bounds->last.col = std::max(bounds->last.col, last);
      bounds->last.row = r;
    }
  }
  return bounds;
}

Status Workbook::SetRowHeight(int row, double points) {
  if (row < 1 || row > kMaxRows)
    return Error("row " + std::to_string(row) + " is outside the sheet");
  if (!InRange(points, 0, kMaxRowHeight)) return Error("row height is out of range");
  // Stored by index from 0, which is also what RowHeight takes, unlike the row number passed here.
  row_heights_[row - 1] = points;
  return {};
}

Status Workbook::SetColWidth(std::string_view first, std::string_view last, double width) {
  std::optional<int> a = ColumnIndex(first), b = ColumnIndex(last);
  if (!a || !b) return Error("not a column name");
  if (!InRange(width, 0, kMaxColWidth)) return Error("column width is out of range");
  for (int col = std::min(*a, *b); col <= std::max(*a, *b); ++col) col_widths_[col] = width;
  return {};
}

double Workbook::RowHeight(int row_index) const {
  auto it = row_heights_.find(row_index);
  return it == row_heights_.end() ? 15.0 : it->second;
}

double Workbook::ColWidth(int col_index) const {
  auto it = col_widths_.find(col_index);
  return it == col_widths_.end() ? 8.43 : it->second;
}

Status Workbook::SetPageMargins(const MarginUpdate& m) {
  for (const std::optional<double>& v : {m.top, m.left, m.right, m.bottom, m.header, m.footer}) {
    // All six values are checked before the first is assigned, so one bad margin leaves the others
    // unchanged as well.
    if (v && !InRange(*v, 0, kMaxMargin)) return Error("page margin is out of range");
  }
  if (m.top) margins_.top = *m.top;
  if (m.left) margins_.left = *m.left;
  if (m.right) margins_.right = *m.right;
  if (m.bottom) margins_.bottom = *m.bottom;
  if (m.header) margins_.header = *m.header;
  if (m.footer) margins_.footer = *m.footer;
  return {};
}

Status Workbook::SetPageSetup(const PageSetup& setup) {
  for (int pages : {setup.fit_width, setup.fit_height}) {
    if (pages < 0 || pages > kMaxFitPages) return Error("page count to fit is out of range");
  }
  if (setup.paper < 0 || setup.paper > kMaxPaper) return Error("paper size is out of range");
  page_setup_ = setup;
  return {};
}

Status Workbook::AddPicture(CellRef at, const std::string& path, std::string_view options) {
  if (!at.Valid()) return Error("picture outside the sheet");
  size_t slash = path.rfind('/');
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  // The dot is searched in the base name only, so one in a folder name is not taken for an
  // extension: "a.png/b" has none and is refused.
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : Lower(std::string_view(name).substr(dot));
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") {
    return Error("picture " + path + " is not a PNG or JPEG file");
  }
  // Options are parsed before the file is opened, so bad ones cost no read of up to 64 MiB.
  Result<PictureOptions> opts = PictureOptions::Parse(options);
  if (!opts.ok()) return opts.error();
  Result<std::string> bytes = ReadImageFile(path);
  if (!bytes.ok()) return bytes.error();
  Result<ImageInfo> info = SniffImage(*bytes);
  if (!info.ok()) return info.error().Wrap("picture " + path);
  pictures_.push_back(Picture{at, std::move(name), std::move(*bytes), *info, *opts});
  return {};
}

Status Workbook::AddPictureData(CellRef at, std::string name, std::string bytes,
                                std::string_view options) {
  if (!at.Valid()) return Error("picture outside the sheet");
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : Lower(std::string_view(name).substr(dot));
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") {
    return Error("picture " + name + " is not a PNG or JPEG file");
  }
  if (bytes.size() > kMaxPictureBytes) return Error("picture " + name + " is over 64 MiB");
  Result<PictureOptions> opts = PictureOptions::Parse(options);
  if (!opts.ok()) return opts.error();
  Result<ImageInfo> info = SniffImage(bytes);
  if (!info.ok()) return info.error().Wrap("picture " + name);
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  pictures_.push_back(Picture{at, std::move(name), std::move(bytes), *info, *opts});
  return {};
}

}  // namespace tolva::xlsx
