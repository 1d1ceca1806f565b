#include "logging/format.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "base/quote.h"
#include "base/utf8.h"
#include "logging/log.h"
#include "logging/logger.h"

namespace tolvasp::logging {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// ---- printf-style rendering ----------------------------------------------

struct Conversion {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool has_width = false;
  bool has_prec = false;
  int width = 0;
  int prec = 0;
};

// The '+' flag asks %q for ASCII only.
QuoteRange quoteRange(const Conversion& conv) {
  return conv.plus ? QuoteRange::kAscii : QuoteRange::kPrintable;
}

// Pads body (counted in code points) to the width; zeros only where the
// caller allows them.
void pad(std::string* out, std::string_view body, const Conversion& conv,
         bool zero_pad) {
  size_t n = codePointCount(body);
  size_t fill = conv.has_width && static_cast<size_t>(conv.width) > n
                    ? static_cast<size_t>(conv.width) - n
                    : 0;
  if (conv.minus) {
    out->append(body);
    out->append(fill, ' ');
    return;
  }
  out->append(fill, zero_pad && conv.zero ? '0' : ' ');
  out->append(body);
}

// Resolves Redactor arguments to what they print (a bounded chain).
Value resolve(const Value& value) {
  Value v = value;
  for (int i = 0; i < 8 && v.kind() == Value::Kind::kRedactor; ++i) {
    if (v.redactor() == nullptr) {
      return Value("<nil>");
    }
    v = v.redactor()->Redacted();
  }
  if (v.kind() == Value::Kind::kRedactor) {
    return Value("<redacted>");
  }
  return v;
}

std::string_view typeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kUint:
      return "uint";
    case Value::Kind::kDouble:
      return "float64";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kError:
      return "error";
    case Value::Kind::kLevel:
      return "Level";
    case Value::Kind::kRedactor:
      return "Redactor";
  }
  return "?";
}

void formatValue(std::string* out, const Value& value, char32_t verb,
                 const Conversion& conv);

// "%!d(string=abc)": a verb that does not fit its argument.
void badVerb(std::string* out, const Value& v, char32_t verb) {
  *out += "%!";
  appendUtf8(out, static_cast<int32_t>(verb));
  *out += '(';
  out->append(typeName(v));
  *out += '=';
  formatValue(out, v, 'v', Conversion());
  *out += ')';
}

void formatInteger(std::string* out, uint64_t u, bool negative, int base,
                   bool upper, Conversion conv) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  int prec = 0;
  if (conv.has_prec) {
    prec = conv.prec;
    if (prec == 0 && u == 0) {
      conv.zero = false;
      pad(out, "", conv, false);
      return;
    }
  } else if (conv.zero && conv.has_width) {
    prec = conv.width;
    if (negative || conv.plus || conv.space) {
      --prec;  // room for the sign
    }
  }
  std::string body;
  do {
    body += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(body.size()) < prec) {
    body += '0';
  }
  if (conv.sharp) {
    if (base == 2) {
      body += "b0";
    } else if (base == 8 && body.back() != '0') {
      body += '0';
    } else if (base == 16) {
      body += upper ? "X0" : "x0";
    }
  }
  if (negative) {
    body += '-';
  } else if (conv.plus) {
    body += '+';
  } else if (conv.space) {
    body += ' ';
  }
  std::string text(body.rbegin(), body.rend());
  // Zero padding has been done through the precision.
  pad(out, text, conv, false);
}

// The shortest digits that read back as v (v finite, not negative), and
// the position of the decimal point relative to them.
void shortestDigits(double v, std::string* digits, int* point) {
  char buf[64];
  auto res =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') {
      *digits += c;
    }
  }
  int exp = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') {
    exp_text.remove_prefix(1);
  }
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  *point = exp + 1;
  if (*digits == "0") {
    *point = 1;
  }
}

// %g with the shortest precision: %e form when the exponent is below -4 or
// at least 6 (the common convention for shortest output), else %f form.
std::string shortestG(double v, bool upper) {
  std::string d;
  int dp;
  shortestDigits(v, &d, &dp);
  int nd = static_cast<int>(d.size());
  int exp = dp - 1;
  std::string out;
  if (exp < -4 || exp >= 6) {
    out += d[0];
    if (nd > 1) {
      out += '.';
      out.append(d, 1);
    }
    out += upper ? 'E' : 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) {
      out += '0';
    }
    out += std::to_string(a);
    return out;
  }
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) {
      out += i < nd ? d[static_cast<size_t>(i)] : '0';
    }
  } else {
    out += '0';
  }
  int frac = nd - dp;
  if (frac > 0) {
    out += '.';
    for (int i = 0; i < frac; ++i) {
      int j = dp + i;
      out += j >= 0 && j < nd ? d[static_cast<size_t>(j)] : '0';
    }
  }
  return out;
}

void formatFloat(std::string* out, double v, char32_t verb, Conversion conv) {
  bool negative = std::signbit(v);
  double a = std::fabs(v);
  std::string body;
  bool finite = std::isfinite(v);
  if (std::isnan(v)) {
    body = "NaN";
    negative = false;
  } else if (std::isinf(v)) {
    body = "Inf";
  } else if ((verb == 'v' || verb == 'g' || verb == 'G') && !conv.has_prec) {
    body = shortestG(a, verb == 'G');
  } else {
    char letter = verb == 'v' ? 'g' : static_cast<char>(verb);
    int prec = conv.has_prec ? conv.prec : 6;
    std::string fmt_text = conv.sharp ? "%#.*" : "%.*";
    fmt_text += letter;
    int n = std::snprintf(nullptr, 0, fmt_text.c_str(), prec, a);
    if (n > 0) {
      body.resize(static_cast<size_t>(n) + 1);
      std::snprintf(body.data(), body.size(), fmt_text.c_str(), prec, a);
      body.resize(static_cast<size_t>(n));
    }
  }
  std::string sign;
  if (negative) {
    sign = "-";
  } else if (conv.plus || std::isinf(v)) {
    sign = "+";
  } else if (conv.space && !std::isnan(v)) {
    sign = " ";
  }
  if (conv.zero && !conv.minus && finite && conv.has_width &&
      static_cast<size_t>(conv.width) > sign.size() + body.size()) {
    out->append(sign);
    out->append(static_cast<size_t>(conv.width) - sign.size() - body.size(),
                '0');
    out->append(body);
    return;
  }
  pad(out, sign + body, conv, false);
}

void formatHexText(std::string* out, std::string_view text, bool upper,
                   const Conversion& conv) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  size_t n = text.size();
  if (conv.has_prec && static_cast<size_t>(conv.prec) < n) {
    n = static_cast<size_t>(conv.prec);
  }
  std::string body;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && conv.space) {
      body += ' ';
    }
    if (conv.sharp && (conv.space || i == 0)) {
      body += upper ? "0X" : "0x";
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    body += digits[c >> 4];
    body += digits[c & 0xF];
  }
  pad(out, body, conv, true);
}

void formatText(std::string* out, std::string_view text, char32_t verb,
                const Value& v, const Conversion& conv) {
  switch (verb) {
    case 'v':
    case 's':
      pad(out,
          conv.has_prec ? firstCodePoints(text, static_cast<size_t>(conv.prec))
                        : text,
          conv, true);
      return;
    case 'q': {
      std::string_view t =
          conv.has_prec ? firstCodePoints(text, static_cast<size_t>(conv.prec))
                        : text;
      if (conv.sharp && canBackquote(t)) {
        pad(out, "`" + std::string(t) + "`", conv, true);
      } else {
        pad(out, quote(t, quoteRange(conv)), conv, true);
      }
      return;
    }
    case 'x':
    case 'X':
      formatHexText(out, text, verb == 'X', conv);
      return;
    default:
      badVerb(out, v, verb);
  }
}

void formatSigned(std::string* out, int64_t i, char32_t verb, const Value& v,
                  const Conversion& conv) {
  uint64_t u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  switch (verb) {
    case 'v':
    case 'd':
      formatInteger(out, u, i < 0, 10, false, conv);
      return;
    case 'b':
      formatInteger(out, u, i < 0, 2, false, conv);
      return;
    case 'o':
      formatInteger(out, u, i < 0, 8, false, conv);
      return;
    case 'x':
    case 'X':
      formatInteger(out, u, i < 0, 16, verb == 'X', conv);
      return;
    case 'c': {
      std::string r;
      appendUtf8(&r, i > 0x10FFFF || i < 0 ? 0xFFFD : static_cast<int32_t>(i));
      pad(out, r, conv, true);
      return;
    }
    case 'q': {
      int32_t rune = i > 0x10FFFF || i < 0 ? 0xFFFD : static_cast<int32_t>(i);
      std::string r = "'";
      appendQuotedCodePoint(&r, rune, '\'', quoteRange(conv));
      r += '\'';
      pad(out, r, conv, true);
      return;
    }
    case 'U': {
      std::string r = "U+";
      char buf[32];
      std::snprintf(buf, sizeof buf, "%04llX",
                    static_cast<unsigned long long>(u));
      r += buf;
      pad(out, r, conv, false);
      return;
    }
    default:
      badVerb(out, v, verb);
  }
}

void formatValue(std::string* out, const Value& value, char32_t verb,
                 const Conversion& conv) {
  Value v = resolve(value);
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kError:
      formatText(out, v.text(), verb, v, conv);
      return;
    case Value::Kind::kLevel:
      if (verb == 'v' || verb == 's' || verb == 'q') {
        formatText(out, String(static_cast<Level>(v.int_value())), verb, v,
                   conv);
      } else {
        formatSigned(out, v.int_value(), verb, v, conv);
      }
      return;
    case Value::Kind::kBool:
      if (verb == 'v' || verb == 't') {
        pad(out, v.bool_value() ? "true" : "false", conv, false);
      } else {
        badVerb(out, v, verb);
      }
      return;
    case Value::Kind::kInt:
      formatSigned(out, v.int_value(), verb, v, conv);
      return;
    case Value::Kind::kUint: {
      uint64_t u = v.uint_value();
      switch (verb) {
        case 'v':
        case 'd':
          formatInteger(out, u, false, 10, false, conv);
          return;
        case 'b':
          formatInteger(out, u, false, 2, false, conv);
          return;
        case 'o':
          formatInteger(out, u, false, 8, false, conv);
          return;
        case 'x':
        case 'X':
          formatInteger(out, u, false, 16, verb == 'X', conv);
          return;
        case 'c':
        case 'q':
        case 'U':
          formatSigned(out, u > 0x10FFFF ? 0xFFFD : static_cast<int64_t>(u),
                       verb, v, conv);
          return;
        default:
          badVerb(out, v, verb);
          return;
      }
    }
    case Value::Kind::kDouble:
      switch (verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          formatFloat(out, v.double_value(), verb, conv);
          return;
        default:
          badVerb(out, v, verb);
          return;
      }
    case Value::Kind::kRedactor:
      formatText(out, "<redacted>", verb, v, conv);
      return;
  }
}

constexpr int kMaxWidth = 1000000;

// Reads a decimal number at format[*pos]: false if there is none. *too_large
// is set above kMaxWidth, so that a width can never exhaust memory.
bool parseNumber(std::string_view format, size_t* pos, int* number,
                 bool* too_large) {
  size_t start = *pos;
  int n = 0;
  *too_large = false;
  while (*pos < format.size() && format[*pos] >= '0' && format[*pos] <= '9') {
    n = n * 10 + (format[*pos] - '0');
    if (n > kMaxWidth) {
      *too_large = true;
      n = 0;
    }
    ++*pos;
  }
  *number = n;
  return *pos > start && !*too_large;
}

// A width or precision taken from an argument (for '*').
bool intArg(const std::vector<Value>& args, size_t* next, int* number) {
  if (*next >= args.size()) {
    return false;
  }
  Value v = resolve(args[*next]);
  ++*next;
  int64_t n;
  if (v.kind() == Value::Kind::kInt) {
    n = v.int_value();
  } else if (v.kind() == Value::Kind::kUint && v.uint_value() <= kMaxWidth) {
    n = static_cast<int64_t>(v.uint_value());
  } else {
    return false;
  }
  if (n > kMaxWidth || n < -kMaxWidth) {
    return false;
  }
  *number = static_cast<int>(n);
  return true;
}

}  // namespace

std::string Sprintf(std::string_view format, const std::vector<Value>& args) {
  std::string out;
  size_t next = 0;
  size_t pos = 0;
  while (pos < format.size()) {
    size_t pct = format.find('%', pos);
    if (pct == std::string_view::npos) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, pct - pos));
    pos = pct + 1;
    Conversion conv;
    for (bool more = true; more && pos < format.size();) {
      switch (format[pos]) {
        case '#':
          conv.sharp = true;
          ++pos;
          break;
        case '0':
          conv.zero = !conv.minus;
          ++pos;
          break;
        case '+':
          conv.plus = true;
          ++pos;
          break;
        case '-':
          conv.minus = true;
          conv.zero = false;
          ++pos;
          break;
        case ' ':
          conv.space = true;
          ++pos;
          break;
        default:
          more = false;
      }
    }
    if (pos < format.size() && format[pos] == '*') {
      ++pos;
      if (intArg(args, &next, &conv.width)) {
        conv.has_width = true;
        if (conv.width < 0) {
          conv.width = -conv.width;
          conv.minus = true;
          conv.zero = false;
        }
      } else {
        out += "%!(BADWIDTH)";
      }
    } else {
      bool too_large;
      conv.has_width = parseNumber(format, &pos, &conv.width, &too_large);
      if (too_large) {
        out += "%!(BADWIDTH)";
      }
    }
    if (pos < format.size() && format[pos] == '.') {
      ++pos;
      if (pos < format.size() && format[pos] == '*') {
        ++pos;
        conv.has_prec = intArg(args, &next, &conv.prec);
        if (conv.has_prec && conv.prec < 0) {
          conv.has_prec = false;
        }
        if (!conv.has_prec) {
          out += "%!(BADPREC)";
        }
      } else {
        bool too_large;
        parseNumber(format, &pos, &conv.prec, &too_large);
        conv.has_prec = !too_large;
        if (too_large) {
          out += "%!(BADPREC)";
        }
      }
    }
    if (pos >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    int32_t rune;
    size_t n = decodeUtf8(format, pos, &rune);
    if (n == 0) {
      rune = 0xFFFD;
      n = 1;
    }
    pos += n;
    char32_t verb = static_cast<char32_t>(rune);
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      appendUtf8(&out, rune);
      out += "(MISSING)";
      continue;
    }
    formatValue(&out, args[next], verb, conv);
    ++next;
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t i = next; i < args.size(); ++i) {
      if (i > next) {
        out += ", ";
      }
      Value v = resolve(args[i]);
      out.append(typeName(v));
      out += '=';
      formatValue(&out, v, 'v', Conversion());
    }
    out += ')';
  }
  return out;
}

std::string defaultText(const Value& value) {
  std::string out;
  formatValue(&out, value, 'v', Conversion());
  return out;
}

std::string Sprint(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    formatValue(&out, args[i], 'v', Conversion());
  }
  return out;
}

// ---- the string formatter ------------------------------------------------

namespace {

struct VerbInfo {
  std::string_view name;
  std::string_view default_layout;
};

constexpr std::array<VerbInfo, 15> kVerbs = {{
    {"time", "%Y-%m-%dT%H:%M:%S%.3f%:z"},
    {"level", "s"},
    {"id", "d"},
    {"pid", "d"},
    {"program", "s"},
    {"module", "s"},
    {"message", "s"},
    {"longfile", "s"},
    {"shortfile", "s"},
    {"longpkg", "s"},
    {"shortpkg", "s"},
    {"longfunc", "s"},
    {"shortfunc", "s"},
    {"callpath", "0"},
    {"color", ""},
}};

fmtVerb verbByName(std::string_view name) {
  for (size_t i = 0; i < kVerbs.size(); ++i) {
    if (kVerbs[i].name == name) {
      return static_cast<fmtVerb>(i);
    }
  }
  return kFmtVerbUnknown;
}

const RE2& placeholderRe() {
  static const RE2 re(R"(%\{([a-z]+)(?::(.*?[^\\]))?\})");
  return re;
}

int64_t processId() {
  static const int64_t pid = static_cast<int64_t>(::getpid());
  return pid;
}

std::string_view programName() {
#ifdef __GLIBC__
  return program_invocation_short_name;
#else
  return getprogname();
#endif
}

// Renders t in local time with the layout notation described in format.h.
std::string formatTime(std::chrono::system_clock::time_point t,
                       std::string_view layout) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= seconds(1);
  }
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);

  // Expand our own directives; everything else is left to strftime.
  std::string expanded;
  for (size_t i = 0; i < layout.size(); ++i) {
    char c = layout[i];
    if (c != '%' || i + 1 >= layout.size()) {
      expanded += c;
      continue;
    }
    char d = layout[i + 1];
    if (d == '.' && i + 3 < layout.size() && layout[i + 2] >= '1' &&
        layout[i + 2] <= '9' && layout[i + 3] == 'f') {
      char digits[32];
      std::snprintf(digits, sizeof digits, "%09lld",
                    static_cast<long long>(nanos));
      std::string frac(digits, static_cast<size_t>(layout[i + 2] - '0'));
      while (!frac.empty() && frac.back() == '0') {
        frac.pop_back();
      }
      if (!frac.empty()) {
        expanded += '.';
        expanded += frac;
      }
      i += 3;
    } else if (d == ':' && i + 2 < layout.size() && layout[i + 2] == 'z') {
      long off = tm.tm_gmtoff;
      if (off == 0) {
        expanded += 'Z';
      } else {
        char buf[48];
        long a = off < 0 ? -off : off;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+',
                      a / 3600, (a / 60) % 60);
        expanded += buf;
      }
      i += 2;
    } else {
      expanded += c;
      expanded += d;
      ++i;
    }
  }
  // A trailing marker tells an empty result from a too small buffer.
  expanded += '\x01';
  std::string buf(expanded.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t n = std::strftime(buf.data(), buf.size(), expanded.c_str(), &tm);
    if (n > 0) {
      buf.resize(n - 1);
      return buf;
    }
    buf.resize(buf.size() * 4);
  }
  return std::string();
}

// Splits a compiler's function name ("void a::b::C::f(int) const") into
// its scopes ("a", "b", "C", "f").
std::vector<std::string_view> functionScopes(std::string_view name) {
  size_t with = name.find(" [with ");
  if (with != std::string_view::npos) {
    name = name.substr(0, with);
  }
  // Drop the parameter list and anything after it (const, &, noexcept).
  size_t close = name.rfind(')');
  if (close != std::string_view::npos) {
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
      if (name[i] == ')') {
        ++depth;
      } else if (name[i] == '(' && --depth == 0) {
        // A lambda's "<lambda()>" is part of the name, not its parameters.
        if (i > 0 && name.substr(0, i).ends_with("<lambda")) {
          break;
        }
        name = name.substr(0, i);
        break;
      }
    }
  }
  // Drop a return type: the name starts after the last top-level space.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(' || c == '[') {
      ++depth;
    } else if ((c == '>' || c == ')' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  name = name.substr(start);
  std::vector<std::string_view> scopes;
  depth = 0;
  size_t begin = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ':' && depth == 0 && i + 1 < name.size() &&
               name[i + 1] == ':') {
      scopes.push_back(name.substr(begin, i - begin));
      begin = i + 2;
      ++i;
    }
  }
  if (begin < name.size()) {
    scopes.push_back(name.substr(begin));
  }
  return scopes;
}

std::string functionPart(std::string_view function_name, fmtVerb verb) {
  std::vector<std::string_view> scopes = functionScopes(function_name);
  if (scopes.size() < 2) {
    return "???";
  }
  switch (verb) {
    case kFmtVerbLongpkg: {
      std::string pkg;
      for (size_t i = 0; i + 1 < scopes.size(); ++i) {
        if (i > 0) {
          pkg += '/';
        }
        pkg.append(scopes[i]);
      }
      return pkg;
    }
    case kFmtVerbShortpkg:
      return std::string(scopes[scopes.size() - 2]);
    default:
      return std::string(scopes.back());
  }
}

// The demangled name of the function holding a return address, or "".
std::string frameName(void* address) {
  Dl_info info{};
  // A return address may already lie past the end of a noreturn call's
  // function, so look up the byte before it.
  void* inside = static_cast<char*>(address) - 1;
  if (dladdr(inside, &info) == 0 || info.dli_sname == nullptr) {
    return std::string();
  }
  int status = 0;
  char* demangled =
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name =
      status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

std::string shortFunction(std::string_view name) {
  std::vector<std::string_view> scopes = functionScopes(name);
  return scopes.empty() ? std::string() : std::string(scopes.back());
}

// Whether a frame's function belongs to the logging library.
bool ownFrame(std::string_view name) {
  std::vector<std::string_view> scopes = functionScopes(name);
  return scopes.size() > 2 && scopes[0] == "tolvasp" && scopes[1] == "logging";
}

// The chain of calling functions, outermost first (see format.h).
std::string callPath(int calldepth, int depth) {
  constexpr int kMaxFrames = 64;
  constexpr int kSlack = 32;  // our own frames, skipped below
  void* addresses[kMaxFrames + kSlack];
  int n = backtrace(addresses, kMaxFrames + kSlack);
  std::vector<std::string> names(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    names[static_cast<size_t>(i)] = frameName(addresses[i]);
  }
  // Skip the logging library's own frames, innermost first; functions with
  // internal linkage have no exported name, so unnamed frames may belong to
  // the run. The innermost frames may also be backtrace() itself or a
  // sanitizer's wrapper of it. When no own frame is named at all the skip
  // goes by call depth.
  constexpr int kLeadingFrames = 4;
  int last_own = -1;
  for (int i = 0; i < n; ++i) {
    const std::string& name = names[static_cast<size_t>(i)];
    if (ownFrame(name)) {
      last_own = i;
    } else if (last_own >= 0 ? !name.empty() : i >= kLeadingFrames) {
      break;
    }
  }
  int skip = last_own >= 0 ? last_own + 1 : std::min(n, calldepth + 2);
  std::vector<void*> pcs(addresses + skip, addresses + n);
  std::vector<std::string> fns(names.begin() + skip, names.end());
  if (pcs.size() > static_cast<size_t>(kMaxFrames)) {
    pcs.resize(kMaxFrames);
    fns.resize(kMaxFrames);
  }
  int count = static_cast<int>(pcs.size());
  if (count == 0) {
    return std::string();
  }
  // The chain starts at main; the frames outside it start the process.
  int start = count - 3;
  for (int i = count - 1; i >= 0; --i) {
    if (fns[static_cast<size_t>(i)] == "main") {
      start = i;
      break;
    }
  }
  std::string out;
  if (depth > 0 && start >= depth) {
    start = depth - 1;
    out += "~.";
  }
  void* old_pc = pcs[static_cast<size_t>(count - 1)];
  bool recursive = false;
  for (int i = start; i >= 0; --i) {
    void* pc = pcs[static_cast<size_t>(i)];
    if (pc == old_pc) {
      recursive = true;
      continue;
    }
    old_pc = pc;
    if (recursive) {
      recursive = false;
      out += "..";
    }
    if (i < start) {
      out += '.';
    }
    out += shortFunction(fns[static_cast<size_t>(i)]);
  }
  return out;
}

std::string_view levelColor(Level level, bool bold) {
  if (level < 0 || level > DEBUG) {
    return std::string_view();
  }
  return bold ? boldcolors()[level] : colors()[level];
}

}  // namespace

Status stringFormatter::Format(int calldepth, Record* record,
                               std::string* out) {
  for (const part& p : parts_) {
    switch (p.verb) {
      case kFmtVerbStatic:
        out->append(p.layout);
        continue;
      case kFmtVerbTime:
        out->append(formatTime(record->Time, p.layout));
        continue;
      case kFmtVerbCallpath: {
        int depth = 0;
        auto res = std::from_chars(p.layout.data(),
                                   p.layout.data() + p.layout.size(), depth);
        if (res.ec != std::errc() ||
            res.ptr != p.layout.data() + p.layout.size()) {
          depth = 0;
        }
        out->append(callPath(calldepth + 1, depth));
        continue;
      }
      case kFmtVerbLevelColor:
        if (p.layout == "bold") {
          out->append(levelColor(record->Level, true));
        } else if (p.layout == "reset") {
          out->append(kResetSeq);
        } else {
          out->append(levelColor(record->Level, false));
        }
        continue;
      default:
        break;
    }
    Value v;
    const std::source_location& at = record->Caller;
    bool known = at.file_name() != nullptr && at.file_name()[0] != '\0';
    switch (p.verb) {
      case kFmtVerbLevel:
        v = Value(record->Level);
        break;
      case kFmtVerbId:
        v = Value(record->ID);
        break;
      case kFmtVerbPid:
        v = Value(processId());
        break;
      case kFmtVerbProgram:
        v = Value(programName());
        break;
      case kFmtVerbModule:
        v = Value(record->Module);
        break;
      case kFmtVerbMessage:
        if (p.layout == "%s") {
          out->append(record->Message());
          continue;
        }
        v = Value(record->Message());
        break;
      case kFmtVerbLongfile:
      case kFmtVerbShortfile: {
        if (!known) {
          v = Value("???:0");
          break;
        }
        std::string_view file = at.file_name();
        if (p.verb == kFmtVerbShortfile) {
          size_t slash = file.rfind('/');
          if (slash != std::string_view::npos) {
            file.remove_prefix(slash + 1);
          }
        }
        v = Value(std::string(file) + ":" + std::to_string(at.line()));
        break;
      }
      default:  // the package and function verbs
        v = Value(known ? functionPart(at.function_name(), p.verb)
                        : std::string("???"));
        break;
    }
    out->append(Sprintf(p.layout, std::vector<Value>{v}));
  }
  return Status();
}

Status NewStringFormatter(std::string_view format,
                          std::shared_ptr<Formatter>* out) {
  const RE2& re = placeholderRe();
  std::vector<part> parts;
  re2::StringPiece text(format.data(), format.size());
  re2::StringPiece groups[3];
  size_t pos = 0;
  bool matched = false;
  while (pos <= format.size() &&
         re.Match(text, pos, format.size(), RE2::UNANCHORED, groups, 3)) {
    matched = true;
    size_t begin = static_cast<size_t>(groups[0].data() - format.data());
    size_t end = begin + groups[0].size();
    if (begin > pos) {
      parts.push_back(
          {kFmtVerbStatic, std::string(format.substr(pos, begin - pos))});
    }
    std::string_view name(groups[1].data(), groups[1].size());
    fmtVerb verb = verbByName(name);
    if (verb == kFmtVerbUnknown) {
      return Status::error("logger: unknown variable: " + std::string(name));
    }
    std::string layout = groups[2].data() != nullptr
                             ? std::string(groups[2].data(), groups[2].size())
                             : std::string(kVerbs[verb].default_layout);
    if (verb != kFmtVerbTime && verb != kFmtVerbCallpath &&
        verb != kFmtVerbLevelColor) {
      layout = "%" + layout;
    }
    parts.push_back({verb, std::move(layout)});
    pos = end;
  }
  if (!matched) {
    return Status::error("logger: invalid log format: " + std::string(format));
  }
  if (pos < format.size()) {
    parts.push_back({kFmtVerbStatic, std::string(format.substr(pos))});
  }
  auto formatter = std::make_shared<stringFormatter>(std::move(parts));

  // Try the formatter once on a sample record.
  Record sample;
  sample.ID = 12345;
  sample.Time = std::chrono::system_clock::from_time_t(1262304000);
  sample.Module = "logger";
  sample.Level = CRITICAL;
  sample.Args = {Value("sample")};
  sample.setFormat(std::string("hello %s"));
  std::string scratch;
  Status err = formatter->Format(0, &sample, &scratch);
  if (!err.ok()) {
    return err;
  }
  *out = std::move(formatter);
  return Status();
}

std::shared_ptr<Formatter> MustStringFormatter(std::string_view format) {
  std::shared_ptr<Formatter> f;
  Status err = NewStringFormatter(format, &f);
  if (!err.ok()) {
    std::string text =
        "Failed to initialized string formatter: " + err.message() + "\n";
    // A constant format that does not compile is a programming error.
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    std::abort();
  }
  return f;
}

std::shared_ptr<Formatter> bareMessageFormatter() {
  static const std::shared_ptr<Formatter> f =
      MustStringFormatter(kBareMessageFormat);
  return f;
}

std::shared_ptr<Formatter> diagnosticFormatter() {
  static const std::shared_ptr<Formatter> f =
      MustStringFormatter(kDiagnosticFormat);
  return f;
}

namespace {

struct SharedFormatter {
  std::shared_mutex mu;
  std::shared_ptr<Formatter> formatter = bareMessageFormatter();
};

SharedFormatter& sharedFormatter() {
  static SharedFormatter shared;
  return shared;
}

}  // namespace

void SetFormatter(std::shared_ptr<Formatter> formatter) {
  SharedFormatter& shared = sharedFormatter();
  std::unique_lock lock(shared.mu);
  shared.formatter = std::move(formatter);
}

std::shared_ptr<Formatter> getFormatter() {
  SharedFormatter& shared = sharedFormatter();
  std::shared_lock lock(shared.mu);
  return shared.formatter;
}

Status backendFormatter::Log(Level level, int calldepth, Record* record) {
  if (b_ == nullptr) {
    return Status::error("logger: no backend");
  }
  Record copy = *record;
  copy.setFormatter(f_);
  return b_->Log(level, calldepth + 1, &copy);
}

std::shared_ptr<Backend> NewBackendFormatter(std::shared_ptr<Backend> b,
                                             std::shared_ptr<Formatter> f) {
  return std::make_shared<backendFormatter>(std::move(b), std::move(f));
}

}  // namespace tolvasp::logging
