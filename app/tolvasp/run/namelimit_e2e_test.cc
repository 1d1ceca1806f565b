// End to end: new names longer than the file system takes are reported one
// by one before anything moves, whatever the mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

// Renames files to names one byte past the file system's limit, once per option mode, and checks
// both the errors reported and the tree. The modes share one tree, so a run that changed it would
// also spoil the runs after it. countOf turns the report into exact numbers; it steps on by one
// byte after a hit, so overlapping matches count separately ("aa" is found twice in "aaa").
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(NameTooLongE2E, EveryOffenderIsListedAndNothingMovesInEveryMode) {
  TempDir dir;
  writeFile(dir / "a.txt", "A");
  writeFile(dir / "b.txt", "B");
  writeFile(dir / "sub/c.txt", "C");
  writeFile(dir / "o.md", "O");
  const Tree before = snapshot(dir.path());
  const long max = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(max, 14);
  // a.txt, b.txt and c.txt end one byte over the limit; o.md just fits.
  const std::string pad(static_cast<size_t>(max) - 4, 'x');
  const std::vector<std::vector<std::string>> modes = {
      {},     {"-d"},      {"-o", "1"},  {"-o", "2"},       {"-c"},
      {"-q"}, {"-v", "0"}, {"-d", "-q"}, {"-c", "-o", "1"},
  };
  for (const std::vector<std::string>& mode : modes) {
    std::vector<std::string> args = mode;
    args.insert(args.end(),
                {"-R", "-p", "(\\.txt|\\.md)$", "-r", "${1}" + pad});
    RunResult r = testing::runToolIn(dir.path(), args);
    std::string where = "mode";
    for (const std::string& arg : mode) {
      where += " " + arg;
    }
    EXPECT_EQ(r.status, 1) << where << "\n" << r.err;
    for (const std::string source : {"a.txt", "b.txt", "sub/c.txt"}) {
      const std::string line =
          "  [new name too long] " + source + " -> " + source + pad + "\n";
      EXPECT_EQ(countOf(r.err, line), 1u) << where << "\n" << r.err;
    }
    EXPECT_EQ(countOf(r.err, "too long"), 3u) << where << "\n" << r.err;
    // No taken target, so nothing to suggest after the count.
    EXPECT_TRUE(r.err.ends_with(
        "3 potential error(s) detected, please check; nothing was renamed\n"))
        << where << "\n"
        << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << where;
  }
}

}  // namespace
}  // namespace tolvasp
