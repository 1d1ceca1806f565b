/*
 * Lowers, compares and checks byte strings one decoded code point at a time. A decodeUtf8 result
 * of 0 marks a byte outside a valid sequence: lowering copies it, equalFold wants the same byte on
 * both sides, and validUtf8 fails. The ASCII short cuts give the same result as decoding would.
 */
#include "base/unicode.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace tolvasp {
namespace {

// One representative of a code point's simple case orbit.
int32_t foldKey(int32_t cp) {
  // Going up first joins letters with several lower-case forms: final sigma U+03C2 and sigma
  // U+03C3 both rise to U+03A3 and come down as U+03C3. Lowering alone would keep them apart.
  return utf8proc_tolower(utf8proc_toupper(cp));
}

}  // namespace

size_t utf8SequenceLength(std::string_view text, size_t pos) {
  int32_t cp;
  size_t n = decodeUtf8(text, pos, &cp);
  return n == 0 ? 1 : n;
}

bool validUtf8(std::string_view text) {
  int32_t cp;
  for (size_t pos = 0; pos < text.size();) {
    // Most names are ASCII: skip it eight bytes at a time.
    uint64_t word;
    if (text.size() - pos >= sizeof word) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      // ASCII bytes have their top bit clear, and the mask tests that bit in all eight bytes at
      // once.
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t n = decodeUtf8(text, pos, &cp);
    if (n == 0) {
      return false;
    }
    pos += n;
  }
  return true;
}

std::string toLower(std::string_view text) {
  std::string out;
  toLowerInto(text, &out);
  return out;
}

void toLowerInto(std::string_view text, std::string* out) {
  // The ASCII bytes before the first other one, the whole of most names,
  // are copied and lowered in place in plain passes.
  size_t ascii = 0;
  while (ascii < text.size() &&
         static_cast<unsigned char>(text[ascii]) < 0x80) {
    ++ascii;
  }
  out->assign(text.substr(0, ascii));
  for (char& c : *out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
  }
  if (ascii == text.size()) {
    return;
  }
  // Only a first guess: lowering can change the length, as when the three bytes of the Kelvin sign
  // become one k.
  out->reserve(text.size());
  int32_t cp;
  for (size_t pos = ascii; pos < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      *out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++pos;
      continue;
    }
    size_t n = decodeUtf8(text, pos, &cp);
    if (n == 0) {
      *out += text[pos];
      ++pos;
      continue;
    }
    appendUtf8(out, utf8proc_tolower(cp));
    pos += n;
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    int32_t ca;
    int32_t cb;
    size_t na = decodeUtf8(a, i, &ca);
    size_t nb = decodeUtf8(b, j, &cb);
    if (na == 0 || nb == 0) {
      if (na != 0 || nb != 0 || a[i] != b[j]) {
        return false;
      }
      ++i;
      ++j;
      continue;
    }
    if (ca != cb && foldKey(ca) != foldKey(cb)) {
      return false;
    }
    // The sides advance by their own lengths, so strings of different sizes can still be equal.
    i += na;
    j += nb;
  }
  // Both must be used up, or "a" would equal "ab".
  return i == a.size() && j == b.size();
}

}  // namespace tolvasp
