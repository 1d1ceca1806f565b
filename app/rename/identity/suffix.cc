/*
 * Splits a numbering pattern into the text around its number and a width, then builds names from
 * those parts. The parser writes its result only on success, so a failed call leaves the caller's
 * pattern as it was. suffixedName finds the extension with suffixStemSize, trims the stem before
 * it and puts the expanded pattern between the two.
 */
#include "app/rename/identity/suffix.h"

#include <fmt/format.h>

namespace tolvasp {
namespace {

Status badPattern(std::string_view text) {
  return Status::error(
      ErrorKind::kInvalidArgument,
      fmt::format("invalid pattern of flag --fix-conflicts: \"{}\": it must "
                  "hold exactly one %d or %0Nd and no /",
                  text));
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Status parseSuffixPattern(std::string_view text, SuffixPattern* out) {
  if (text.find('/') != std::string_view::npos) {
    return badPattern(text);
  }
  const size_t percent = text.find('%');
  if (percent == std::string_view::npos) {
    return badPattern(text);
  }
  size_t at = percent + 1;
  int width = 0;
  if (at < text.size() && text[at] == '0') {
    ++at;
    const size_t digits = at;
    // Stops after two digits, which caps the width at 99: "%0100d" leaves its last 0 unread, and
    // that fails the test for 'd' below.
    while (at < text.size() && isDigit(text[at]) && at - digits < 2) {
      width = width * 10 + (text[at] - '0');
      ++at;
    }
    // Width 0 stands for a plain %d, so "%0d" and "%00d" cannot be let through with it.
    if (width == 0) {
      return badPattern(text);
    }
  }
  if (at >= text.size() || text[at] != 'd' ||
      text.find('%', at) != std::string_view::npos) {
    return badPattern(text);
  }
  out->before = std::string(text.substr(0, percent));
  out->after = std::string(text.substr(at + 1));
  out->width = width;
  return Status();
}

size_t suffixStemSize(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

std::string suffixedName(std::string_view name, const SuffixPattern& pattern,
                         int64_t number, size_t cut) {
  size_t stem = suffixStemSize(name);
  // Tested before the subtraction, which would wrap around. An empty name also ends here, even
  // with cut 0.
  if (cut >= stem) {
    return "";
  }
  size_t keep = stem - cut;
  // A continuation byte (10xxxxxx) is inside a character: cut before it.
  // Bytes that are not UTF-8 are cut one at a time.
  while (keep > 0 && keep < stem &&
         (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) {
    --keep;
  }
  // The cut can fall inside the first character: "ğ.txt" cut by 1 goes from keep 1 back to 0.
  if (keep == 0) {
    return "";
  }
  std::string out(name.substr(0, keep));
  out += pattern.before;
  out += pattern.width == 0 ? std::to_string(number)
                            : fmt::format("{:0{}d}", number, pattern.width);
  out += pattern.after;
  out += name.substr(stem);
  return out;
}

}  // namespace tolvasp
