#include "xlsx/zip_archive.h"

#include <zlib.h>

#include <algorithm>

namespace tolva::xlsx {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr size_t kLocalHeader = 30;
constexpr size_t kCentralHeader = 46;
constexpr size_t kEndRecord = 22;
constexpr uint64_t kMaxPart = 256u << 20;
// When this bit is set, the CRC and sizes follow the data in a descriptor instead of standing in
// the local header.
constexpr uint16_t kDataDescriptorFlag = 1 << 3;

// Little-endian: the bytes 50 4B give 0x4B50. The casts to unsigned char keep bytes from 0x80 up
// from being sign-extended. There is no bounds check, so callers make sure that at + 2 lies within
// the view.
uint16_t Le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t Le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(Le16(b, at)) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}
// Overwrites four bytes in place, so the string must already reach at + 4.
void Set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

// The zlib level parts given whole to Rewrite are packed at: quicker than
// the default (6) for a file a little larger.
constexpr int kRepackLevel = 3;

Result<std::string> Inflate(std::string_view in, uint32_t size) {
  std::string out(size, '\0');
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Error("inflate: no memory");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  // The stream must end and fill the declared size exactly. A longer one runs out of room before
  // Z_STREAM_END, a shorter one ends with total_out below size.
  bool whole = rc == Z_STREAM_END && z.total_out == size;
  inflateEnd(&z);
  if (!whole) return Error("damaged deflated part");
  return out;
}

uint32_t Crc(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

PartDeflater::PartDeflater(int level) {
  ok_ = deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  buffer_.reserve(kChunk + 4096);
}

PartDeflater::~PartDeflater() {
  if (ok_) deflateEnd(&z_);
}

void PartDeflater::Pack(int flush) {
  if (!ok_) return;
  out_.crc = static_cast<uint32_t>(crc32(out_.crc, reinterpret_cast<const Bytef*>(buffer_.data()),
                                         static_cast<uInt>(buffer_.size())));
  out_.size += buffer_.size();
  z_.next_in = reinterpret_cast<Bytef*>(buffer_.data());
  z_.avail_in = static_cast<uInt>(buffer_.size());
  for (;;) {
    size_t have = out_.deflated.size();
    size_t room = deflateBound(&z_, z_.avail_in) + 64;
    out_.deflated.resize(have + room);
    z_.next_out = reinterpret_cast<Bytef*>(out_.deflated.data() + have);
    z_.avail_out = static_cast<uInt>(room);
    int rc = deflate(&z_, flush);
    out_.deflated.resize(have + room - z_.avail_out);
    if (rc == Z_STREAM_ERROR) {
      ok_ = false;
      break;
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0) break;
  }
  buffer_.clear();
}

Result<PackedPart> PartDeflater::Finish() {
  Pack(Z_FINISH);
  if (!ok_) return Error("deflate failed");
  if (out_.size > kMaxPart) return Error("workbook part too large");
  return std::move(out_);
}

Result<PackedPart> PartDeflater::PackWhole(std::string_view content, int level) {
  PartDeflater d(level);
  d.buffer().assign(content);
  return d.Finish();
}

Result<ZipArchive> ZipArchive::Read(std::string_view bytes) {
  if (bytes.size() < kEndRecord) return Error("not a zip archive");
  // The end record is last, followed only by its comment.
  size_t end = std::string_view::npos;
  // The end record's comment is at most 0xFFFF bytes long, which limits the search: in a
  // 70,000-byte archive it goes no lower than offset 4,443.
  size_t lowest = bytes.size() > kEndRecord + 0xFFFF ? bytes.size() - kEndRecord - 0xFFFF : 0;
  // Starts one too high because the test decrements after comparing. The first offset tried is
  // size - 22, the last is lowest itself, and the unsigned index never wraps in the body.
  for (size_t at = bytes.size() - kEndRecord + 1; at-- > lowest;) {
    // The comment length must reach exactly to the end of the input, so a signature that merely
    // occurs inside data or a comment is normally passed over.
    if (Le32(bytes, at) == kEndSig && at + kEndRecord + Le16(bytes, at + 20) == bytes.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return Error("not a zip archive");
  uint16_t count = Le16(bytes, end + 10);
  uint32_t cd_size = Le32(bytes, end + 12), cd_offset = Le32(bytes, end + 16);
  // Refuses archives split over disks and the all-ones values that point to ZIP64 fields. The sum
  // is taken in 64 bits so that a large offset plus size cannot wrap past the check.
  if (Le16(bytes, end + 4) != 0 || Le16(bytes, end + 6) != 0 || count != Le16(bytes, end + 8) ||
      count == 0xFFFF || cd_offset == 0xFFFFFFFF ||
      static_cast<uint64_t>(cd_offset) + cd_size > end) {
    return Error("zip archive of an unsupported kind");
  }
  ZipArchive zip(bytes);
  zip.central_start_ = cd_offset;
  zip.central_end_ = cd_offset + cd_size;
  zip.end_record_ = end;
  size_t at = cd_offset;
  for (uint16_t i = 0; i < count; ++i) {
    if (at + kCentralHeader > zip.central_end_ || Le32(bytes, at) != kCentralSig) {
      return Error("damaged zip directory");
    }
    size_t nlen = Le16(bytes, at + 28), xlen = Le16(bytes, at + 30), clen = Le16(bytes, at + 32);
    size_t record = kCentralHeader + nlen + xlen + clen;
    if (at + record > zip.central_end_) return Error("damaged zip directory");
    Entry e{std::string(bytes.substr(at + kCentralHeader, nlen)),
            at,
            record,
            Le32(bytes, at + 42),
            Le16(bytes, at + 8),
            Le16(bytes, at + 10),
            Le32(bytes, at + 16),
            Le32(bytes, at + 20),
            Le32(bytes, at + 24)};
    // All-ones marks a value kept in a ZIP64 extra field. The fixed local header must also end
    // before the directory, so later reads of its fields stay in bounds.
    if (e.compressed == 0xFFFFFFFF || e.size == 0xFFFFFFFF || e.local == 0xFFFFFFFF ||
        e.local + kLocalHeader > cd_offset || Le32(bytes, e.local) != kLocalSig) {
      return Error("damaged zip entry " + e.name);
    }
    zip.entries_.push_back(std::move(e));
    at += record;
  }
  return zip;
}

std::vector<std::string> ZipArchive::Names() const {
  std::vector<std::string> names;
  for (const Entry& e : entries_) names.push_back(e.name);
  return names;
}

const ZipArchive::Entry* ZipArchive::Find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

Result<std::pair<size_t, size_t>> ZipArchive::LocalSpan(const Entry& e) const {
  // The record ends at the nearest higher local offset, or at the directory for the last one. With
  // records at 0, 500 and 900 and the directory at 1500, the one at 500 ends at 900. All entries
  // are scanned because directory order need not be file order.
  size_t next = central_start_;
  for (const Entry& o : entries_) {
    if (o.local > e.local) next = std::min(next, o.local);
  }
  // The name and extra lengths come from the local header, as its extra field may differ in length
  // from the directory's.
  size_t data = e.local + kLocalHeader + Le16(bytes_, e.local + 26) + Le16(bytes_, e.local + 28);
  if (data + e.compressed > next) return Error("damaged zip entry " + e.name);
  return std::pair{data, next};
}

Result<std::optional<std::string>> ZipArchive::Extract(std::string_view name) const {
  const Entry* e = Find(name);
  if (!e) return std::optional<std::string>();
  if (e->size > kMaxPart) return Error("zip entry " + e->name + " is too large");
  Result<std::pair<size_t, size_t>> span = LocalSpan(*e);
  if (!span.ok()) return span.error();
  std::string_view raw = bytes_.substr(span->first, e->compressed);
  // Starts as the error, so a method other than stored (0) or deflated (8) falls through to it.
  Result<std::string> content =
      Error("zip entry " + e->name + " is compressed in an unsupported way");
  if (e->method == 0) {
    content = std::string(raw);
  } else if (e->method == 8) {
    content = Inflate(raw, e->size);
  }
  if (!content.ok()) return content.error();
  // The size test matters for stored parts, since Inflate has already enforced it; the CRC covers
  // both kinds.
  if (content->size() != e->size || Crc(*content) != e->crc)
    return Error("damaged zip entry " + e->name);
  return std::optional<std::string>(std::move(*content));
}

Result<std::string> ZipArchive::Rewrite(
    const std::map<std::string, std::string, std::less<>>& replacements) const {
  std::map<std::string, PackedPart, std::less<>> packed;
  for (const auto& [name, content] : replacements) {
    Result<PackedPart> p = PartDeflater::PackWhole(content, kRepackLevel);
    if (!p.ok()) return p.error();
    packed.emplace(name, std::move(*p));
  }
  return Rewrite(packed);
}

Result<std::string> ZipArchive::Rewrite(
    const std::map<std::string, PackedPart, std::less<>>& replacements) const {
  for (const auto& [name, _] : replacements) {
    if (!Find(name)) return Error("no zip entry " + name);
  }
  std::string out, central;
  size_t room = bytes_.size() + 1024;
  for (const auto& [_, part] : replacements) room += part.deflated.size();
  out.reserve(room);
  for (const Entry& e : entries_) {
    Result<std::pair<size_t, size_t>> span = LocalSpan(e);
    if (!span.ok()) return span.error();
    size_t offset = out.size();
    std::string record(bytes_.substr(e.central, e.central_size));
    auto it = replacements.find(e.name);
    if (it == replacements.end()) {
      out.append(bytes_.substr(e.local, span->second - e.local));
    } else {
      const PackedPart& part = it->second;
      const std::string* packed = &part.deflated;
      uint32_t crc = part.crc;
      const auto size = static_cast<uint32_t>(part.size);
      uint16_t flags = static_cast<uint16_t>(e.flags & ~kDataDescriptorFlag);
      Put32(out, kLocalSig);
      Put16(out, Le16(bytes_, e.local + 4));  // version needed
      Put16(out, flags);
      Put16(out, 8);
      Put16(out, Le16(bytes_, e.local + 10));  // time
      Put16(out, Le16(bytes_, e.local + 12));  // date
      Put32(out, crc);
      Put32(out, static_cast<uint32_t>(packed->size()));
      Put32(out, size);
      Put16(out, static_cast<uint16_t>(e.name.size()));
      Put16(out, 0);
      out += e.name;
      out += *packed;
      // The directory record keeps its name and comment, without extras.
      std::string fresh = record.substr(0, kCentralHeader);
      fresh[8] = static_cast<char>(flags & 0xFF);
      fresh[9] = static_cast<char>(flags >> 8);
      fresh[10] = 8;
      fresh[11] = 0;
      Set32(fresh, 16, crc);
      Set32(fresh, 20, static_cast<uint32_t>(packed->size()));
      Set32(fresh, 24, size);
      size_t nlen = Le16(record, 28), xlen = Le16(record, 30), clen = Le16(record, 32);
      fresh[30] = fresh[31] = 0;
      fresh += record.substr(kCentralHeader, nlen);
      fresh += record.substr(kCentralHeader + nlen + xlen, clen);
      record = std::move(fresh);
    }
    if (out.size() > 0xFFFFFFFEu) return Error("zip archive too large");
    Set32(record, 42, static_cast<uint32_t>(offset));
    central += record;
  }
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  // The end record, with the original comment.
  std::string tail(bytes_.substr(end_record_));
  Set32(tail, 12, static_cast<uint32_t>(central.size()));
  Set32(tail, 16, cd_offset);
  out += tail;
  return out;
}

}  // namespace tolva::xlsx
