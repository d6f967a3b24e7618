/*
 * Reads picture options from a JSON object into a PictureOptions that starts with its defaults.
 * Parse walks the members, matches their names without regard to case and hands the value to a
 * reader that checks type and range before storing it. The first bad value ends the parse with an
 * error naming the option, so no partly filled result is returned.
 */
#include "xlsx/picture_options.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cmath>
#include <string>

#include "base/text.h"

namespace tolva::xlsx {
namespace {

constexpr double kMaxScale = 1000;
constexpr int64_t kMaxOffset = 100000;

using Member = rapidjson::Value::ConstMemberIterator;

std::string Name(const Member& m) {
  // Uses the stored length because a JSON name may contain a NUL character.
  return std::string(m->name.GetString(), m->name.GetStringLength());
}

Status ReadScale(const Member& m, double& out) {
  if (!m->value.IsNumber()) return Error("picture option " + Name(m) + " is not a number");
  double v = m->value.GetDouble();
  if (!std::isfinite(v) || v > kMaxScale)
    return Error("picture option " + Name(m) + " is out of range");
  // Zero and negative scales become 1 instead of failing: -2 gives 1, while 1001 was refused
  // above.
  out = v > 0 ? v : 1;
  return {};
}

Status ReadOffset(const Member& m, int32_t& out) {
  // A number written with a decimal point, such as 5.0, is parsed as a double and refused.
  if (!m->value.IsInt64()) return Error("picture option " + Name(m) + " is not an integer");
  int64_t v = m->value.GetInt64();
  if (v < -kMaxOffset || v > kMaxOffset)
    return Error("picture option " + Name(m) + " is out of range");
  // The range check keeps v well inside int32_t, so the cast loses nothing.
  out = static_cast<int32_t>(v);
  return {};
}

Status ReadFlag(const Member& m, bool& out) {
  if (!m->value.IsBool()) return Error("picture option " + Name(m) + " is not true or false");
  out = m->value.GetBool();
  return {};
}

Positioning PositioningOf(std::string_view mode) {
  if (EqualFold(mode, "oncell") || EqualFold(mode, "twoCell")) return Positioning::kMoveAndSize;
  if (EqualFold(mode, "oneCell")) return Positioning::kMoveOnly;
  if (EqualFold(mode, "absolute")) return Positioning::kFixed;
  // An unknown mode is not an error, unlike a value of the wrong type.
  return Positioning::kNone;
}

}  // namespace

Result<PictureOptions> PictureOptions::Parse(std::string_view text) {
  PictureOptions o;
  if (text.empty()) return o;
  rapidjson::Document doc;
  // The length is passed because a string_view need not end in NUL.
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) {
    return Error(std::string("picture options are not JSON: ") +
                 rapidjson::GetParseError_En(doc.GetParseError()));
  }
  if (!doc.IsObject()) return Error("picture options are not a JSON object");
  // Duplicate names are visited in order, so the last one that is not null wins.
  for (Member m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
    if (m->value.IsNull()) continue;  // leaves the default
    std::string_view key(m->name.GetString(), m->name.GetStringLength());
    Status st;
    if (EqualFold(key, "x_scale")) {
      st = ReadScale(m, o.x_scale);
    } else if (EqualFold(key, "y_scale")) {
      st = ReadScale(m, o.y_scale);
    } else if (EqualFold(key, "x_offset")) {
      st = ReadOffset(m, o.x_offset);
    } else if (EqualFold(key, "y_offset")) {
      st = ReadOffset(m, o.y_offset);
    } else if (EqualFold(key, "autofit")) {
      st = ReadFlag(m, o.autofit);
    } else if (EqualFold(key, "print_obj")) {
      st = ReadFlag(m, o.print_obj);
    } else if (EqualFold(key, "lock_aspect_ratio")) {
      st = ReadFlag(m, o.lock_aspect_ratio);
    } else if (EqualFold(key, "locked")) {
      st = ReadFlag(m, o.locked);
    } else if (EqualFold(key, "positioning")) {
      if (!m->value.IsString()) return Error("picture option " + Name(m) + " is not a text");
      o.positioning = PositioningOf({m->value.GetString(), m->value.GetStringLength()});
    } else if (EqualFold(key, "hyperlink") || EqualFold(key, "hyperlink_type")) {
      // The type is checked, but the value is not stored.
      if (!m->value.IsString()) return Error("picture option " + Name(m) + " is not a text");
    }
    // An unknown name matches no branch, leaves st a success and is ignored.
    if (!st.ok()) return st.error();
  }
  return o;
}

}  // namespace tolva::xlsx
