// End to end: paths separated by NUL bytes, both ways: a list ended by NUL
// bytes for xargs -0 (-0/--null), and search paths read from a file or
// standard input (--files0-from), so that names holding newlines pass.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tolvasp/search/options.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using namespace std::string_literals;
using testing::RunResult;
using testing::TempDir;
using testing::Tree;

// Runs the built binary in a scratch directory and checks paths separated by NUL bytes, going out
// with -l -0 and coming in with --files0-from. The tool method starts it in dir_ with the given
// standard input, for tests whose cases can share one tree. The rename and undo test builds a new
// tree for each case instead, as its runs change the files. Expected bytes and inputs with NULs
// inside are ""s literals, since a plain literal would end at its first NUL when made into a
// std::string.
class NulE2E : public ::testing::Test {
 protected:
  RunResult tool(const std::vector<std::string>& args,
                 const std::string& input = "") {
    testing::RunOptions run;
    run.cwd = dir_.path();
    run.input = input;
    std::vector<std::string> argv = {testing::binaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run(argv, run);
  }
  TempDir dir_;
};

// The whole of standard output is compared, so a newline after the list, or the "::" given with
// -s, would fail the test. A search without matches must write no bytes at all, not a lone NUL.
TEST_F(NulE2E, AListEndsEveryPathWithANulAndHasNothingElse) {
  testing::writeFile(dir_ / "a.txt");
  testing::writeFile(dir_ / "nl\nb.txt");
  testing::writeFile(dir_ / "c.md");
  const std::string abs = dir_.path() + "/";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } const kCases[] = {
      {{"-l", "-0", "-p", "txt"}, "a.txt\0nl\nb.txt\0"s},
      {{"-l", "--null", "-s", "::", "-p", "txt"}, "a.txt\0nl\nb.txt\0"s},
      {{"-l", "-0", "-a", "-p", "md"}, abs + "c.md\0"s},
      {{"-l", "-0", "-p", "none"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// Both listed names match txt$ and become nl\na.md and sub/b.md. The unlisted sub/c.txt and
// other.txt match as well, so they show that the list limits the search.
TEST_F(NulE2E, PathsFromAFileOrStandardInputAreRenamedInOneUndoableRun) {
  struct Case {
    std::string list_file;  // "" for standard input
    std::string names;
  } const kCases[] = {
      {"", "nl\na.txt\0sub/b.txt\0"s},
      {"list", "nl\na.txt\0sub/b.txt"s},  // the last name without its NUL
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list_file.empty() ? "standard input" : c.list_file);
    const Tree before = {{"nl\na.txt", "f:"},
                         {"sub", "d"},
                         {"sub/b.txt", "f:"},
                         {"sub/c.txt", "f:"},
                         {"other.txt", "f:"}};
    // Hides nothing of the fixture but its use: each case needs the full tree again, whatever the
    // undo of the case before left.
    TempDir dir;
    testing::build(dir.path(), before);
    // The list file lies outside the tree, so the snapshots leave it out.
    TempDir lists;
    std::string input = c.names;
    std::string from = "-";
    if (!c.list_file.empty()) {
      from = lists / c.list_file;
      testing::writeFile(from, c.names);
      // With a list file, standard input stays empty, so the names can only have come from the
      // file.
      input.clear();
    }
    testing::RunOptions run;
    run.cwd = dir.path();
    run.input = input;
    RunResult r = testing::run({testing::binaryPath(), "--files0-from", from,
                                "-p", "txt$", "-r", "md"},
                               run);
    EXPECT_EQ(r.status, 0) << r.err;
    Tree renamed = testing::snapshot(dir.path());
    EXPECT_TRUE(renamed.contains("nl\na.md")) << testing::describe(renamed);
    EXPECT_TRUE(renamed.contains("sub/b.md")) << testing::describe(renamed);
    EXPECT_TRUE(renamed.contains("sub/c.txt")) << testing::describe(renamed);
    EXPECT_TRUE(renamed.contains("other.txt")) << testing::describe(renamed);
    // One log holds both moves: one undo takes them both back.
    RunResult undo = testing::run({testing::binaryPath(), "-u"}, run);
    EXPECT_EQ(undo.status, 0) << undo.err;
    Tree after = testing::snapshot(dir.path());
    // The tree built above holds no history log, so one that is still there after the undo must
    // not count as a difference. Erasing an absent key does nothing.
    after.erase(kHistoryFileName);
    EXPECT_EQ(after, before) << testing::describe(after);
  }
}

// Covers two kinds of refusal: options that compete with the list, such as -k - which wants
// standard input too, and bad entries in the list itself. The input a.txt\0\0x holds an empty
// second path, and a single NUL is one empty path rather than no paths.
TEST_F(NulE2E, PathsFromAListRefuseWhatCannotGoWithThem) {
  testing::writeFile(dir_ / "a.txt");
  testing::writeFile(dir_ / "pairs.tsv", "a\tb\n");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  } const kCases[] = {
      {{"--files0-from", "-", "-p", "a", "-r", "b", "a.txt"},
       "a.txt\0"s,
       "flag --files0-from cannot be used together with search paths on the "
       "command line"},
      {{"--files0-from", "-", "-p", "(a)", "-r", "{kv}", "-k", "-"},
       "a.txt\0"s,
       "flag --files0-from cannot be used together with -k/--kv-file -"},
      {{"--files0-from", "-", "-p", "a", "-r", "b"},
       "a.txt\0\0"s
       "x"s,
       "empty search path; use . to select the current directory"},
      {{"--files0-from", "-", "--clear"},
       "\0"s,
       "empty search path; use . to select the current directory"},
      {{"--files0-from", "missing", "-p", "a", "-r", "b"},
       "",
       "read --files0-from missing: No such file or directory"},
      {{"--files0-from", "-", "-p", "a", "-r", "b"},
       "nothing\0"s,
       "lstat nothing: No such file or directory"},
  };
  // The cases share dir_, which works only because each of them must fail before it renames
  // anything.
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = tool(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    // The error is searched for with its newline, so it must end its line, while other output may
    // stand before it.
    EXPECT_NE(r.err.find(c.error + "\n"), std::string::npos) << r.err;
    // The pattern a matches a.txt, so a rename that went ahead would have taken this name away.
    EXPECT_TRUE(testing::exists(dir_ / "a.txt"));
  }
}

// find's -print instead of -print0 gives one "name" of lines, which does not
// exist; the message says so on one line, in every mode that reads the list.
TEST_F(NulE2E, ALineSeparatedListIsToldApart) {
  testing::writeFile(dir_ / "a.txt");
  testing::writeFile(dir_ / "b.txt");
  const std::string kHint =
      ": No such file or directory; the names in --files0-from end with NUL "
      "bytes, not line feeds (find … -print0)\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } const kCases[] = {
      {{"-p", "a", "-r", "b"},
       "./a.txt\n./b.txt\n",
       "lstat \"./a.txt\\n./b.txt\\n\"" + kHint},
      {{"-p", "a", "-r", "b", "-q"}, "a.txt\n", "lstat \"a.txt\\n\"" + kHint},
      {{"--clear"}, "a.txt\nb.txt", "lstat \"a.txt\\nb.txt\"" + kHint},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"--files0-from", "-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = tool(args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_EQ(r.err.find("\nb.txt"), std::string::npos) << r.err;
  }
  // Two names, one of them holding a line feed: no list of lines.
  RunResult r =
      tool({"--files0-from", "-", "-p", "a", "-r", "b"}, "a.txt\0x\ny\0"s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("find"), std::string::npos) << r.err;
}

// A path the user lists, on the command line or in --files0-from, is
// searched whatever its name: the default skip filter, meant for what a
// walk finds, does not drop it. Filters the user gives still apply, and
// what lies inside a listed directory keeps the default.
TEST_F(NulE2E, ListedPathsPassTheDefaultSkipFilterOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string input;                 // for --files0-from -
    std::vector<std::string> renamed;  // of .h.JPG, a.JPG, .hd, d/.in.JPG
  } const kCases[] = {
      {{"-p", "JPG", "-r", "jpg", ".h.JPG", "a.JPG"}, "", {".h.jpg", "a.jpg"}},
      {{"--files0-from", "-", "-p", "JPG", "-r", "jpg"},
       ".h.JPG\0a.JPG\0"s,
       {".h.jpg", "a.jpg"}},
      {{"-S", "^\\.", "-p", "JPG", "-r", "jpg", ".h.JPG", "a.JPG"},
       "",
       {"a.jpg"}},
      {{"--files0-from", "-", "-F", "^\\.h", "-p", "JPG", "-r", "jpg"},
       ".h.JPG\0a.JPG\0"s,
       {"a.jpg"}},
      {{"-f", "^a", "-p", "JPG", "-r", "jpg", ".h.JPG", "a.JPG"},
       "",
       {"a.jpg"}},
      {{"-D", "-p", "hd", "-r", "dir", ".hd"}, "", {".dir"}},
      {{"-R", "-p", "JPG", "-r", "jpg", "d"}, "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    testing::build(
        dir.path(),
        {{".h.JPG", "f:"}, {"a.JPG", "f:"}, {".hd", "d"}, {"d/.in.JPG", "f:"}});
    testing::RunOptions run;
    run.cwd = dir.path();
    run.input = c.input;
    std::vector<std::string> argv = {testing::binaryPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = testing::run(argv, run);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& name : c.renamed) {
      EXPECT_TRUE(testing::exists(dir / name)) << name << "\n" << r.err;
    }
    const bool hidden_kept = std::find(c.renamed.begin(), c.renamed.end(),
                                       ".h.jpg") == c.renamed.end();
    EXPECT_EQ(testing::exists(dir / ".h.JPG"), hidden_kept) << r.err;
    EXPECT_TRUE(testing::exists(dir / "d/.in.JPG"));
  }
}

// An empty list differs from no list: without search paths the tool searches the current
// directory, where a.txt matches and would be renamed. Here it must succeed with nothing to do.
TEST_F(NulE2E, NoPathsFromStandardInputSearchNothing) {
  testing::writeFile(dir_ / "a.txt");
  RunResult r = tool({"--files0-from", "-", "-p", "a", "-r", "b"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("0 path(s) to be renamed"), std::string::npos) << r.err;
  EXPECT_TRUE(testing::exists(dir_ / "a.txt"));
}

TEST_F(NulE2E, ClearTakesItsPathsFromStandardInput) {
  const std::string log = kHistoryFileName;
  testing::build(
      dir_.path(),
      {{"nl\nd/" + log, "f:x"}, {"e/" + log, "f:x"}, {"kept/" + log, "f:x"}});
  // The input names two directories, nl\nd and e. The log in kept is not listed, so it shows that
  // clearing does not spread to the rest of the current directory.
  RunResult r = tool({"--clear", "--files0-from", "-"}, "nl\nd\0e\0"s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(testing::exists(dir_ / ("nl\nd/" + log)));
  EXPECT_FALSE(testing::exists(dir_ / ("e/" + log)));
  EXPECT_TRUE(testing::exists(dir_ / ("kept/" + log)));
}

}  // namespace
}  // namespace tolvasp
