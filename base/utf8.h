// UTF-8 sequences one at a time, through utf8proc: decoding, encoding,
// counting and the printable test of code points. The quoting codec, the
// case mapping and the logger's printf engine all decode through here, so
// they agree on what is valid. Pure functions; thread-safe.
#ifndef TOLVASP_BASE_UTF8_H_
#define TOLVASP_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvasp {

// The code point U+FFFD, which stands in for what cannot be encoded.
inline constexpr int32_t kReplacementCharacter = 0xFFFD;

// Decodes the UTF-8 sequence at text[pos] (pos < text.size()): its length
// with *cp set, or 0, leaving *cp as it was, when the bytes there do not
// start a valid sequence (overlong forms and surrogates are invalid).
size_t decodeUtf8(std::string_view text, size_t pos, int32_t* cp);
// Appends the UTF-8 encoding of cp; a value that is no Unicode scalar
// (negative, a surrogate, above U+10FFFF) appends U+FFFD instead.
void appendUtf8(std::string* out, int32_t cp);
// Whether cp is a letter, mark, number, punctuation or symbol, or the ASCII
// space: what may be shown as it is inside a quoted literal.
bool isPrintable(int32_t cp);
// Code points in text; each byte outside a valid sequence counts as one.
size_t codePointCount(std::string_view text);
// The first n code points of text, counted as codePointCount does.
std::string_view firstCodePoints(std::string_view text, size_t n);

}  // namespace tolvasp

#endif  // TOLVASP_BASE_UTF8_H_
