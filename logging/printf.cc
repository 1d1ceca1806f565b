/*
 * Renders argument values as text under printf-style rules. Sprintf copies the literal text, reads
 * the flags, width, precision and verb of each conversion in that order, and hands the next
 * argument to formatValue; Sprint and defaultText enter there with a plain 'v'. A Redactor is
 * first replaced by its substitute, then the kind of the value picks the integer, float or text
 * routine, which builds its text and pads it last. Mistakes in a format are reported inside the
 * output. A '*' uses up an argument too, so reading order decides which value each verb gets.
 */
#include "logging/printf.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/quote.h"
#include "base/utf8.h"

namespace tolvasp::logging {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// One parsed conversion. width and prec count only with has_width and has_prec, because a
// precision of 0 differs from none: "%.0f" prints no decimals, "%f" prints six. After parsing, a
// width in use is not negative, and minus excludes zero.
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
  if (!conv.has_width) {
    out->append(body);  // nothing to count the code points for
    return;
  }
  size_t n = codePointCount(body);
  // The comparison comes first because the subtraction is unsigned and would wrap for a body wider
  // than the width. A single two-byte letter at width 5 gets 4 fill characters.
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
  // A substitute may itself be a Redactor. After eight steps a fixed text takes its place, so one
  // that keeps returning itself cannot loop forever, and the result is never a kRedactor.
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
  // The fresh Conversion drops the flags and width meant for the bad verb. Every kind accepts 'v',
  // so this call cannot end up in badVerb again.
  formatValue(out, v, 'v', Conversion());
  *out += ')';
}

// Builds the number backwards, lowest digit first, then prefix and sign, and reverses it at the
// end. Under "%05d", -42 gets a precision of 4: "24" grows to "2400", then "2400-", which reads
// "-0042".
void formatInteger(std::string* out, uint64_t u, bool negative, int base,
                   bool upper, Conversion conv) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  int prec = 0;
  if (conv.has_prec) {
    prec = conv.prec;
    // An explicit precision of 0 prints the number 0 as no digits at all, leaving just the
    // padding.
    if (prec == 0 && u == 0) {
      conv.zero = false;
      pad(out, "", conv, false);
      return;
    }
  } else if (conv.zero && conv.has_width) {
    // Zeros added as digits land behind the sign; padding the finished text would put them in
    // front of it. An explicit precision takes precedence over the '0' flag.
    prec = conv.width;
    if (negative || conv.plus || conv.space) {
      --prec;  // room for the sign
    }
  }
  std::string body;
  // Runs at least once, so that 0 still gives a digit.
  do {
    body += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(body.size()) < prec) {
    body += '0';
  }
  // Prefixes go on reversed as well: "b0" ends as "0b". For octal, body.back() is the leading
  // digit, so a number that already starts with 0 gets no second one.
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
  // For 1234.5 this gives "1.2345e+03": digits becomes "12345", exp 3 and *point 4, so the decimal
  // point stands after the fourth digit.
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
  // from_chars accepts a minus sign but no plus, so "+03" would leave exp at 0.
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
  // 1000000 has exponent 6 and prints as "1e+06"; 100000 has exponent 5 and goes on to the plain
  // form below.
  if (exp < -4 || exp >= 6) {
    out += d[0];
    if (nd > 1) {
      out += '.';
      out.append(d, 1);
    }
    out += upper ? 'E' : 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in printf.
    if (a < 10) {
      out += '0';
    }
    out += std::to_string(a);
    return out;
  }
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) {
      // Zeros stand in where the digits end before the decimal point: "1" with dp 6 gives
      // "100000".
      out += i < nd ? d[static_cast<size_t>(i)] : '0';
    }
  } else {
    out += '0';
  }
  // For 0.00012 the digits are "12" and dp is -3, so frac is 5: j runs from -3 to 1, and its three
  // negative positions print as the zeros after the point.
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

// Formats the magnitude and keeps the sign apart, so that zeros can go between them: "%08.2f" of
// -3.5 gives "-0003.50".
void formatFloat(std::string* out, double v, char32_t verb, Conversion conv) {
  // signbit also sees negative zero, which a test for v < 0 would miss.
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
    // The verb fits into one char because formatResolved lets only 'v' and the e, f and g letters
    // through. printf has no 'v', so it becomes 'g'.
    char letter = verb == 'v' ? 'g' : static_cast<char>(verb);
    int prec = conv.has_prec ? conv.prec : 6;
    std::string fmt_text = conv.sharp ? "%#.*" : "%.*";
    fmt_text += letter;
    // The first call measures and the second writes. The extra byte is for the terminating null
    // and is cut off afterwards.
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
    // Infinity shows its sign even without the '+' flag.
    sign = "+";
  } else if (conv.space && !std::isnan(v)) {
    sign = " ";
  }
  // Infinity and NaN do not take zeros; they fall through to padding with spaces.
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

// Works on bytes, so the precision counts bytes here and not code points. For "hi", "%x" gives
// "6869", "% x" gives "68 69", "%#x" gives "0x6869" and "%# x" gives "0x68 0x69".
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
    // Where char is signed, a byte above 0x7F would otherwise give a negative index into digits.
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
      // The text is cut before it is quoted, so the precision counts its content and the closing
      // quote is not lost.
      std::string_view t =
          conv.has_prec ? firstCodePoints(text, static_cast<size_t>(conv.prec))
                        : text;
      // Text that canBackquote refuses gets ordinary quotes in spite of the '#' flag.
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
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t, where
  // -i would overflow.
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
      // Numbers outside the Unicode range print as the replacement character U+FFFD, which also
      // keeps the cast to int32_t in range.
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
      // At least four digits: 65 prints as "U+0041".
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

// formatValue of a value that is no Redactor.
void formatResolved(std::string* out, const Value& v, char32_t verb,
                    const Conversion& conv) {
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kError:
      formatText(out, v.text(), verb, v, conv);
      return;
    case Value::Kind::kLevel:
      // The text verbs print the level's name. Other verbs see its number, so %x gives that number
      // in hex and not the bytes of the name.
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
      // The number verbs stay in uint64_t, since values above the int64_t maximum would turn
      // negative in formatSigned. The character verbs can go there because of the bound check
      // before the cast.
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

void formatValue(std::string* out, const Value& value, char32_t verb,
                 const Conversion& conv) {
  // Most values are no Redactor; they are formatted without a copy.
  if (value.kind() != Value::Kind::kRedactor) {
    formatResolved(out, value, verb, conv);
    return;
  }
  // The temporary from resolve lives until this call returns, so the reference to it stays valid.
  formatResolved(out, resolve(value), verb, conv);
}

// Limits widths and precisions alike, whether written in the format or taken from an argument.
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
      // Starting again from 0 keeps n * 10 within int while the remaining digits are consumed.
      // Stopping early would leave them to be read as the verb.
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
  // The argument counts as used even when it is rejected below, so the verb takes the one after
  // it.
  ++*next;
  int64_t n;
  if (v.kind() == Value::Kind::kInt) {
    n = v.int_value();
  } else if (v.kind() == Value::Kind::kUint && v.uint_value() <= kMaxWidth) {
    n = static_cast<int64_t>(v.uint_value());
  } else {
    return false;
  }
  // Both sides are checked because a width may be negative here; the caller turns it round.
  if (n > kMaxWidth || n < -kMaxWidth) {
    return false;
  }
  *number = static_cast<int>(n);
  return true;
}

// Reads the flags of a conversion ("#0+- ") at *pos into *conv.
void readFlags(std::string_view format, size_t* pos, Conversion* conv) {
  for (bool more = true; more && *pos < format.size();) {
    switch (format[*pos]) {
      case '#':
        conv->sharp = true;
        ++*pos;
        break;
      case '0':
        // '-' wins over '0' in either order: here when it came first, in its own case when it
        // comes later.
        conv->zero = !conv->minus;
        ++*pos;
        break;
      case '+':
        conv->plus = true;
        ++*pos;
        break;
      case '-':
        conv->minus = true;
        conv->zero = false;
        ++*pos;
        break;
      case ' ':
        conv->space = true;
        ++*pos;
        break;
      default:
        more = false;
    }
  }
}

// Reads the width and the precision at *pos into *conv, taking "*" values
// from args at *next; a bad one is reported into *out.
void readWidthAndPrecision(std::string_view format, size_t* pos,
                           const std::vector<Value>& args, size_t* next,
                           Conversion* conv, std::string* out) {
  if (*pos < format.size() && format[*pos] == '*') {
    ++*pos;
    if (intArg(args, next, &conv->width)) {
      conv->has_width = true;
      // A negative width argument means left alignment: -5 acts like "-5" written in the format.
      if (conv->width < 0) {
        conv->width = -conv->width;
        conv->minus = true;
        conv->zero = false;
      }
    } else {
      *out += "%!(BADWIDTH)";
    }
  } else {
    bool too_large;
    conv->has_width = parseNumber(format, pos, &conv->width, &too_large);
    if (too_large) {
      *out += "%!(BADWIDTH)";
    }
  }
  if (*pos < format.size() && format[*pos] == '.') {
    ++*pos;
    if (*pos < format.size() && format[*pos] == '*') {
      ++*pos;
      conv->has_prec = intArg(args, next, &conv->prec);
      // A negative precision has no such second meaning. It is reported, and the value then prints
      // as if no precision were given.
      if (conv->has_prec && conv->prec < 0) {
        conv->has_prec = false;
      }
      if (!conv->has_prec) {
        *out += "%!(BADPREC)";
      }
    } else {
      bool too_large;
      parseNumber(format, pos, &conv->prec, &too_large);
      // A point without digits means precision 0, so the return value of parseNumber is not used:
      // "%.f" acts like "%.0f".
      conv->has_prec = !too_large;
      if (too_large) {
        *out += "%!(BADPREC)";
      }
    }
  }
}

}  // namespace

std::string Sprintf(std::string_view format, const std::vector<Value>& args) {
  // Room for the format and the texts as they are, so that the common line
  // is built without growing.
  size_t size = format.size();
  for (const Value& arg : args) {
    // text() is empty for numbers and Redactors, so they add nothing to the estimate and out may
    // still grow for them.
    size += arg.text().size();
  }
  std::string out;
  out.reserve(size);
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
    readFlags(format, &pos, &conv);
    readWidthAndPrecision(format, &pos, args, &next, &conv, &out);
    // The format ended before a verb. Arguments not yet used are still reported after the loop.
    if (pos >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    int32_t rune;
    size_t n = decodeUtf8(format, pos, &rune);
    // When nothing can be decoded, one byte is skipped so that the loop moves on, and U+FFFD is
    // then reported as a verb that does not fit or lacks its argument.
    if (n == 0) {
      rune = 0xFFFD;
      n = 1;
    }
    pos += n;
    char32_t verb = static_cast<char32_t>(rune);
    // A percent sign takes no argument, so it is handled before the check for a missing one.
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
      // Resolved first, so that typeName names the kind of the substitute and matches the text
      // printed after it.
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

// The space depends on position and not on content, so an empty text between two others leaves two
// spaces. An empty list gives an empty string.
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

}  // namespace tolvasp::logging
