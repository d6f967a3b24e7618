// The text forms of the values handed to Info, Error and Errorf.
//
// Every value is first seen through an Arg: its kind (text, integer, float,
// ...) and, for anything else, a pointer to it with a function that prints
// it. The message is then built by AppendList ("[a b 3]") or AppendFormat
// (printf-style with the verbs %s %d %v %+v %q ...), into a stack buffer.
//
// Printing a type of your own: declare, in the type's namespace,
//
//   std::string LogText(const T&);     // its default form, for %v %s and lists
//   std::string LogDetail(const T&);   // optional: the fuller form, for %+v
//
// Found by argument-dependent lookup. Without them a type prints through its
// operator<<, and a type with neither does not compile. A tolva::Error prints
// its message, which already holds its whole cause chain.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ranges>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "base/result.h"

namespace tolva::log {

// Messages are built here; short ones never touch the heap.
using Buffer = fmt::memory_buffer;

// One value as the formatter sees it. Borrowed: it points into the caller's
// value and lives only as long as the logging call.
struct Arg {
  enum class Kind : uint8_t { kText, kInt, kUint, kFloat, kBool, kChar, kNil, kObject };
  using AppendFn = void (*)(Buffer& out, const void* value, bool detail);

  Kind kind = Kind::kNil;
  std::string_view text;  // kText
  union {
    int64_t i;  // kInt, kChar
    uint64_t u;
    double f;
    bool b;
  } num{};
  const void* object = nullptr;  // kObject
  AppendFn append = nullptr;
  const std::type_info* type = nullptr;  // kObject: named in format-error notes
};

// The default form of one value ("%v"), or its detailed form ("%+v").
void AppendValue(Buffer& out, const Arg& arg, bool detail = false);
// The values as one list: "[" values separated by single blanks "]".
void AppendList(Buffer& out, std::span<const Arg> args);
// printf-style formatting with Go's verbs. A verb that does not fit its value
// or a missing value is written into the text ("%!d(string=x)",
// "%!s(MISSING)"), never dropped, and values left over are listed at the end
// ("%!(EXTRA int=1)").
void AppendFormat(Buffer& out, std::string_view tmpl, std::span<const Arg> args);

// A text as Go's %q and %#v print it: in double quotes, with escapes for
// quotes, backslashes, control characters and bytes that are not UTF-8.
std::string QuotedText(std::string_view text);

// The pieces below turn a C++ value into an Arg.
namespace text_detail {

template <class T>
concept HasLogText = requires(const T& v) {
  { LogText(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasLogDetail = requires(const T& v) {
  { LogDetail(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;
// A range whose elements are not of its own type (a path is not a list).
template <class T>
concept ListLike = std::ranges::input_range<T> && !std::is_same_v<std::ranges::range_value_t<T>, T>;
template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Arg MakeArg(const T& v);

template <class T>
Arg ObjectArg(const T& v, Arg::AppendFn fn) {
  Arg a;
  a.kind = Arg::Kind::kObject;
  a.object = &v;
  a.append = fn;
  a.type = &typeid(T);
  return a;
}

template <class T>
void AppendCustom(Buffer& out, const void* p, bool detail) {
  const T& v = *static_cast<const T*>(p);
  std::string s;
  if constexpr (HasLogDetail<T>) {
    s = detail ? std::string(LogDetail(v)) : std::string(LogText(v));
  } else {
    s = LogText(v);
  }
  out.append(s.data(), s.data() + s.size());
}

template <class T>
void AppendStreamed(Buffer& out, const void* p, bool) {
  std::ostringstream os;
  os << *static_cast<const T*>(p);
  std::string s = std::move(os).str();
  out.append(s.data(), s.data() + s.size());
}

inline void AppendError(Buffer& out, const void* p, bool) {
  const std::string& m = static_cast<const tolva::Error*>(p)->message();
  out.append(m.data(), m.data() + m.size());
}

template <class T>
void AppendOptional(Buffer& out, const void* p, bool detail) {
  const T& v = *static_cast<const T*>(p);
  if (!v) {
    out.append(std::string_view("<nil>"));
    return;
  }
  AppendValue(out, MakeArg(*v), detail);
}

// Lists print as [a b c] and maps as map[k:v k:v], as the service's other
// tools print them.
template <class T>
void AppendRange(Buffer& out, const void* p, bool detail) {
  const T& r = *static_cast<const T*>(p);
  if constexpr (MapLike<T>) out.append(std::string_view("map"));
  out.push_back('[');
  bool first = true;
  for (const auto& e : r) {
    if (!first) out.push_back(' ');
    first = false;
    if constexpr (MapLike<T>) {
      AppendValue(out, MakeArg(e.first), detail);
      out.push_back(':');
      AppendValue(out, MakeArg(e.second), detail);
    } else {
      AppendValue(out, MakeArg(e), detail);
    }
  }
  out.push_back(']');
}

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  if constexpr (HasLogText<T>) {
    return ObjectArg(v, &AppendCustom<T>);
  } else if constexpr (std::is_same_v<T, tolva::Error>) {
    return ObjectArg(v, &AppendError);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = Arg::Kind::kNil;
  } else if constexpr (std::is_same_v<T, char*> || std::is_same_v<T, const char*>) {
    if (v == nullptr) return a;  // <nil>
    a.kind = Arg::Kind::kText;
    a.text = std::string_view(v);
  } else if constexpr (TextLike<T>) {
    a.kind = Arg::Kind::kText;
    a.text = std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    a.kind = Arg::Kind::kBool;
    a.num.b = v;
  } else if constexpr (std::is_same_v<T, char>) {
    a.kind = Arg::Kind::kChar;
    a.num.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = Arg::Kind::kInt;
    a.num.i = v;
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Arg::Kind::kUint;
    a.num.u = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Arg::Kind::kFloat;
    a.num.f = static_cast<double>(v);
  } else if constexpr (std::is_enum_v<T>) {
    return MakeArg(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return ObjectArg(v, [](Buffer& out, const void* p, bool) {
      const std::string& s = static_cast<const std::filesystem::path*>(p)->native();
      out.append(s.data(), s.data() + s.size());
    });
  } else if constexpr (IsOptional<T>::value) {
    return ObjectArg(v, &AppendOptional<T>);
  } else if constexpr (ListLike<T>) {
    return ObjectArg(v, &AppendRange<T>);
  } else if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) return a;  // <nil>
    a.kind = Arg::Kind::kObject;
    a.object = v;
    a.append = [](Buffer& out, const void* p, bool) {
      fmt::format_to(std::back_inserter(out), "{}", p);
    };
    a.type = &typeid(T);
  } else if constexpr (Streamable<T>) {
    return ObjectArg(v, &AppendStreamed<T>);
  } else {
    static_assert(sizeof(T) == 0,
                  "no text form: give the type a LogText(const T&) or an operator<<");
  }
  return a;
}

}  // namespace text_detail

using text_detail::MakeArg;

}  // namespace tolva::log
