/*
 * Checks NameLimits::tooLong against real directories made in a temporary one that the test
 * changes into, so the relative paths in the case tables resolve there. Test names are built from
 * the limit pathconf reports, one exactly at it and one a byte over, which keeps the cases
 * independent of the file system.
 */
#include "app/rename/identity/namelimit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::ScopedChdir;
using testing::TempDir;

TEST(NameLimits, ComparesEveryElementWithTheDeepestExistingDirectory) {
  TempDir tmp;
  ScopedChdir cd(tmp.path());
  ASSERT_EQ(::mkdir("sub", 0755), 0);
  const long max = ::pathconf(".", _PC_NAME_MAX);
  // tooLong returns false for elements of up to 14 bytes without any look-up, so the limit must be
  // larger for these names to reach the comparison.
  ASSERT_GT(max, 14);
  const std::string fits(static_cast<size_t>(max), 'x');
  const std::string over(static_cast<size_t>(max) + 1, 'x');
  struct Case {
    std::string dir;
    std::string new_name;
    bool too_long;
  };
  const Case cases[] = {
      {"", "short", false},
      {"", fits, false},
      {"", over, true},
      {"sub/", fits, false},
      {"sub/", over, true},
      {"", "sub/" + over, true},
      {"", "missing/deeper/" + over, true},
      {"", over + "/a", true},
      {"", "missing/" + fits + "/" + fits, false},
      {"sub/", fits + "/" + over + "/a", true},
  };
  // One object serves all cases, so later ones also run on cached answers: "sub/" + over reuses
  // the limit read for dir "sub/".
  NameLimits limits;
  for (const Case& c : cases) {
    EXPECT_EQ(limits.tooLong(c.dir, c.new_name), c.too_long)
        << c.dir << " + " << c.new_name.size() << " bytes";
  }
}

TEST(NameLimits, AnUnreadableLimitCountsAsNone) {
  TempDir tmp;
  ScopedChdir cd(tmp.path());
  const std::string over(static_cast<size_t>(::pathconf(".", _PC_NAME_MAX)) + 1,
                         'x');
  // The failed look-up gives -1, which no length exceeds.
  NameLimits limits;
  // The directory part is missing, so pathconf cannot answer.
  EXPECT_FALSE(limits.tooLong("gone/", over));
}

// The caller's limit of dir stands in for the look-up only where the name
// goes right into dir; a deeper existing directory is still asked.
TEST(NameLimits, ALimitTheCallerReadDecidesOnlyANameRightInTheDirectory) {
  TempDir tmp;
  ScopedChdir cd(tmp.path());
  ASSERT_EQ(::mkdir("sub", 0755), 0);
  const long max = ::pathconf(".", _PC_NAME_MAX);
  const std::string fits(static_cast<size_t>(max), 'x');
  const std::string over(static_cast<size_t>(max) + 1, 'x');
  struct Case {
    std::string dir;
    std::string new_name;
    long dir_limit;
    bool too_long;
  };
  // The lengths 20 and 21 lie above the 14-byte shortcut, so the passed limit of 20 really
  // decides.
  const Case cases[] = {
      {"", std::string(21, 'x'), 20, true},
      {"", std::string(20, 'x'), 20, false},
      {"gone/", over, max, true},  // no look-up could have answered
      {"", over, -1, true},        // none given: looked up
      {"", "sub/" + fits, 20, false},
      {"", "sub/" + over, 1000, true},
  };
  NameLimits limits;
  for (const Case& c : cases) {
    EXPECT_EQ(limits.tooLong(c.dir, c.new_name, c.dir_limit), c.too_long)
        << c.dir << " + " << c.new_name.size() << " bytes, limit "
        << c.dir_limit;
  }
}

}  // namespace
}  // namespace tolvasp
