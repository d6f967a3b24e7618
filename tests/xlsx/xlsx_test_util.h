// Test helpers for workbooks: images to place (a PNG of any size and
// resolution, a small real JPEG), and the written file read back by an
// independent reader: openpyxl, through tests/xlsx/xlsx_dump.py, which
// prints what the file holds as JSON.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "support/process.h"

namespace tolva::testing {

inline void PutBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xFF));
}

inline std::string PngChunk(const std::string& type, const std::string& data) {
  std::string out;
  PutBe32(out, static_cast<uint32_t>(data.size()));
  std::string body = type + data;
  out += body;
  PutBe32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                           static_cast<uInt>(body.size()))));
  return out;
}

// A grey RGB PNG of w x h pixels; with `dpi` it says its resolution.
inline std::string MakePng(uint32_t w, uint32_t h, uint32_t dpi = 0) {
  std::string ihdr;
  PutBe32(ihdr, w);
  PutBe32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back('\0');
    raw.append(static_cast<size_t>(w) * 3, static_cast<char>(0x80));
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n" + PngChunk("IHDR", ihdr);
  if (dpi) {
    std::string phys;
    uint32_t ppm = static_cast<uint32_t>(dpi / 0.0254 + 0.5);
    PutBe32(phys, ppm);
    PutBe32(phys, ppm);
    phys.push_back('\x01');
    png += PngChunk("pHYs", phys);
  }
  return png + PngChunk("IDAT", packed) + PngChunk("IEND", "");
}

// A real baseline JPEG of 25 x 36 pixels whose header says 3 dots per inch.
inline std::string SmallJpeg() {
  static const char* kHex =
      "ffd8ffe000104a46494600010101000300030000ffdb004300080606070605080707070909080a0c140d0c0b0b0c"
      "1912"
      "130f141d1a1f1e1d1a1c1c20242e2720222c231c1c2837292c30313434341f27393d38323c2e333432ffdb004301"
      "0909"
      "090c0b0c180d0d1832211c2132323232323232323232323232323232323232323232323232323232323232323232"
      "3232"
      "3232323232323232323232323232ffc00011080024001903012200021101031101ffc4001f000001050101010101"
      "0100"
      "000000000000000102030405060708090a0bffc400b5100002010303020403050504040000017d01020300041105"
      "1221"
      "31410613516107227114328191a1082342b1c11552d1f02433627282090a161718191a25262728292a3435363738"
      "393a"
      "434445464748494a535455565758595a636465666768696a737475767778797a838485868788898a929394959697"
      "9899"
      "9aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9"
      "eaf1"
      "f2f3f4f5f6f7f8f9faffc4001f0100030101010101010101010000000000000102030405060708090a0bffc400b5"
      "1100"
      "020102040403040705040400010277000102031104052131061241510761711322328108144291a1b1c109233352"
      "f015"
      "6272d10a162434e125f11718191a262728292a35363738393a434445464748494a535455565758595a6364656667"
      "6869"
      "6a737475767778797a82838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2"
      "c3c4"
      "c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8f9faffda000c03010002110311003f"
      "00f7"
      "d2a77677903d38a751450014514500145145001451450014514500145145007fffd9";
  std::string out;
  for (const char* p = kHex; p[0] && p[1]; p += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return out;
}

// The xlsx file read back by openpyxl (see xlsx_dump.py for the members).
inline rapidjson::Document ReadBack(const std::string& xlsx) {
  TempDir dir;
  std::string path = dir.WriteFile("book.xlsx", xlsx);
  RunResult r = Run({"/usr/bin/python3", TOLVA_SOURCE_DIR "/tests/xlsx/xlsx_dump.py", path});
  rapidjson::Document doc;
  if (r.status != 0) {
    ADD_FAILURE() << "openpyxl could not read the workbook: " << r.err;
    doc.SetObject();
    return doc;
  }
  doc.Parse(r.out.c_str());
  if (doc.HasParseError() || !doc.IsObject()) {
    ADD_FAILURE() << "xlsx_dump.py printed no JSON: " << r.out;
    doc.SetObject();
  }
  return doc;
}

// The read-back cell at `ref`; a null value when the file has none there.
inline const rapidjson::Value& CellOf(const rapidjson::Document& book, const char* ref) {
  static const rapidjson::Value kNone;
  const auto& cells = book["cells"];
  auto it = cells.FindMember(ref);
  return it == cells.MemberEnd() ? kNone : it->value;
}

inline std::string TextOf(const rapidjson::Value& v) {
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  return "";
}

// A read-back sheet prints as the service's PDFs do: landscape, every
// column on one page across, as many pages down as it takes.
inline void ExpectPrintedLandscapeOnePageWide(const rapidjson::Document& book) {
  ASSERT_TRUE(book.HasMember("fitToPage"));
  EXPECT_EQ(TextOf(book["orientation"]), "landscape");
  EXPECT_TRUE(book["fitToPage"].GetBool());
  EXPECT_EQ(book["fitToWidth"].GetInt(), 1);
  EXPECT_EQ(book["fitToHeight"].GetInt(), 0);
}

}  // namespace tolva::testing
