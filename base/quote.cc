/*
 * Writes text as double-quoted literals with backslash escapes, and reads double-quoted,
 * single-quoted and backquoted literals back into bytes. Writing goes one decoded code point at a
 * time; a byte that does not decode becomes a \x escape, which unquote turns back into that byte.
 * unquote picks the kind by the first character and uses one escape reader for the two kinds that
 * have escapes. The writers append to the caller's string, while unquote clears it first.
 */
#include "base/quote.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace tolvasp {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly digits hex digits, the highest first: for four digits the shift runs 12, 8, 4, 0.
// Higher bits of value are dropped, so the caller picks a width that holds it.
void appendHex(std::string* out, char prefix, uint32_t value, int digits) {
  out->push_back('\\');
  out->push_back(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kLowerHex[(value >> shift) & 0xf]);
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Reads digits hex digits at in[*pos] into *value.
bool readHex(std::string_view in, size_t* pos, int digits, uint32_t* value) {
  if (in.size() - *pos < static_cast<size_t>(digits)) {
    return false;
  }
  *value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = hexValue(in[*pos + static_cast<size_t>(i)]);
    if (v < 0) {
      return false;
    }
    *value = (*value << 4) | static_cast<uint32_t>(v);
  }
  *pos += static_cast<size_t>(digits);
  return true;
}

// Decodes the escape whose backslash is at in[*pos] and moves past it. A
// quote character is escapable only inside its own kind of quotes.
bool unescape(std::string_view in, size_t* pos, char quote, std::string* out) {
  // Works on a copy of the position; a failed escape leaves *pos and *out as they were.
  size_t p = *pos + 1;
  if (p >= in.size()) {
    return false;
  }
  char c = in[p++];
  uint32_t value = 0;
  switch (c) {
    case 'a':
      out->push_back('\a');
      break;
    case 'b':
      out->push_back('\b');
      break;
    case 'f':
      out->push_back('\f');
      break;
    case 'n':
      out->push_back('\n');
      break;
    case 'r':
      out->push_back('\r');
      break;
    case 't':
      out->push_back('\t');
      break;
    case 'v':
      out->push_back('\v');
      break;
    case '\\':
      out->push_back('\\');
      break;
    case '"':
    case '\'':
      if (c != quote) {
        return false;
      }
      out->push_back(c);
      break;
    case 'x':
      if (!readHex(in, &p, 2, &value)) {
        return false;
      }
      out->push_back(static_cast<char>(value));
      break;
    case 'u':
    case 'U':
      if (!readHex(in, &p, c == 'u' ? 4 : 8, &value)) {
        return false;
      }
      if (value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
        return false;
      }
      appendUtf8(out, static_cast<int32_t>(value));
      break;
    default:
      // An octal escape has exactly three digits; c is the first and two more must follow.
      if (c < '0' || c > '7' || in.size() - p < 2) {
        return false;
      }
      value = static_cast<uint32_t>(c - '0');
      for (int i = 0; i < 2; ++i) {
        char d = in[p++];
        if (d < '0' || d > '7') {
          return false;
        }
        value = value * 8 + static_cast<uint32_t>(d - '0');
      }
      // Three octal digits reach 511 but a byte ends at 255: \377 is the last that fits, \400 is
      // refused.
      if (value > 0377) {
        return false;
      }
      out->push_back(static_cast<char>(value));
  }
  *pos = p;
  return true;
}

}  // namespace

void appendQuotedCodePoint(std::string* out, int32_t cp, char quote,
                           QuoteRange range) {
  // The quote and the backslash are tested before the printable characters, which go out unescaped
  // and would end or alter the literal.
  if (cp == quote || cp == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(cp));
    return;
  }
  if (isPrintable(cp) && (range == QuoteRange::kPrintable || cp < 0x80)) {
    appendUtf8(out, cp);
    return;
  }
  switch (cp) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7f) {
    appendHex(out, 'x', static_cast<uint32_t>(cp), 2);
  } else if (cp < 0x10000) {
    appendHex(out, 'u', static_cast<uint32_t>(cp), 4);
  } else {
    appendHex(out, 'U', static_cast<uint32_t>(cp), 8);
  }
}

void appendQuoted(std::string* out, std::string_view text, QuoteRange range) {
  out->push_back('"');
  for (size_t pos = 0; pos < text.size();) {
    int32_t cp;
    size_t n = decodeUtf8(text, pos, &cp);
    if (n == 0) {
      appendHex(out, 'x', static_cast<unsigned char>(text[pos]), 2);
      ++pos;
      continue;
    }
    appendQuotedCodePoint(out, cp, '"', range);
    pos += n;
  }
  out->push_back('"');
}

std::string quote(std::string_view text, QuoteRange range) {
  std::string out;
  appendQuoted(&out, text, range);
  return out;
}

// Nothing can be escaped between backquotes, so text that needs an escape is refused. That takes
// in the carriage return, which unquote drops from a backquoted body.
bool canBackquote(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    int32_t cp;
    size_t n = decodeUtf8(text, pos, &cp);
    if (n == 0 || cp == 0xFEFF || cp == '`' || (cp < ' ' && cp != '\t') ||
        cp == 0x7F) {
      return false;
    }
    pos += n;
  }
  return true;
}

bool showsPlain(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f) {
        return false;
      }
      ++pos;
      continue;
    }
    int32_t cp = 0;
    const size_t n = decodeUtf8(text, pos, &cp);
    // Code points 0x80 to 0x9f are control characters too; 0xa0 is the first that passes.
    if (n == 0 || cp <= 0x9f) {
      return false;
    }
    pos += n;
  }
  return true;
}

void appendShown(std::string* out, std::string_view text) {
  if (showsPlain(text)) {
    out->append(text);
  } else {
    appendQuoted(out, text);
  }
}

std::string shown(std::string_view text) {
  std::string out;
  appendShown(&out, text);
  return out;
}

// On false *out may hold the part decoded so far. The view in must not point into *out, which is
// cleared before in is read.
bool unquote(std::string_view in, std::string* out) {
  out->clear();
  if (in.size() < 2) {
    return false;
  }
  const char quote = in.front();
  if (quote == '`') {
    if (in.back() != '`') {
      return false;
    }
    std::string_view body = in.substr(1, in.size() - 2);
    if (body.find('`') != std::string_view::npos) {
      return false;
    }
    for (char c : body) {
      if (c != '\r') {
        out->push_back(c);
      }
    }
    return true;
  }
  if (quote == '\'') {
    size_t pos = 1;
    char c = in[pos];
    if (c == '\\') {
      if (!unescape(in, &pos, quote, out)) {
        return false;
      }
    } else {
      if (c == '\'' || c == '\n') {
        return false;
      }
      size_t n = utf8SequenceLength(in, pos);
      out->append(in.substr(pos, n));
      pos += n;
    }
    // Exactly one character or escape fits: 'ab' has size 4 but pos is 2 after the a, so it fails.
    // The length test comes first and keeps in[pos] in range.
    return pos + 1 == in.size() && in[pos] == '\'';
  }
  if (quote != '"') {
    return false;
  }
  size_t pos = 1;
  while (true) {
    // An escape may have used up the last byte: the three characters "\" leave pos at 3, the size.
    if (pos >= in.size()) {
      return false;  // no closing quote
    }
    char c = in[pos];
    if (c == '"') {
      break;
    }
    if (c == '\n') {
      return false;
    }
    if (c == '\\') {
      if (!unescape(in, &pos, quote, out)) {
        return false;
      }
      continue;
    }
    out->push_back(c);
    ++pos;
  }
  return pos + 1 == in.size();  // nothing after the closing quote
}

}  // namespace tolvasp
