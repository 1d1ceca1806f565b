// End to end: what a replacement makes of a name, for empty matches between
// multi-byte characters and for case escapes, and the warning for a capture
// group that the pattern does not have.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::RunResult;
using testing::TempDir;

TEST(ReplacementE2E, NamesAreRenamedAsTheReplacementSays) {
  struct Case {
    std::string name;
    std::string pattern;
    std::string replacement;
    std::string want;
  } const kCases[] = {
      // Empty matches fall between characters, never inside one.
      {"\xc3\xa9z\xe4\xb8\xad", "\\B", "-", "-\xc3\xa9z\xe4\xb8\xad-"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "\\B", "-",
       "-\xf0\x9f\x98\x80-\xf0\x9f\x98\x80-"},
      {"bad\xff\xfe", "\\B", "-", "b-a-d\xff-\xfe-"},
      // Case escapes in the replacement.
      {"a.JPG", "\\.([A-Z]+)$", ".\\L$1", "a.jpg"},
      {"\xc3\xa9t\xc3\xa9", "^(.)", "\\u$1", "\xc3\x89t\xc3\xa9"},
      {"ab_cd", "(\\w+)_(\\w+)", "\\U${1}\\E_\\\\U$2", "AB_\\Ucd"},
      {"x-y", "(\\w)", "\\U$1", "X-Y"},
      // A group the pattern lacks expands to nothing.
      {"a.txt", "a", "${2}", ".txt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pattern + " -> " + c.replacement);
    TempDir dir;
    testing::writeFile(dir / c.name);
    RunResult r = testing::runToolIn(
        dir.path(), {"-x", "-S", "", "-p", c.pattern, "-r", c.replacement});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing::snapshot(dir.path()), (testing::Tree{{c.want, "f:"}}))
        << r.err;
  }
}

TEST(ReplacementE2E, AnEmptyMatchInsideACharacterIsNoMatch) {
  TempDir dir;
  testing::writeFile(dir / "z\xc3\xa9z");  // \B only inside the é
  testing::writeFile(dir / "zz");
  RunResult r = testing::runToolIn(dir.path(), {"-l", "-p", "\\B"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "zz\n");
  r = testing::runToolIn(dir.path(), {"-d", "-p", "\\B", "-r", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("z\xc3\xa9z ->"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("zz -> z-z"), std::string::npos) << r.err;
}

TEST(ReplacementE2E, AMissingGroupIsNamedInOneWarningBeforeTheSearch) {
  struct Case {
    std::string pattern;
    std::string replacement;
    std::string warning;  // "" for none
  } const kCases[] = {
      {"a", "${2}",
       "replacement refers to group ${2}, which the pattern does not have"},
      {"(a)", "$2$1",
       "replacement refers to group $2, which the pattern does not have"},
      {"(a)", "${name}-$x-${name}",
       "replacement refers to groups ${name}, $x, which the pattern does not "
       "have"},
      {"(?P<name>a)", "${name}$1$0", ""},
      {"(a)", "$$2", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pattern + " -> " + c.replacement);
    TempDir dir;
    testing::writeFile(dir / "a.txt");
    RunResult r = testing::runToolIn(
        dir.path(), {"-d", "-p", c.pattern, "-r", c.replacement});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t search = r.err.find("Searching for paths to rename...");
    ASSERT_NE(search, std::string::npos) << r.err;
    if (c.warning.empty()) {
      EXPECT_EQ(r.err.find("replacement refers to"), std::string::npos)
          << r.err;
      continue;
    }
    EXPECT_EQ(r.err.substr(0, search), c.warning + "\n") << r.err;
  }
}

}  // namespace
}  // namespace tolvasp
