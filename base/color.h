// Terminal colouring of message texts. Each stream's colour is decided by
// that stream: the texts coloured here are messages, which go to standard
// error, so colour is off when NO_COLOR is non-empty, TERM is "dumb" or
// standard error is not a terminal; that is decided once, on first use.
// Safe to call from any thread after that.
#ifndef TOLVASP_BASE_COLOR_H_
#define TOLVASP_BASE_COLOR_H_

#include <string>
#include <string_view>

namespace tolvasp {

// Whether the colouring functions add control sequences.
bool colorEnabled();
// Overrides the decision (tests, or start-up code that knows better).
void setColorEnabled(bool on);
// What the environment asks for of a stream: the rule above, on the given
// values and whether the stream is a terminal.
bool colorWanted(const char* no_color, const char* term, bool stream_is_tty);

std::string yellow(std::string_view text);  // SGR 33 ... SGR 0
std::string red(std::string_view text);     // SGR 31 ... SGR 0
std::string green(std::string_view text);   // SGR 32 ... SGR 0
std::string bold(std::string_view text);    // SGR 1 ... SGR 22

}  // namespace tolvasp

#endif  // TOLVASP_BASE_COLOR_H_
