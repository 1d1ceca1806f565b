// Unicode case mapping of byte strings through utf8proc. Bytes that are not
// part of a valid UTF-8 sequence are kept unchanged, so no name is mangled.
// Pure functions; thread-safe.
#ifndef TOLVASP_BASE_UNICODE_H_
#define TOLVASP_BASE_UNICODE_H_

#include <string>
#include <string_view>

namespace tolvasp {

// The Unicode (simple) lower-case mapping of every code point.
std::string toLower(std::string_view text);
// toLower into *out, whose capacity is reused: for a name lowered on every
// move.
void toLowerInto(std::string_view text, std::string* out);
// Whether a and b are equal under Unicode simple case folding: code point by
// code point through their case orbits (k, K and the Kelvin sign are one);
// invalid bytes compare exactly.
bool equalFold(std::string_view a, std::string_view b);
// Whether text is valid UTF-8 throughout.
bool validUtf8(std::string_view text);
// Length of the UTF-8 sequence at text[pos], or 1 for a byte that does not
// start a valid sequence. pos must be < text.size().
size_t utf8SequenceLength(std::string_view text, size_t pos);

}  // namespace tolvasp

#endif  // TOLVASP_BASE_UNICODE_H_
