#include "app/tolvasp/run/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>

#include "base/unicode.h"
#include "logging/log.h"

namespace tolvasp {
namespace {

// "\r  " and 78 columns fill an 80-column row.
constexpr size_t kFixedWidth = 78;
// Narrower terminals would wrap the fixed line, and a carriage return then
// goes back only to the start of the wrapped row.
constexpr int kNarrowBelow = 80;
// The indent and one column left free, so the cursor never sits at the
// right margin, where terminals differ in when they wrap.
constexpr int kReservedColumns = 3;

size_t textWidth(const ProgressScreen& screen) {
  if (!screen.terminal || screen.columns <= 0 ||
      screen.columns >= kNarrowBelow) {
    return kFixedWidth;
  }
  return screen.columns > kReservedColumns
             ? static_cast<size_t>(screen.columns - kReservedColumns)
             : 0;
}

// The first and last bytes of path with "..." between them, in the
// proportion 40:35, within width bytes; the cut is made on bytes.
std::string shorten(std::string_view path, size_t width) {
  if (path.size() <= width) {
    return std::string(path);
  }
  if (width <= 3) {
    return std::string(path.substr(0, width));
  }
  const size_t kept = width - 3;
  const size_t head = kept * 40 / 75;
  std::string out(path.substr(0, head));
  out += "...";
  out += path.substr(path.size() - (kept - head));
  return out;
}

// Code points of text; a byte outside a valid sequence counts as one.
size_t codePoints(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    pos += utf8SequenceLength(text, pos);
  }
  return count;
}

// The columns text takes on a terminal: control sequences (ESC [ ... final
// byte) take none, wide characters two, combining marks none, and a byte
// outside a valid sequence one (terminals show a replacement character).
size_t screenColumns(std::string_view text) {
  size_t columns = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\x1b' && pos + 1 < text.size() && text[pos + 1] == '[') {
      pos += 2;
      while (pos < text.size() && (text[pos] < 0x40 || text[pos] > 0x7e)) {
        ++pos;
      }
      ++pos;  // the final byte
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(
        reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
        static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (n <= 0) {
      ++columns;
      ++pos;
      continue;
    }
    columns += static_cast<size_t>(utf8proc_charwidth(cp));
    pos += static_cast<size_t>(n);
  }
  return columns;
}

std::string padded(std::string_view text, const ProgressScreen& screen) {
  const size_t width = textWidth(screen);
  const size_t used = screen.terminal ? screenColumns(text) : codePoints(text);
  std::string out = "\r  ";
  out += text;
  if (used < width) {
    out.append(width - used, ' ');
  }
  return out;
}

}  // namespace

void writeProgress(std::string_view text) {
  logging::standardError().flush();  // the lines held so far come first
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

ProgressScreen queryProgressScreen(int fd) {
  ProgressScreen screen;
  screen.terminal = isatty(fd) == 1;
  struct winsize size = {};
  if (screen.terminal && ioctl(fd, TIOCGWINSZ, &size) == 0) {
    screen.columns = size.ws_col;
  }
  return screen;
}

const ProgressScreen& progressScreen() {
  // Asked once: the walk writes a line per directory.
  static const ProgressScreen screen = queryProgressScreen(STDERR_FILENO);
  return screen;
}

std::string progressLine(std::string_view path, const ProgressScreen& screen) {
  return padded(shorten(path, textWidth(screen)), screen);
}

std::string progressTextLine(std::string_view text,
                             const ProgressScreen& screen) {
  return padded(text, screen);
}

std::string progressEndLine(std::string_view text,
                            const ProgressScreen& screen) {
  return padded(text, screen) + "\n";
}

}  // namespace tolvasp
