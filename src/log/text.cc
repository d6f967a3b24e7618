#include "log/text.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/text.h"

namespace tolva::log {
namespace {

void Put(Buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

void PutInt(Buffer& out, int64_t v) {
  fmt::format_int f(v);
  out.append(f.data(), f.data() + f.size());
}

void PutUint(Buffer& out, uint64_t v) {
  fmt::format_int f(v);
  out.append(f.data(), f.data() + f.size());
}

// The default form of a float: the shortest digits that read back to the
// same value, in exponent form when the exponent is below -4 or at least 6,
// which is how the service's other tools print numbers ("3.5", "1e+06").
void PutFloat(Buffer& out, double v) {
  if (std::isnan(v)) return Put(out, "NaN");
  if (std::isinf(v)) return Put(out, v > 0 ? "+Inf" : "-Inf");
  char sci[64];
  // Without a precision, to_chars gives the shortest digits that read back exactly, and the
  // scientific form gives them a fixed shape to take apart: 1234.5 becomes "1.2345e+03", so digits
  // is "12345" and exp is 3.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  size_t e = s.find('e');
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  std::string_view mant = s.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  if (neg) out.push_back('-');
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      Put(out, std::string_view(digits).substr(1));
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, so 1000000 prints as "1e+06".
    if (a < 10) out.push_back('0');
    PutInt(out, a);
    return;
  }
  if (exp < 0) {
    Put(out, "0.");
    // One zero for each place between the point and the first digit: 0.00012 has exp -4 and digits
    // "12", so three zeros follow "0." here.
    for (int i = -1; i > exp; --i) out.push_back('0');
    Put(out, digits);
    return;
  }
  // The number of digits before the decimal point. 1234.5 has point 4 and splits into "1234" and
  // "5"; 100 has the single digit "1" and point 3, so two zeros are added.
  size_t point = static_cast<size_t>(exp) + 1;
  if (digits.size() <= point) {
    Put(out, digits);
    for (size_t i = digits.size(); i < point; ++i) out.push_back('0');
  } else {
    Put(out, std::string_view(digits).substr(0, point));
    out.push_back('.');
    Put(out, std::string_view(digits).substr(point));
  }
}

// A double-quoted text with escapes for quotes, backslashes, control
// characters and bytes that are not UTF-8 (%q).
void PutQuoted(Buffer& out, std::string_view s) { Put(out, GoQuote(s)); }

std::string TypeName(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kText:
      return "string";
    case Arg::Kind::kInt:
      return "int";
    case Arg::Kind::kUint:
      return "uint";
    case Arg::Kind::kFloat:
      return "float64";
    case Arg::Kind::kBool:
      return "bool";
    case Arg::Kind::kChar:
      return "char";
    case Arg::Kind::kNil:
      return "nil";
    case Arg::Kind::kObject:
      break;
  }
  if (a.type == nullptr) return "object";
  int status = 0;
  // __cxa_demangle returns memory from malloc, so the pointer must release it with std::free, not
  // delete. When demangling fails, the raw type name is used.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(a.type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(a.type->name());
}

// One conversion of a template: %[flags][width][.precision]verb.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  // -1 means the template gave none, which differs from 0: "%.0f" asks for no decimals, "%f" for
  // the default number.
  int width = -1, precision = -1;
  char verb = 0;
};

// Pads `body` (already formatted) to the width of the conversion.
void PutPadded(Buffer& out, const Spec& sp, std::string_view body, bool numeric) {
  // Width is counted in bytes, so a multi-byte character uses up more than one column of it.
  int len = static_cast<int>(body.size());
  int pad = sp.width > len ? sp.width - len : 0;
  if (pad == 0) return Put(out, body);
  // Tested before the zero flag, so '-' wins when both are given.
  if (sp.minus) {
    Put(out, body);
    for (int i = 0; i < pad; ++i) out.push_back(' ');
    return;
  }
  if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: "%08.2f" of -3.14159 has the body "-3.14" and
    // comes out as "-0003.14".
    size_t sign = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    Put(out, body.substr(0, sign));
    for (int i = 0; i < pad; ++i) out.push_back('0');
    return Put(out, body.substr(sign));
  }
  for (int i = 0; i < pad; ++i) out.push_back(' ');
  Put(out, body);
}

// Writes the value with its type in place of a conversion that does not suit it: "%t" with the
// integer 7 gives "%!t(int=7)".
void PutBadVerb(Buffer& out, char verb, const Arg& a) {
  Put(out, "%!");
  out.push_back(verb);
  out.push_back('(');
  Put(out, TypeName(a));
  out.push_back('=');
  AppendValue(out, a);
  out.push_back(')');
}

void PutIntVerb(Buffer& out, const Spec& sp, const Arg& a) {
  bool neg = a.kind == Arg::Kind::kInt && a.num.i < 0;
  uint64_t mag = a.kind == Arg::Kind::kInt
                     ? (neg ? 0 - static_cast<uint64_t>(a.num.i) : static_cast<uint64_t>(a.num.i))
                     : a.num.u;
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16, upper = true;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  char digits[72];
  auto r = std::to_chars(digits, digits + sizeof digits, mag, base);
  std::string body;
  if (neg) {
    body.push_back('-');
  } else if (sp.plus) {
    body.push_back('+');
  } else if (sp.space) {
    body.push_back(' ');
  }
  if (sp.sharp && base == 16) body += upper ? "0X" : "0x";
  if (sp.sharp && base == 8) body.push_back('0');
  std::string d(digits, r.ptr);
  if (upper) d = UpperAscii(d);
  if (sp.precision > static_cast<int>(d.size())) body.append(sp.precision - d.size(), '0');
  body += d;
  PutPadded(out, sp, body, sp.precision < 0);
}

void PutFloatVerb(Buffer& out, const Spec& sp, double v) {
  Buffer body;
  if (sp.verb == 'v' || (sp.verb == 'g' && sp.precision < 0)) {
    if (sp.plus && !(v < 0) && !std::isnan(v)) body.push_back('+');
    PutFloat(body, v);
  } else {
    // The other verbs are left to fmt by building its format string: "%8.2f" becomes "{:.2f}". The
    // width is left out because PutPadded applies it afterwards.
    std::string f = "{:";
    if (sp.plus) f += '+';
    if (sp.precision >= 0) f += "." + std::to_string(sp.precision);
    f += sp.verb == 'F' ? 'f' : sp.verb;
    f += '}';
    fmt::format_to(std::back_inserter(body), fmt::runtime(f), v);
  }
  PutPadded(out, sp, std::string_view(body.data(), body.size()), true);
}

// Applies one conversion to one value.
void PutVerb(Buffer& out, const Spec& sp, const Arg& a) {
  using K = Arg::Kind;
  switch (sp.verb) {
    case 'v': {
      if (a.kind == K::kInt || a.kind == K::kUint) return PutIntVerb(out, sp, a);
      if (a.kind == K::kFloat) return PutFloatVerb(out, sp, a.num.f);
      Buffer body;
      // For objects, '+' asks for the detailed text; AppendValue ignores it for the other kinds.
      AppendValue(body, a, sp.plus);
      return PutPadded(out, sp, std::string_view(body.data(), body.size()), false);
    }
    case 's': {
      if (a.kind == K::kText || a.kind == K::kObject || a.kind == K::kChar) {
        Buffer body;
        AppendValue(body, a);
        std::string_view s(body.data(), body.size());
        // Precision is an upper limit in bytes: "%.3s" of "hello" gives "hel". The cut comes
        // before padding, so the width applies to the shortened text.
        if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < s.size()) {
          s = s.substr(0, sp.precision);
        }
        return PutPadded(out, sp, s, false);
      }
      return PutBadVerb(out, sp.verb, a);
    }
    case 'q': {
      Buffer body;
      if (a.kind == K::kText) {
        PutQuoted(body, a.text);
      } else if (a.kind == K::kObject) {
        Buffer plain;
        AppendValue(plain, a);
        PutQuoted(body, std::string_view(plain.data(), plain.size()));
      } else if (a.kind == K::kChar || a.kind == K::kInt || a.kind == K::kUint) {
        char c = static_cast<char>(a.num.i);
        Buffer q;
        PutQuoted(q, std::string_view(&c, 1));
        body.push_back('\'');
        // Takes the escaped character out of its double quotes so that single quotes can go round
        // it: the letter a gives 'a', a newline gives '\n'.
        body.append(q.data() + 1, q.data() + q.size() - 1);
        body.push_back('\'');
      } else {
        return PutBadVerb(out, sp.verb, a);
      }
      return PutPadded(out, sp, std::string_view(body.data(), body.size()), false);
    }
    case 'd':
    case 'o':
    case 'b':
      if (a.kind == K::kInt || a.kind == K::kUint || a.kind == K::kChar) {
        return PutIntVerb(out, sp, a);
      }
      return PutBadVerb(out, sp.verb, a);
    case 'x':
    case 'X':
      if (a.kind == K::kInt || a.kind == K::kUint || a.kind == K::kChar) {
        return PutIntVerb(out, sp, a);
      }
      if (a.kind == K::kText) {
        const char* digits = sp.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        std::string hex;
        // Each byte becomes two digits, so "Hi" gives "4869". Reading through unsigned char keeps
        // the shift from giving a negative index for bytes above 0x7F.
        for (unsigned char c : a.text) {
          hex.push_back(digits[c >> 4]);
          hex.push_back(digits[c & 0xF]);
        }
        return PutPadded(out, sp, hex, false);
      }
      return PutBadVerb(out, sp.verb, a);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind == K::kFloat) return PutFloatVerb(out, sp, a.num.f);
      return PutBadVerb(out, sp.verb, a);
    case 't':
      if (a.kind == K::kBool) return PutPadded(out, sp, a.num.b ? "true" : "false", false);
      return PutBadVerb(out, sp.verb, a);
    case 'c':
      if (a.kind == K::kChar || a.kind == K::kInt || a.kind == K::kUint) {
        char c = static_cast<char>(a.num.i);
        return PutPadded(out, sp, std::string_view(&c, 1), false);
      }
      return PutBadVerb(out, sp.verb, a);
    default:
      return PutBadVerb(out, sp.verb, a);
  }
}

}  // namespace

std::string QuotedText(std::string_view text) { return GoQuote(text); }

void AppendValue(Buffer& out, const Arg& a, bool detail) {
  switch (a.kind) {
    case Arg::Kind::kText:
      return Put(out, a.text);
    case Arg::Kind::kInt:
      return PutInt(out, a.num.i);
    case Arg::Kind::kUint:
      return PutUint(out, a.num.u);
    case Arg::Kind::kFloat:
      return PutFloat(out, a.num.f);
    case Arg::Kind::kBool:
      return Put(out, a.num.b ? "true" : "false");
    case Arg::Kind::kChar:
      return out.push_back(static_cast<char>(a.num.i));
    case Arg::Kind::kNil:
      return Put(out, "<nil>");
    case Arg::Kind::kObject:
      // Objects write themselves through the function stored in the argument, straight into out.
      return a.append(out, a.object, detail);
  }
}

// An empty list gives "[]". Texts are not quoted, so a value with spaces looks the same as several
// values.
void AppendList(Buffer& out, std::span<const Arg> args) {
  out.push_back('[');
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendValue(out, args[i]);
  }
  out.push_back(']');
}

void AppendFormat(Buffer& out, std::string_view t, std::span<const Arg> args) {
  size_t next = 0;
  size_t i = 0;
  while (i < t.size()) {
    size_t pct = t.find('%', i);
    if (pct == std::string_view::npos) {
      Put(out, t.substr(i));
      break;
    }
    Put(out, t.substr(i, pct - i));
    i = pct + 1;
    if (i >= t.size()) {
      Put(out, "%!(NOVERB)");
      break;
    }
    Spec sp;
    // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so "%08d"
    // sets zero and leaves 8 for the width.
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '-') {
        sp.minus = true;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '0') {
        sp.zero = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else {
        break;
      }
    }
    // Reads an optional decimal number and leaves i on the first character after it; -1 means
    // there were no digits.
    auto number = [&]() {
      int n = -1;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (t[i] - '0');
        // Clamping after every digit keeps the next multiplication from overflowing int and limits
        // how much padding a template can ask for.
        if (n > 100000) n = 100000;
        ++i;
      }
      return n;
    };
    sp.width = number();
    if (i < t.size() && t[i] == '.') {
      ++i;
      sp.precision = number();
      // A point without digits means precision 0, as in "%.f".
      if (sp.precision < 0) sp.precision = 0;
    }
    if (i >= t.size()) {
      Put(out, "%!(NOVERB)");
      break;
    }
    sp.verb = t[i++];
    // "%%" takes no argument, and flags or a width before the second '%' have no effect.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    // The template goes on after a missing value: "%d %d" with only 7 gives "7 %!d(MISSING)".
    if (next >= args.size()) {
      Put(out, "%!");
      out.push_back(sp.verb);
      Put(out, "(MISSING)");
      continue;
    }
    // The argument is used up even when the verb does not suit it, so later conversions still meet
    // their own values.
    PutVerb(out, sp, args[next++]);
  }
  // Leftover values are written, not dropped: the template "done" with 7 gives "done%!(EXTRA
  // int=7)". This also runs after a break on an unfinished conversion.
  if (next < args.size()) {
    Put(out, "%!(EXTRA ");
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) Put(out, ", ");
      Put(out, TypeName(args[k]));
      out.push_back('=');
      AppendValue(out, args[k]);
    }
    out.push_back(')');
  }
}

}  // namespace tolva::log
