#include "natorder/natorder.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <utility>

namespace tolvasp::natorder {
namespace {

std::atomic<bool> g_list_ignore_case{false};

// Chunks are maximal runs of ASCII digits and of anything else. Latin-1
// makes every byte one character, so a byte that is not valid UTF-8 is a
// non-digit like any other instead of being skipped.
const RE2& chunkRe() {
  static const RE2 re("(\\d+|\\D+)", [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
  }());
  return re;
}

// The chunk that starts at *pos; *pos moves past it.
std::string_view nextChunk(std::string_view text, size_t* pos) {
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  if (!chunkRe().Match(whole, *pos, text.size(), RE2::ANCHOR_START, &match,
                       1)) {
    // Cannot happen: the two classes cover every byte.
    std::string_view rest = text.substr(*pos);
    *pos = text.size();
    return rest;
  }
  *pos += match.size();
  return std::string_view(match.data(), match.size());
}

// Reads a digit chunk as a signed 64-bit value; fails for non-digit chunks
// and for values above 9223372036854775807.
bool readNumber(std::string_view chunk, int64_t* value) {
  if (chunk.empty() || chunk[0] < '0' || chunk[0] > '9') {
    return false;
  }
  auto res = std::from_chars(chunk.data(), chunk.data() + chunk.size(), *value);
  return res.ec == std::errc() && res.ptr == chunk.data() + chunk.size();
}

// The Unicode lower-case mapping; bytes that are not valid UTF-8 stay.
std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(
        reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
        static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (n <= 0) {
      out += text[pos];
      ++pos;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    pos += static_cast<size_t>(n);
  }
  return out;
}

// Negative when a goes first, positive when b does, 0 when the two are
// equal chunk by chunk with as many chunks. Compare is order <= 0.
int order(std::string_view a, std::string_view b, bool ignore_case) {
  if (a.empty()) {
    return b.empty() ? 0 : -1;
  }
  if (b.empty()) {
    return 1;
  }
  std::string lower_a;
  std::string lower_b;
  if (ignore_case) {
    lower_a = toLower(a);
    lower_b = toLower(b);
    a = lower_a;
    b = lower_b;
  }
  size_t pa = 0;
  size_t pb = 0;
  while (pa < a.size() && pb < b.size()) {
    std::string_view ca = nextChunk(a, &pa);
    std::string_view cb = nextChunk(b, &pb);
    int64_t va;
    int64_t vb;
    bool both_numbers = readNumber(ca, &va) && readNumber(cb, &vb);
    if (both_numbers && va != vb) {
      return va < vb ? -1 : 1;
    }
    if (!both_numbers && ca != cb) {
      // string_view compares as unsigned bytes; a proper prefix is smaller.
      return ca < cb ? -1 : 1;
    }
    bool a_done = pa >= a.size();
    bool b_done = pb >= b.size();
    if (a_done || b_done) {
      return a_done && b_done ? 0 : (a_done ? -1 : 1);
    }
  }
  return 0;
}

}  // namespace

bool Compare(std::string_view a, std::string_view b, bool ignoreCase) {
  return order(a, b, ignoreCase) <= 0;
}

bool Less(std::string_view a, std::string_view b, bool ignoreCase) {
  return order(a, b, ignoreCase) < 0;
}

void setListIgnoreCase(bool on) {
  g_list_ignore_case.store(on);
}

bool listIgnoreCase() {
  return g_list_ignore_case.load();
}

bool stringSlice::Less(size_t i, size_t j) const {
  return Compare((*texts_)[i], (*texts_)[j], listIgnoreCase());
}

void stringSlice::Swap(size_t i, size_t j) {
  std::swap((*texts_)[i], (*texts_)[j]);
}

void Sort(std::vector<std::string>* names) {
  bool ignore_case = listIgnoreCase();
  // std::sort may run past the range when the comparator is not a strict
  // weak ordering (huge digit runs make ours cyclic). stable_sort only
  // merges and binary-searches within bounds, so it is safe either way.
  std::stable_sort(names->begin(), names->end(),
                   [ignore_case](const std::string& a, const std::string& b) {
                     return natorder::Less(a, b, ignore_case);
                   });
}

}  // namespace tolvasp::natorder
