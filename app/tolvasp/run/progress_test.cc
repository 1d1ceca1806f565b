#include "app/tolvasp/run/progress.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

const ProgressScreen kPipe = {false, 0};
const ProgressScreen kUnknownWidth = {true, 0};

ProgressScreen terminal(int columns) {
  return {true, columns};
}

std::string spaces(size_t n) {
  return std::string(n, ' ');
}
std::string repeat(char c, size_t n) {
  return std::string(n, c);
}

TEST(Progress, LinesFitTheScreen) {
  // 79 bytes: one too many for the fixed form.
  const std::string p79 = repeat('h', 40) + repeat('m', 4) + repeat('t', 35);
  const std::string fixed_cut =
      "\r  " + repeat('h', 40) + "..." + repeat('t', 35);
  const std::string photos = "\xe5\x86\x99\xe7\x9c\x9f";   // 2 wide characters
  const std::string accents = "\xc3\xa9\xc3\xa9\xc3\xa9";  // 3 narrow ones
  const std::string combined = "e\xcc\x81";  // e and a combining accent
  struct Case {
    const char* what;
    ProgressScreen screen;
    std::string path;
    std::string line;
  } const kCases[] = {
      // Off a terminal, or wide enough, or of unknown width: the fixed form.
      {"pipe short", kPipe, "a/b", "\r  a/b" + spaces(75)},
      {"pipe 78", kPipe, repeat('x', 78), "\r  " + repeat('x', 78)},
      {"pipe 79", kPipe, p79, fixed_cut},
      {"pipe of any size", {false, 40}, p79, fixed_cut},
      {"unknown width", kUnknownWidth, p79, fixed_cut},
      {"80 columns", terminal(80), p79, fixed_cut},
      {"80 columns short", terminal(80), "a/b", "\r  a/b" + spaces(75)},
      {"100 columns", terminal(100), p79, fixed_cut},
      // Off a terminal the padding counts code points, as it always did.
      {"pipe wide characters", kPipe, photos, "\r  " + photos + spaces(76)},
      {"pipe combining", kPipe, combined, "\r  " + combined + spaces(76)},
      {"pipe invalid bytes", kPipe, "\xff\xfe", "\r  \xff\xfe" + spaces(76)},
      // On a terminal it counts the columns shown.
      {"wide characters", terminal(100), photos, "\r  " + photos + spaces(74)},
      {"narrow characters", terminal(100), accents,
       "\r  " + accents + spaces(75)},
      {"combining", terminal(100), combined, "\r  " + combined + spaces(77)},
      {"invalid bytes", terminal(40), "\xff\xfe", "\r  \xff\xfe" + spaces(35)},
      // Below 80 columns: the width less three, cut 40:35.
      {"40 short", terminal(40), "a/b", "\r  a/b" + spaces(34)},
      {"40 exact", terminal(40), repeat('x', 37), "\r  " + repeat('x', 37)},
      {"40 one more", terminal(40), repeat('h', 20) + repeat('t', 18),
       "\r  " + repeat('h', 18) + "..." + repeat('t', 16)},
      {"40 long", terminal(40), p79,
       "\r  " + repeat('h', 18) + "..." + repeat('t', 16)},
      {"79 long", terminal(79), p79,
       "\r  " + repeat('h', 38) + "..." + repeat('t', 35)},
      // The cut is made on bytes: the head ends inside a character, whose
      // first byte then shows as one column.
      {"cut inside a character", terminal(40),
       repeat('a', 17) + photos + repeat('z', 30),
       "\r  " + repeat('a', 17) + "\xe5..." + repeat('z', 16)},
      {"cut wide characters", terminal(40), photos + "/" + repeat('n', 40),
       "\r  " + photos + "/" + repeat('n', 11) + "..." + repeat('n', 16) +
           spaces(2)},
      // Hardly any room.
      {"7 columns", terminal(7), "abcdef", "\r  ...f"},
      {"5 columns", terminal(5), "abc", "\r  ab"},
      {"3 columns", terminal(3), "abc", "\r  "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(progressLine(c.path, c.screen), c.line);
  }
}

TEST(Progress, TheEndLineCoversTheLastProgressLine) {
  const std::string coloured = "\x1b[32mDone searching.\x1b[0m";
  struct Case {
    const char* what;
    ProgressScreen screen;
    std::string text;
    std::string line;
  } const kCases[] = {
      {"pipe", kPipe, "Done searching.", "\r  Done searching." + spaces(63)},
      // Off a terminal the colour codes count, as they always did.
      {"pipe coloured", kPipe, coloured, "\r  " + coloured + spaces(54)},
      {"unknown width", kUnknownWidth, coloured,
       "\r  " + coloured + spaces(63)},
      {"80 columns", terminal(80), coloured, "\r  " + coloured + spaces(63)},
      {"100 columns", terminal(100), coloured, "\r  " + coloured + spaces(63)},
      {"40 columns", terminal(40), coloured, "\r  " + coloured + spaces(22)},
      {"40 columns plain", terminal(40), "Done searching.",
       "\r  Done searching." + spaces(22)},
      // Never shortened.
      {"10 columns", terminal(10), coloured, "\r  " + coloured},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(progressEndLine(c.text, c.screen), c.line + "\n");
  }
}

// A pseudo-terminal pair; the far end is what a program's standard error
// would be.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    }
  }
  ~Pty() {
    if (slave_ >= 0) {
      close(slave_);
    }
    if (master_ >= 0) {
      close(master_);
    }
  }
  int fd() const { return slave_; }
  bool resize(unsigned short columns) {
    struct winsize size = {};
    size.ws_row = 30;
    size.ws_col = columns;
    return ioctl(master_, TIOCSWINSZ, &size) == 0;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(Progress, QueryTellsTerminalsAndTheirWidth) {
  Pty pty;
  ASSERT_GE(pty.fd(), 0);
  ASSERT_TRUE(pty.resize(40));
  ProgressScreen s = queryProgressScreen(pty.fd());
  EXPECT_TRUE(s.terminal);
  EXPECT_EQ(s.columns, 40);
  // A terminal that does not know its size.
  ASSERT_TRUE(pty.resize(0));
  s = queryProgressScreen(pty.fd());
  EXPECT_TRUE(s.terminal);
  EXPECT_EQ(s.columns, 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  s = queryProgressScreen(fds[1]);
  EXPECT_FALSE(s.terminal);
  EXPECT_EQ(s.columns, 0);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace tolvasp
