// The numbered suffix that tells apart moves onto one name (--fix-conflicts):
// the pattern as the user wrote it, and a name with the suffix put before
// its extension. Expanded here, never by printf. Plain values; reentrant.
#ifndef TOLVASP_APP_RENAME_IDENTITY_SUFFIX_H_
#define TOLVASP_APP_RENAME_IDENTITY_SUFFIX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvasp {

// The text around the one number of a pattern, and its zero-padded width.
struct SuffixPattern {
  std::string before;
  std::string after;
  int width = 0;  // %d: 0; %0Nd: N

  bool operator==(const SuffixPattern& o) const {
    return before == o.before && after == o.after && width == o.width;
  }
};

// The pattern " (%d)" that --fix-conflicts uses when given none.
inline constexpr std::string_view kDefaultSuffixPattern = " (%d)";
// The first number a suffix counts from: the plain name is the first.
inline constexpr int64_t kFirstSuffixNumber = 2;

// Reads text, which must hold exactly one %d or %0Nd (N from 1 to 99), no
// other '%' and no '/'. Fails with InvalidArgument and a one-line message.
Status parseSuffixPattern(std::string_view text, SuffixPattern* out);

// The length of the part of a name that a suffix goes after: all but its
// extension, which runs from its last '.' (a leading '.' starts no
// extension: ".profile" is all stem).
size_t suffixStemSize(std::string_view name);

// name with the suffix for number before its extension, the stem first
// shortened by at least cut bytes, back to the start of a UTF-8 character.
// Empty when cut leaves no stem.
std::string suffixedName(std::string_view name, const SuffixPattern& pattern,
                         int64_t number, size_t cut = 0);

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_IDENTITY_SUFFIX_H_
