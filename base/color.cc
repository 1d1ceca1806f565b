/*
 * Adds terminal control sequences to message text, or returns a plain copy when colour is off. The
 * four colouring functions go through wrap, which asks colorEnabled on each call. The answer sits
 * in one shared atomic, filled from the environment on the first query unless setColorEnabled
 * stored a value before.
 */
#include "base/color.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tolvasp {
namespace {

std::atomic<int>& colorState() {
  // -1: not decided yet; 0 off; 1 on.
  static std::atomic<int> state{-1};
  return state;
}

std::string wrap(std::string_view text, std::string_view on,
                 std::string_view off) {
  if (!colorEnabled()) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + on.size() + off.size());
  out += on;
  out += text;
  out += off;
  return out;
}

}  // namespace

bool colorWanted(const char* no_color, const char* term, bool stream_is_tty) {
  if (no_color != nullptr && no_color[0] != '\0') {
    return false;
  }
  if (term != nullptr && std::strcmp(term, "dumb") == 0) {
    return false;
  }
  return stream_is_tty;
}

bool colorEnabled() {
  int state = colorState().load(std::memory_order_relaxed);
  if (state < 0) {
    state = colorWanted(std::getenv("NO_COLOR"), std::getenv("TERM"),
                        isatty(STDERR_FILENO) == 1)
                ? 1
                : 0;
    int expected = -1;
    // Stores the decision only while the state is still -1. If another thread or setColorEnabled
    // came first, expected receives the stored value, so an override of 0 beats a computed 1.
    if (!colorState().compare_exchange_strong(expected, state)) {
      state = expected;
    }
  }
  return state == 1;
}

void setColorEnabled(bool on) {
  colorState().store(on ? 1 : 0);
}

std::string yellow(std::string_view text) {
  return wrap(text, "\033[33m", "\033[0m");
}
std::string red(std::string_view text) {
  return wrap(text, "\033[31m", "\033[0m");
}
std::string green(std::string_view text) {
  return wrap(text, "\033[32m", "\033[0m");
}
// SGR 22 ends only the weight, so a surrounding colour survives.
std::string bold(std::string_view text) {
  return wrap(text, "\033[1m", "\033[22m");
}

}  // namespace tolvasp
