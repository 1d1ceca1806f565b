/*
 * Checks the environment rule on values passed in, so the result does not depend on the terminal
 * the test runs in, and then the exact bytes each colour function adds.
 */
#include "base/color.h"

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

TEST(Color, EnvironmentDecides) {
  struct Case {
    const char* no_color;
    const char* term;
    bool tty;
    bool want;
  } cases[] = {
      {nullptr, "xterm", true, true},   {"", "xterm", true, true},
      {"1", "xterm", true, false},      {nullptr, "dumb", true, false},
      {nullptr, "xterm", false, false}, {nullptr, nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.no_color ? c.no_color : "(unset)") << " "
                 << (c.term ? c.term : "(unset)") << " " << c.tty);
    EXPECT_EQ(colorWanted(c.no_color, c.term, c.tty), c.want);
  }
}

TEST(Color, WrapsInSequencesOnlyWhenOn) {
  setColorEnabled(true);
  EXPECT_EQ(yellow("w"), "\033[33mw\033[0m");
  EXPECT_EQ(red("r"), "\033[31mr\033[0m");
  EXPECT_EQ(green("g"), "\033[32mg\033[0m");
  EXPECT_EQ(bold("b"), "\033[1mb\033[22m");
  // This is also the state the test leaves behind: the switch belongs to the process, so colour
  // stays off afterwards.
  setColorEnabled(false);
  EXPECT_EQ(red("r"), "r");
  EXPECT_EQ(bold("b"), "b");
}

}  // namespace
}  // namespace tolvasp
