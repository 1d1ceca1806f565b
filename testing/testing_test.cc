// The test helpers that locate the binary under test.
#include "testing/testing.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvasp::testing {
namespace {

// Sets TOLVASP_BIN (or unsets it for nullopt) and puts back what was there.
class ScopedBinEnv {
 public:
  // Remembers the current value before changing it. When the variable is not set, old_ stays
  // nullopt, so the destructor unsets it again rather than leaving it empty.
  explicit ScopedBinEnv(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("TOLVASP_BIN")) {
      // Copies the text, because the pointer from getenv may no longer be valid after the setenv
      // or unsetenv in set().
      old_ = old;
    }
    set(value);
  }
  ~ScopedBinEnv() { set(old_); }

 private:
  // Keeps unset and empty apart: nullopt removes the variable, while an engaged empty string sets
  // it to "".
  static void set(const std::optional<std::string>& value) {
    if (value) {
      setenv("TOLVASP_BIN", value->c_str(), 1);
    } else {
      unsetenv("TOLVASP_BIN");
    }
  }
  std::optional<std::string> old_;
};

struct BuiltCase {
  const char* what;
  Tree tree;                            // below a scratch directory
  // Relative paths that must also appear in tree, since chmod fails on a missing file. The row
  // with a non-executable tool leaves this list empty.
  std::vector<std::string> executable;  // files made mode 0755
  // Need not exist in tree: the row "in the root itself" names b/t_test without creating it, so
  // the lookup has to work from the path alone.
  std::string exe;                      // the test binary, relative
  std::string want;                     // relative, or "" for none
};

TEST(BuiltBinary, IsTheToolInTheNearestBuildRootAboveTheTestBinary) {
  const BuiltCase kCases[] = {
      {"two levels below the root",
       {{"b/CMakeCache.txt", "f:"},
        {"b/tolvasp", "f:"},
        {"b/app/tolvasp/app_test", "f:"}},
       {"b/tolvasp", "b/app/tolvasp/app_test"},
       "b/app/tolvasp/app_test",
       "b/tolvasp"},
      {"one level below the root",
       {{"b/CMakeCache.txt", "f:"},
        {"b/tolvasp", "f:"},
        {"b/base/base_test", "f:"}},
       {"b/tolvasp"},
       "b/base/base_test",
       "b/tolvasp"},
      {"in the root itself",
       {{"b/CMakeCache.txt", "f:"}, {"b/tolvasp", "f:"}},
       {"b/tolvasp"},
       "b/t_test",
       "b/tolvasp"},
      {"a tolvasp between the test binary and the root is not it",
       {{"b/CMakeCache.txt", "f:"},
        {"b/tolvasp", "f:"},
        {"b/sub/tolvasp", "f:"},
        {"b/sub/x/t_test", "f:"}},
       {"b/tolvasp", "b/sub/tolvasp"},
       "b/sub/x/t_test",
       "b/tolvasp"},
      {"the nearer of two nested build roots",
       {{"CMakeCache.txt", "f:"},
        {"tolvasp", "f:"},
        {"b/CMakeCache.txt", "f:"},
        {"b/tolvasp", "f:"},
        {"b/app/t_test", "f:"}},
       {"tolvasp", "b/tolvasp"},
       "b/app/t_test",
       "b/tolvasp"},
      {"name with a tab, a newline and invalid UTF-8",
       {{"b\t\n\xff/CMakeCache.txt", "f:"},
        {"b\t\n\xff/tolvasp", "f:"},
        {"b\t\n\xff/d/t_test", "f:"}},
       {"b\t\n\xff/tolvasp"},
       "b\t\n\xff/d/t_test",
       "b\t\n\xff/tolvasp"},
      {"no build root",
       {{"tolvasp", "f:"}, {"b/app/t_test", "f:"}},
       {"tolvasp"},
       "b/app/t_test",
       ""},
      {"a root without the tool, though one is above it",
       {{"tolvasp", "f:"}, {"b/CMakeCache.txt", "f:"}, {"b/app/t_test", "f:"}},
       {"tolvasp"},
       "b/app/t_test",
       ""},
      {"a tool that is not executable",
       {{"b/CMakeCache.txt", "f:"},
        {"b/tolvasp", "f:"},
        {"b/app/t_test", "f:"}},
       {},
       "b/app/t_test",
       ""},
      {"a directory named tolvasp",
       {{"b/CMakeCache.txt", "f:"}, {"b/tolvasp", "d"}, {"b/app/t_test", "f:"}},
       {},
       "b/app/t_test",
       ""},
  };
  for (const BuiltCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new directory for each row, so a CMakeCache.txt or tool from one row cannot satisfy the
    // next. The search climbs past this directory, so the "no build root" row also relies on there
    // being no build root above it.
    TempDir dir;
    build(dir.path(), c.tree);
    for (const std::string& rel : c.executable) {
      ASSERT_EQ(::chmod((dir / rel).c_str(), 0755), 0) << rel;
    }
    // An empty want is compared as "" because dir / "" would give the scratch path with a trailing
    // slash. Otherwise "b/tolvasp" under /tmp/x becomes /tmp/x/b/tolvasp.
    EXPECT_EQ(builtBinaryFor(dir / c.exe), c.want.empty() ? "" : dir / c.want);
  }
}

TEST(BuiltBinary, PathWithoutADirectoryHasNone) {
  EXPECT_EQ(builtBinaryFor("t_test"), "");
  EXPECT_EQ(builtBinaryFor(""), "");
}

// The path need not exist: a value that is set comes back unchanged, with no fallback to the built
// tool.
TEST(BinaryPath, IsTolvaspBinWhenSet) {
  ScopedBinEnv env(std::string("/nowhere/else/tolvasp"));
  EXPECT_EQ(binaryPath(), "/nowhere/else/tolvasp");
}

TEST(BinaryPath, WithoutTolvaspBinIsTheToolOfThisBuild) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Tests whether the optional holds a value, not whether the string has text, so optional("")
    // is labelled "empty".
    SCOPED_TRACE(value ? "empty" : "unset");
    ScopedBinEnv env(value);
    EXPECT_EQ(binaryPath(), TOLVASP_TOOL_FILE);
  }
}

}  // namespace
}  // namespace tolvasp::testing
