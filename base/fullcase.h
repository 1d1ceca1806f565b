// Unicode's full case mappings of UTF-8 text through ICU, in the root locale:
// one code point may become several ("ß" upper-cases to "SS", "ﬁ" to "FI",
// "İ" lower-cases to "i" and a combining dot), and lower-casing gives a
// final sigma by its context in the text it is handed. The text must be
// valid UTF-8; callers hand over stray bytes on their own. Thread-safe.
#ifndef TOLVASP_BASE_FULLCASE_H_
#define TOLVASP_BASE_FULLCASE_H_

#include <string>
#include <string_view>

namespace tolvasp {

// Appends text upper-cased to *out.
void appendUpper(std::string_view text, std::string* out);
// Appends text lower-cased to *out.
void appendLower(std::string_view text, std::string* out);
// Appends text title-cased as one word to *out: its first character in
// title case ("ß" gives "Ss", "ǆ" gives "ǅ"), the rest as it is.
void appendTitle(std::string_view text, std::string* out);

}  // namespace tolvasp

#endif  // TOLVASP_BASE_FULLCASE_H_
