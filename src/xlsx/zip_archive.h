// ZipArchive: the parts of a zip archive held in memory (an xlsx file is
// one), read and written back with some parts replaced. The writer uses it
// to put its own sheet part and the finished drawing part in the file
// libxlsxwriter wrote, the conversion peer to turn a workbook's pages to
// landscape. PartDeflater packs a part as it is written, so that a large
// part never exists whole unpacked.
//
// Single-disk archives without ZIP64 only; parts stored or deflated.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolva::xlsx {

// A part's content deflated (raw deflate, as zip stores it), with the
// checksum and the length of the content itself.
struct PackedPart {
  std::string deflated;
  uint32_t crc = 0;
  uint64_t size = 0;
};

// Deflates a part written piece by piece. Pieces gather in a buffer that is
// packed whenever it fills, so memory holds the packed part and one buffer.
class PartDeflater {
 public:
  // `level` is zlib's (1 fastest to 9 smallest).
  explicit PartDeflater(int level);
  ~PartDeflater();
  PartDeflater(const PartDeflater&) = delete;
  PartDeflater& operator=(const PartDeflater&) = delete;

  // The buffer to append to; Flush packs it once it has grown enough (the
  // caller appends, then calls MaybeFlush).
  std::string& buffer() { return buffer_; }
  void MaybeFlush() {
    if (buffer_.size() >= kChunk) Pack(Z_NO_FLUSH);
  }
  // The packed part; the deflater is done after it.
  Result<PackedPart> Finish();

  static Result<PackedPart> PackWhole(std::string_view content, int level);

 private:
  static constexpr size_t kChunk = 128 << 10;
  void Pack(int flush);

  z_stream z_{};
  bool ok_ = false;
  std::string buffer_;
  PackedPart out_;
};

class ZipArchive {
 public:
  // The archive in `bytes`, which must outlive it. Fails for anything that
  // is not a readable zip archive of the kind above.
  static Result<ZipArchive> Read(std::string_view bytes);

  // The part names, in the order of the archive's directory.
  std::vector<std::string> Names() const;
  // A part's content; nothing when there is no such part. Fails for a part
  // that is damaged, compressed another way, or over 256 MiB.
  Result<std::optional<std::string>> Extract(std::string_view name) const;
  // The archive with the content of the named parts replaced (deflated);
  // every other part is copied as it is. Names that are not parts of the
  // archive fail.
  Result<std::string> Rewrite(
      const std::map<std::string, std::string, std::less<>>& replacements) const;
  // The same with parts packed beforehand.
  Result<std::string> Rewrite(
      const std::map<std::string, PackedPart, std::less<>>& replacements) const;

 private:
  struct Entry {
    std::string name;
    size_t central;       // offset of its central directory record
    size_t central_size;  // that record's length
    size_t local;         // offset of its local header
    uint16_t flags;
    uint16_t method;
    uint32_t crc;
    uint32_t compressed;
    uint32_t size;
  };
  explicit ZipArchive(std::string_view bytes) : bytes_(bytes) {}
  const Entry* Find(std::string_view name) const;
  // The span of an entry's local record: header, data and any data
  // descriptor, up to the next record.
  Result<std::pair<size_t, size_t>> LocalSpan(const Entry& e) const;

  std::string_view bytes_;
  std::vector<Entry> entries_;
  size_t central_start_ = 0;
  size_t central_end_ = 0;
  size_t end_record_ = 0;
};

}  // namespace tolva::xlsx
