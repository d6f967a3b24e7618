#include "xlsx/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "xlsx/zip_archive.h"

namespace tolva::xlsx {
namespace {

constexpr std::string_view kDrawingPart = "xl/drawings/drawing1.xml";
constexpr std::string_view kSheetPart = "xl/worksheets/sheet1.xml";
// libxlsxwriter counts a sheet's merged ranges in 16 bits: it writes every
// range, but past this many the count it writes beside them wraps.
constexpr size_t kLxwMergeCountLimit = 65535;

// The folder the workbook files of this process are written in: one per
// temporary folder (TMPDIR, else /tmp), made on first use with mode 0700, so
// that no other user can place anything at a file's name, and removed when
// the process ends. Making and removing a folder per workbook would cost
// more than the workbook (some file systems commit their journal for it).
class WorkFolders {
 public:
  static Result<std::string> For(const std::string& tmpdir) { return Instance().Get(tmpdir); }

 private:
  static WorkFolders& Instance() {
    static WorkFolders* folders = [] {
      auto* f = new WorkFolders();  // lives until exit
      std::atexit(RemoveAll);
      return f;
    }();
    return *folders;
  }
  // Empty folders only: a workbook still being written at exit keeps its.
  static void RemoveAll() {
    WorkFolders& f = Instance();
    std::lock_guard lock(f.mu_);
    for (const auto& [_, folder] : f.made_) ::rmdir(folder.c_str());
  }

  Result<std::string> Get(const std::string& tmpdir) {
    std::lock_guard lock(mu_);
    auto it = made_.find(tmpdir);
    struct stat st {};
    if (it != made_.end() && ::stat(it->second.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return it->second;
    }
    std::string folder = tmpdir + "/tolva-xlsx-XXXXXX";
    if (!::mkdtemp(folder.data())) {
      return Error("can not make a temporary file for the workbook: " +
                   std::string(std::strerror(errno)));
    }
    made_[tmpdir] = folder;
    return folder;
  }

  std::mutex mu_;
  std::map<std::string, std::string> made_;
};

// A file of the work folder for libxlsxwriter to write into, removed when
// done. libxlsxwriter creates the file: one made beforehand and truncated
// by it would be flushed to disk when closed (ext4 does so for files
// truncated to nothing and rewritten).
class TempFile {
 public:
  static Result<TempFile> Make() {
    const char* dir = std::getenv("TMPDIR");
    Result<std::string> folder = WorkFolders::For(dir && *dir ? dir : "/tmp");
    if (!folder.ok()) return folder.error();
    static std::atomic<uint64_t> next{0};
    return TempFile(*folder + "/book-" + std::to_string(next.fetch_add(1)) + ".xlsx");
  }
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  Result<std::string> ReadAll() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return Error("can not read the written workbook: " + std::string(std::strerror(errno)));
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return Error("can not read the written workbook: " + std::string(std::strerror(errno)));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Closes (and so writes) the libxlsxwriter workbook exactly once.
class LxwBook {
 public:
  explicit LxwBook(const std::string& path) {
    lxw_workbook_options opts{};  // no constant memory, libxlsxwriter's own temporary files
    wb_ = workbook_new_opt(path.c_str(), &opts);
  }
  ~LxwBook() {
    if (wb_) workbook_close(wb_);
  }
  lxw_workbook* get() const { return wb_; }
  lxw_error Close() {
    lxw_error e = workbook_close(wb_);
    wb_ = nullptr;
    return e;
  }

 private:
  lxw_workbook* wb_ = nullptr;
};

lxw_format* MakeFormat(lxw_workbook* wb, const Style& s, const std::string& default_font) {
  lxw_format* f = workbook_add_format(wb);
  if (!f) return nullptr;
  format_set_font_name(f, s.family.empty() ? default_font.c_str() : s.family.c_str());
  if (s.size > 0) format_set_font_size(f, s.size);
  if (s.bold) format_set_bold(f);
  if (!s.number_format.empty()) format_set_num_format(f, s.number_format.c_str());
  switch (s.horizontal) {
    case HAlign::kGeneral:
      break;
    case HAlign::kLeft:
      format_set_align(f, LXW_ALIGN_LEFT);
      break;
    case HAlign::kCenter:
      format_set_align(f, LXW_ALIGN_CENTER);
      break;
    case HAlign::kRight:
      format_set_align(f, LXW_ALIGN_RIGHT);
      break;
  }
  switch (s.vertical) {
    case VAlign::kBottom:
      break;
    case VAlign::kTop:
      format_set_align(f, LXW_ALIGN_VERTICAL_TOP);
      break;
    case VAlign::kCenter:
      format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
      break;
  }
  if (s.border.top) {
    format_set_top(f, LXW_BORDER_THIN);
    format_set_top_color(f, LXW_COLOR_BLACK);
  }
  if (s.border.left) {
    format_set_left(f, LXW_BORDER_THIN);
    format_set_left_color(f, LXW_COLOR_BLACK);
  }
  if (s.border.right) {
    format_set_right(f, LXW_BORDER_THIN);
    format_set_right_color(f, LXW_COLOR_BLACK);
  }
  if (s.border.bottom) {
    format_set_bottom(f, LXW_BORDER_THIN);
    format_set_bottom_color(f, LXW_COLOR_BLACK);
  }
  return f;
}

// Readers take "_xHHHH_" in a text for the character HHHH (the format
// writes control characters so); a text holding such a sequence itself
// has its "_" written as "_x005F_" to read back unchanged.
bool IsEscapeAt(const std::string& s, size_t i) {
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return false;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
  }
  return true;
}

const std::string& LiteralText(const std::string& text, std::string& scratch) {
  if (text.find("_x") == std::string::npos) return text;
  scratch.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsEscapeAt(text, i)) {
      scratch += "_x005F_";
    } else {
      scratch += text[i];
    }
  }
  return scratch;
}

uint8_t ObjectPosition(Positioning p) {
  switch (p) {
    case Positioning::kMoveOnly:
      return LXW_OBJECT_MOVE_DONT_SIZE;
    case Positioning::kFixed:
      return LXW_OBJECT_DONT_MOVE_DONT_SIZE;
    case Positioning::kNone:
    case Positioning::kMoveAndSize:
      break;
  }
  return LXW_OBJECT_MOVE_AND_SIZE;  // writes no anchoring mode
}

// The scale that fits a picture into the (merged) cell it is anchored at,
// less its offsets: 1 when it fits already.
double FitScale(const Workbook& wb, const Picture& p) {
  CellRange area{p.anchor, p.anchor};
  if (const CellRange* merged = wb.MergeAt(p.anchor)) area = *merged;
  double width = 0, height = 0;
  for (int col = area.first.col; col <= area.last.col; ++col)
    width += ColumnPixels(wb.ColWidth(col));
  for (int row = area.first.row; row <= area.last.row; ++row)
    height += RowPixels(wb.RowHeight(row));
  width = std::max(1.0, width - p.options.x_offset);
  height = std::max(1.0, height - p.options.y_offset);
  double scale = 1;
  if (p.image.NaturalWidth() > width) scale = width / p.image.NaturalWidth();
  if (p.image.NaturalHeight() * scale > height) scale = height / p.image.NaturalHeight();
  return scale;
}

// libxlsxwriter writes every picture locked, printed and keeping its
// aspect ratio; the flags each picture asks for are set in the drawing
// part afterwards. Anchors come in the order the pictures were inserted.
Status SetPictureFlags(std::string& drawing, const std::vector<const PictureOptions*>& placed) {
  size_t at = 0;
  for (const PictureOptions* o : placed) {
    size_t begin = drawing.find("<xdr:twoCellAnchor", at);
    size_t end = begin == std::string::npos ? begin : drawing.find("</xdr:twoCellAnchor>", begin);
    if (end == std::string::npos) return Error("drawing part without the anchor of every picture");
    auto replace = [&](std::string_view from, const std::string& to) {
      size_t pos = drawing.find(from, begin);
      if (pos == std::string::npos || pos > end) return false;
      drawing.replace(pos, from.size(), to);
      end += to.size() - from.size();
      return true;
    };
    if (!replace(R"(<a:picLocks noChangeAspect="1"/>)",
                 o->lock_aspect_ratio ? R"(<a:picLocks noChangeAspect="1"/>)"
                                      : R"(<a:picLocks noChangeAspect="0"/>)") ||
        !replace("<xdr:clientData/>", std::string(R"(<xdr:clientData fLocksWithSheet=")") +
                                          (o->locked ? "1" : "0") + R"(" fPrintsWithSheet=")" +
                                          (o->print_obj ? "1" : "0") + R"("/>)")) {
      return Error("drawing part in an unexpected form");
    }
    at = end;
  }
  return {};
}

// The count of merged ranges the sheet part states, put right.
Status SetMergeCount(std::string& sheet, size_t merges) {
  constexpr std::string_view kOpen = "<mergeCells count=\"";
  size_t at = sheet.find(kOpen);
  size_t end = at == std::string::npos ? at : sheet.find('"', at + kOpen.size());
  if (end == std::string::npos) return Error("sheet part without its merged ranges");
  at += kOpen.size();
  sheet.replace(at, end - at, std::to_string(merges));
  return {};
}

// The file with what libxlsxwriter could not write itself: the pictures'
// flags (when `placed` is not empty) and the count of more merged ranges
// than it can count.
Result<std::string> Finished(const std::string& file,
                             const std::vector<const PictureOptions*>& placed, size_t merges) {
  Result<ZipArchive> zip = ZipArchive::Read(file);
  if (!zip.ok()) return zip.error();
  std::map<std::string, std::string, std::less<>> replacements;
  if (!placed.empty()) {
    Result<std::optional<std::string>> drawing = zip->Extract(kDrawingPart);
    if (!drawing.ok()) return drawing.error();
    if (!*drawing) return Error("workbook without its drawing part");
    Status st = SetPictureFlags(**drawing, placed);
    if (!st.ok()) return st.error();
    replacements.emplace(kDrawingPart, std::move(**drawing));
  }
  if (merges > kLxwMergeCountLimit) {
    Result<std::optional<std::string>> sheet = zip->Extract(kSheetPart);
    if (!sheet.ok()) return sheet.error();
    if (!*sheet) return Error("workbook without its sheet part");
    Status st = SetMergeCount(**sheet, merges);
    if (!st.ok()) return st.error();
    replacements.emplace(kSheetPart, std::move(**sheet));
  }
  return zip->Rewrite(replacements);
}

}  // namespace

int ColumnPixels(double width) {
  constexpr double kDigit = 7, kPadding = 5;
  if (width <= 0) return 0;
  if (width < 1) return static_cast<int>(width * (kDigit + kPadding) + 0.5);
  return static_cast<int>(width * kDigit + 0.5) + static_cast<int>(kPadding);
}

int RowPixels(double height) { return static_cast<int>(4.0 / 3.0 * height); }

Result<std::string> WriteXlsx(const Workbook& model) {
  Result<TempFile> file = TempFile::Make();
  if (!file.ok()) return file.error();
  LxwBook book(file->path());
  lxw_workbook* wb = book.get();
  if (!wb) return Error("can not start the workbook");
  lxw_worksheet* ws = workbook_add_worksheet(wb, model.SheetName().c_str());
  if (!ws) return Error("can not add the sheet");
  worksheet_activate(ws);
  // The first format is the workbook's default (style 0): its font is the
  // default font of every cell.
  format_set_font_name(STAILQ_FIRST(wb->formats), model.DefaultFont().c_str());

  std::vector<lxw_format*> formats{nullptr};
  for (const Style& s : model.Styles()) formats.push_back(MakeFormat(wb, s, model.DefaultFont()));
  auto format = [&](StyleId id) {
    return id > 0 && static_cast<size_t>(id) < formats.size() ? formats[static_cast<size_t>(id)]
                                                              : nullptr;
  };

  // Columns in runs of one width.
  const auto& widths = model.ColWidths();
  for (auto it = widths.begin(); it != widths.end();) {
    auto run = it;
    while (std::next(run) != widths.end() && std::next(run)->first == run->first + 1 &&
           std::next(run)->second == it->second) {
      ++run;
    }
    worksheet_set_column(ws, static_cast<lxw_col_t>(it->first), static_cast<lxw_col_t>(run->first),
                         it->second, nullptr);
    it = std::next(run);
  }
  for (const auto& [row, height] : model.RowHeights()) {
    worksheet_set_row(ws, static_cast<lxw_row_t>(row), height, nullptr);
  }
  // Merges only record their range here (an empty text without a format
  // writes no cell); the cells below are written one by one.
  for (const CellRange& m : model.Merges()) {
    lxw_error e = worksheet_merge_range(
        ws, static_cast<lxw_row_t>(m.first.row), static_cast<lxw_col_t>(m.first.col),
        static_cast<lxw_row_t>(m.last.row), static_cast<lxw_col_t>(m.last.col), "", nullptr);
    if (e != LXW_NO_ERROR) return Error("merge " + m.Name() + ": " + lxw_strerror(e));
  }
  std::string scratch;
  for (const auto& [at, cell] : model.Cells()) {
    auto row = static_cast<lxw_row_t>(at.row);
    auto col = static_cast<lxw_col_t>(at.col);
    lxw_error e = LXW_NO_ERROR;
    if (const std::string* text = cell.text()) {
      e = worksheet_write_string(ws, row, col, LiteralText(*text, scratch).c_str(),
                                 format(cell.style));
    } else if (const double* number = cell.number()) {
      e = worksheet_write_number(ws, row, col, *number, format(cell.style));
    } else {
      e = worksheet_write_blank(ws, row, col, format(cell.style));
    }
    if (e != LXW_NO_ERROR) return Error("cell " + at.Name() + ": " + lxw_strerror(e));
  }
  const PageMargins& m = model.Margins();
  worksheet_set_margins(ws, m.left, m.right, m.top, m.bottom);
  ws->margin_header = m.header;  // no setter without a header text
  ws->margin_footer = m.footer;
  const PageSetup& setup = model.Setup();
  if (setup.landscape) worksheet_set_landscape(ws);
  if (setup.Fits()) {
    worksheet_fit_to_pages(ws, static_cast<uint16_t>(setup.fit_width),
                           static_cast<uint16_t>(setup.fit_height));
  }

  std::vector<const PictureOptions*> placed;
  bool flags_differ = false;
  for (const Picture& p : model.Pictures()) {
    double fit = p.options.autofit ? FitScale(model, p) : 1;
    lxw_image_options o{};
    o.x_offset = p.options.x_offset;
    o.y_offset = p.options.y_offset;
    o.x_scale = fit * p.options.x_scale;
    o.y_scale = fit * p.options.y_scale;
    o.object_position = ObjectPosition(p.options.positioning);
    o.description = const_cast<char*>(p.name.c_str());
    // A picture libxlsxwriter refuses is left out, as an unreadable one is.
    if (worksheet_insert_image_buffer_opt(ws, static_cast<lxw_row_t>(p.anchor.row),
                                          static_cast<lxw_col_t>(p.anchor.col),
                                          reinterpret_cast<const unsigned char*>(p.bytes.data()),
                                          p.bytes.size(), &o) != LXW_NO_ERROR) {
      continue;
    }
    placed.push_back(&p.options);
    flags_differ |= !p.options.lock_aspect_ratio || !p.options.locked || !p.options.print_obj;
  }

  for (const Chart& c : model.Charts()) {
    Status st = InsertChart(wb, ws, model.SheetName(), model.DefaultFont(), c);
    if (!st.ok()) return st.error();
  }

  lxw_error closed = book.Close();
  if (closed != LXW_NO_ERROR)
    return Error(std::string("writing the workbook: ") + lxw_strerror(closed));
  Result<std::string> bytes = file->ReadAll();
  const size_t merges = model.Merges().size();
  if (!bytes.ok()) return bytes;
  if (merges > kLxwMergeCountLimit) {
    // A count that disagrees with the ranges makes a malformed file, so
    // a count that cannot be put right fails the workbook.
    return Finished(*bytes, flags_differ ? placed : std::vector<const PictureOptions*>{}, merges);
  }
  if (!flags_differ) return bytes;
  // Without the flags the file is still whole; it is sent so.
  Result<std::string> flagged = Finished(*bytes, placed, merges);
  return flagged.ok() ? flagged : bytes;
}

}  // namespace tolva::xlsx
