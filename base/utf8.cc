/*
 * Puts utf8proc behind one decoder, whose result codePointCount and firstCodePoints both use as
 * their step through text, so they divide it at the same places.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace tolvasp {

size_t decodeUtf8(std::string_view text, size_t pos, int32_t* cp) {
  // utf8proc_iterate sets its output to -1 on failure, so it gets a local and not cp.
  utf8proc_int32_t decoded = -1;
  utf8proc_ssize_t n = utf8proc_iterate(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
      static_cast<utf8proc_ssize_t>(text.size() - pos), &decoded);
  if (n <= 0) {
    return 0;
  }
  *cp = decoded;
  return static_cast<size_t>(n);
}

void appendUtf8(std::string* out, int32_t cp) {
  // utf8proc_encode_char does not refuse surrogates itself; past this check cp takes 1 to 4 bytes,
  // which fit buf.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = kReplacementCharacter;
  }
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool isPrintable(int32_t cp) {
  // The space is in category Zs, which comes after So and so outside the range below.
  if (cp == ' ') {
    return true;
  }
  // The categories from Lu to So are the letters, marks, numbers,
  // punctuation and symbols, in that order.
  utf8proc_category_t cat = utf8proc_category(cp);
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

size_t codePointCount(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    int32_t cp;
    size_t n = decodeUtf8(text, pos, &cp);
    // A step of 0 would keep the loop at the same byte forever.
    pos += n == 0 ? 1 : n;
  }
  return count;
}

std::string_view firstCodePoints(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) {
    int32_t cp;
    size_t len = decodeUtf8(text, pos, &cp);
    pos += len == 0 ? 1 : len;
  }
  return text.substr(0, pos);
}

}  // namespace tolvasp
