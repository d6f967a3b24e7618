#include "codec/json_reader.h"

#include <rapidjson/error/en.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "base/text.h"

namespace tolva::codec {
namespace {

using rapidjson::SizeType;

// The open objects and arrays, innermost last, with the number of members
// or elements read so far. The first levels live inline; deeper input
// spills onto the heap.
class LevelStack {
 public:
  struct Level {
    bool object;
    SizeType count;
  };

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Level& top() { return size_ <= kInline ? inline_[size_ - 1] : spill_[size_ - 1 - kInline]; }
  void push(bool object) {
    if (size_ < kInline) {
      inline_[size_] = {object, 0};
    } else {
      spill_.push_back({object, 0});
    }
    ++size_;
  }
  void pop() {
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }

 private:
  static constexpr size_t kInline = 32;
  Level inline_[kInline];
  std::vector<Level> spill_;
  size_t size_ = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// True when a number literal whose double conversion is out of range lies
// below the smallest subnormal (and so reads as zero) rather than above the
// largest double. `lit` is a valid JSON number.
bool Underflows(std::string_view lit) {
  size_t i = lit[0] == '-' ? 1 : 0;
  // The decimal exponent of the first nonzero digit: its place relative to
  // the decimal point, plus the literal's exponent.
  int64_t digits = 0, before_point = -1, first_nonzero = -1;
  for (; i < lit.size() && lit[i] != 'e' && lit[i] != 'E'; ++i) {
    if (lit[i] == '.') {
      before_point = digits;
      continue;
    }
    if (first_nonzero < 0 && lit[i] != '0') first_nonzero = digits;
    ++digits;
  }
  if (first_nonzero < 0) return true;  // all zeros
  if (before_point < 0) before_point = digits;
  int64_t exponent = 0;
  if (i < lit.size()) {
    ++i;
    bool negative = false;
    if (lit[i] == '+' || lit[i] == '-') negative = lit[i++] == '-';
    // Saturates: past a billion the exponent decides alone.
    for (; i < lit.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (lit[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return before_point - 1 - first_nonzero + exponent < 0;
}

// One run of the reader over a text, filling a document through its
// handler interface (StartObject, Key, ..., EndArray).
template <class Doc>
class TextReader {
 public:
  TextReader(std::string_view text, Doc& doc, const JsonReadOptions& options)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        doc_(doc),
        options_(options) {}

  JsonReadResult Run() {
    Walk();
    return result_;
  }

 private:
  // Reads the whole text; false when it is refused (result_ tells why).
  bool Walk() {
    // Lengths and counts in the document are 32 bits wide.
    if (static_cast<size_t>(end_ - begin_) >= std::numeric_limits<SizeType>::max()) {
      return FailAt(JsonReadResult::kTooLong, begin_);
    }
    SkipSpace();
    if (p_ == end_) return Fail(rapidjson::kParseErrorDocumentEmpty);
    for (;;) {
      // A value starts here.
      SkipSpace();
      if (p_ == end_) return Fail(rapidjson::kParseErrorValueInvalid);
      switch (*p_) {
        case '{':
          if (!Open(true)) return false;
          SkipSpace();
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            levels_.pop();
            doc_.EndObject(0);
            break;
          }
          if (!MemberName()) return false;
          continue;
        case '[':
          if (!Open(false)) return false;
          SkipSpace();
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            levels_.pop();
            doc_.EndArray(0);
            break;
          }
          continue;
        case '"':
          if (!String(false)) return false;
          break;
        case 't':
          if (!Literal("true")) return false;
          doc_.Bool(true);
          break;
        case 'f':
          if (!Literal("false")) return false;
          doc_.Bool(false);
          break;
        case 'n':
          if (!Literal("null")) return false;
          doc_.Null();
          break;
        default:
          if (!Number()) return false;
          break;
      }
      // A value ended: close the containers it completes, then find where
      // the next value starts.
      for (;;) {
        if (levels_.empty()) {
          SkipSpace();
          if (p_ != end_) return Fail(rapidjson::kParseErrorDocumentRootNotSingular);
          return true;
        }
        LevelStack::Level& level = levels_.top();
        ++level.count;
        SkipSpace();
        const char c = p_ < end_ ? *p_ : '\0';
        if (level.object) {
          if (c == ',') {
            ++p_;
            SkipSpace();
            if (!MemberName()) return false;
            break;
          }
          if (c != '}') return Fail(rapidjson::kParseErrorObjectMissCommaOrCurlyBracket);
          ++p_;
          doc_.EndObject(level.count);
        } else {
          if (c == ',') {
            ++p_;
            break;
          }
          if (c != ']') return Fail(rapidjson::kParseErrorArrayMissCommaOrSquareBracket);
          ++p_;
          doc_.EndArray(level.count);
        }
        levels_.pop();
      }
    }
  }

  bool Fail(rapidjson::ParseErrorCode code) { return FailAt(code, p_); }
  bool FailAt(rapidjson::ParseErrorCode code, const char* at) {
    result_ = JsonReadResult(code, static_cast<size_t>(at - begin_));
    return false;
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Open(bool object) {
    if (options_.max_depth > 0 && levels_.size() >= static_cast<size_t>(options_.max_depth)) {
      return Fail(JsonReadResult::kTooDeep);
    }
    ++p_;
    levels_.push(object);
    if (object) {
      doc_.StartObject();
    } else {
      doc_.StartArray();
    }
    return true;
  }

  // A member's name and its colon, at the current place.
  bool MemberName() {
    if (p_ == end_ || *p_ != '"') return Fail(rapidjson::kParseErrorObjectMissName);
    if (!String(true)) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return Fail(rapidjson::kParseErrorObjectMissColon);
    ++p_;
    return true;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return Fail(rapidjson::kParseErrorValueInvalid);
    }
    p_ += word.size();
    return true;
  }

  void Emit(bool key, const char* s, size_t n) {
    if (key) {
      doc_.Key(s, static_cast<SizeType>(n), true);
    } else {
      doc_.String(s, static_cast<SizeType>(n), true);
    }
  }

  // The end of the run of bytes from `p` that a string holds as they are.
  const char* PlainRun(const char* p) const {
    while (p < end_) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20 || (c >= 0x80 && options_.validate_utf8)) break;
      ++p;
    }
    return p;
  }

  // A string at the opening quote. Text without escapes goes to the
  // document straight from the input; escapes are decoded into scratch_.
  bool String(bool key) {
    const char* start = ++p_;
    p_ = PlainRun(p_);
    if (p_ < end_ && *p_ == '"') {
      Emit(key, start, static_cast<size_t>(p_ - start));
      ++p_;
      return true;
    }
    scratch_.assign(start, p_);
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        Emit(key, scratch_.data(), scratch_.size());
        return true;
      }
      if (c == '\\') {
        if (!Escape()) return false;
      } else if (c == 0) {
        return Fail(rapidjson::kParseErrorStringMissQuotationMark);
      } else if (c < 0x20) {
        return Fail(rapidjson::kParseErrorStringEscapeInvalid);
      } else {  // a non-ASCII byte, to validate
        const size_t at = static_cast<size_t>(p_ - begin_);
        const size_t n = Utf8SequenceLength(std::string_view(begin_, end_ - begin_), at);
        if (n == 0) return Fail(rapidjson::kParseErrorStringInvalidEncoding);
        scratch_.append(p_, n);
        p_ += n;
      }
      const char* run = p_;
      p_ = PlainRun(p_);
      scratch_.append(run, p_);
    }
    return Fail(rapidjson::kParseErrorStringMissQuotationMark);
  }

  // Four hex digits at `at`, or -1.
  int Hex4(const char* at) const {
    if (end_ - at < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(at[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // One escape at its backslash, appended to scratch_ decoded.
  bool Escape() {
    const char* at = p_;
    if (end_ - p_ < 2) return Fail(rapidjson::kParseErrorStringMissQuotationMark);
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"':
        scratch_ += '"';
        return true;
      case '\\':
        scratch_ += '\\';
        return true;
      case '/':
        scratch_ += '/';
        return true;
      case 'b':
        scratch_ += '\b';
        return true;
      case 'f':
        scratch_ += '\f';
        return true;
      case 'n':
        scratch_ += '\n';
        return true;
      case 'r':
        scratch_ += '\r';
        return true;
      case 't':
        scratch_ += '\t';
        return true;
      case 'u':
        break;
      default:
        return FailAt(rapidjson::kParseErrorStringEscapeInvalid, at);
    }
    const int unit = Hex4(p_);
    if (unit < 0) return FailAt(rapidjson::kParseErrorStringUnicodeEscapeInvalidHex, at);
    p_ += 4;
    uint32_t cp = static_cast<uint32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Half of a surrogate pair: whole only when a high half is followed
      // straight away by an escaped low half. Anything else reads as
      // U+FFFD, and what follows is read on its own.
      const int low = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' ? Hex4(p_ + 2) : -1;
      if (cp <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        p_ += 6;
      } else {
        cp = 0xFFFD;
      }
    }
    AppendUtf8(scratch_, cp);
    return true;
  }

  // A number at its first character: scanned by the JSON grammar, then
  // converted from its own text.
  bool Number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    } else {
      return Fail(rapidjson::kParseErrorValueInvalid);
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return Fail(rapidjson::kParseErrorNumberMissFraction);
      while (p_ < end_ && IsDigit(*p_)) ++p_;
      integer = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return Fail(rapidjson::kParseErrorNumberMissExponent);
      while (p_ < end_ && IsDigit(*p_)) ++p_;
      integer = false;
    }
    if (integer && options_.numbers == JsonNumbers::kExact) {
      if (*start == '-') {
        int64_t v;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          doc_.Int64(v);
          return true;
        }
      } else {
        uint64_t v;
        if (std::from_chars(start, p_, v).ec == std::errc()) {
          doc_.Uint64(v);
          return true;
        }
      }
    }
    double d;
    const auto [end, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc() && end == p_) {
      doc_.Double(d);
      return true;
    }
    const std::string_view literal(start, static_cast<size_t>(p_ - start));
    const bool negative = *start == '-';
    if (ec == std::errc::result_out_of_range && Underflows(literal)) {
      doc_.Double(negative ? -0.0 : 0.0);
      return true;
    }
    if (ec != std::errc::result_out_of_range || !options_.out_of_range) {
      return FailAt(rapidjson::kParseErrorNumberTooBig, start);
    }
    options_.out_of_range->push_back(literal);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    doc_.Double(negative ? -kInf : kInf);
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  Doc& doc_;
  const JsonReadOptions& options_;
  LevelStack levels_;
  std::string scratch_;
  JsonReadResult result_;
};

template <class Doc>
JsonReadResult Read(std::string_view text, Doc& doc, const JsonReadOptions& options) {
  JsonReadResult result;
  auto fill = [&](Doc& d) {
    result = TextReader<Doc>(text, d, options).Run();
    return result.ok();
  };
  doc.Populate(fill);
  if (!result.ok()) doc.SetNull();
  return result;
}

}  // namespace

const char* JsonReadResult::what() const {
  if (code_ == kTooDeep) return "Nesting too deep.";
  if (code_ == kTooLong) return "Text too long.";
  return rapidjson::GetParseError_En(code_);
}

Status JsonReadResult::status() const {
  if (ok()) return {};
  if (code_ == rapidjson::kParseErrorDocumentEmpty) return Error("unexpected end of JSON input");
  return Error(std::string("json: ") + what() + " (at offset " + std::to_string(offset_) + ")");
}

JsonReadResult ParseJson(std::string_view text, rapidjson::Document& doc,
                         const JsonReadOptions& options) {
  return Read(text, doc, options);
}

JsonReadResult ParseJson(std::string_view text, PooledJsonDocument& doc,
                         const JsonReadOptions& options) {
  return Read(text, doc, options);
}

}  // namespace tolva::codec
