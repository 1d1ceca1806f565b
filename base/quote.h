// The quoting codec: double-quoted literals with backslash escapes, as the
// history log stores paths and the logger's %q prints texts, and the
// reading of such literals back. Any byte string survives a round trip,
// also one that is not UTF-8. Pure functions; thread-safe.
#ifndef TOLVASP_BASE_QUOTE_H_
#define TOLVASP_BASE_QUOTE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvasp {

// Which code points a quoted literal shows as they are; the rest are
// escaped.
enum class QuoteRange {
  kPrintable,  // every printable code point (see isPrintable)
  kAscii,      // printable ASCII only, so the literal is pure ASCII
};

// Appends text as a double-quoted literal: '"' and '\' get a backslash,
// \a \b \f \n \r \t \v stand for themselves, other control characters and
// every byte outside a valid UTF-8 sequence become \xNN, and code points
// outside range become \uNNNN or \UNNNNNNNN (lower-case hex). No raw TAB,
// line feed or NUL is left, and unquote() gives text back.
void appendQuoted(std::string* out, std::string_view text,
                  QuoteRange range = QuoteRange::kPrintable);
// appendQuoted into a new string.
std::string quote(std::string_view text,
                  QuoteRange range = QuoteRange::kPrintable);
// Appends one code point as appendQuoted would inside quote characters
// quote ('"' or '\''), which is then the one quote escaped. cp must be in
// 0..U+10FFFF; surrogates are escaped as \uNNNN.
void appendQuotedCodePoint(std::string* out, int32_t cp, char quote,
                           QuoteRange range);
// Whether text can stand between back quotes as it is: valid UTF-8 with no
// back quote, byte order mark or control character other than TAB.
bool canBackquote(std::string_view text);
// Whether text can be shown on a line as it is: valid UTF-8 without a
// control character (below 0x20, 0x7f, or a C1 control U+0080 to U+009F,
// which some terminals read as the start of an escape).
bool showsPlain(std::string_view text);
// Appends text as it is when it showsPlain, else quoted as appendQuoted
// does: a name in a report line then stays on that line and can replay no
// terminal escape.
void appendShown(std::string* out, std::string_view text);
// appendShown into a new string.
std::string shown(std::string_view text);
// Reads one complete literal: double-quoted with escapes (\x, \u, \U,
// three octal digits and the single letters above), back-quoted taken
// literally less its carriage returns, or one character in single quotes.
// Raw bytes in the literal are kept, also where they are not UTF-8. False,
// with *out holding what was read before the fault, when in is anything else.
bool unquote(std::string_view in, std::string* out);

}  // namespace tolvasp

#endif  // TOLVASP_BASE_QUOTE_H_
