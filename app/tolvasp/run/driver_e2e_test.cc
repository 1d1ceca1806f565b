// End to end: the built binary in a fresh directory, whole outputs compared.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::makeDirs;
using testing::makeSymlink;
using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

// The hint after potential errors when some entries' new paths are taken.
const std::string kLeaveOut =
    "use -o 2 to leave out the entries whose new path is taken and rename the "
    "rest\n"
    "use --fix-conflicts to give them the first free names such as \"a "
    "(2).jpg\"\n";

// Every test gets its own dir_, so no test sees another's files. before_ holds nothing until
// remember() fills it, so expectUntouched() means something only after a call to remember().
class DriverE2E : public ::testing::Test {
 protected:
  // Runs with dir_ as the working directory, which is why the tests can pass relative paths and
  // expect them back unchanged in the output. Pass uid where the run must not have the test's own
  // rights.
  RunResult tool(const std::vector<std::string>& args, int uid = -1) {
    return testing::runToolIn(dir_.path(), args, uid);
  }
  void expectUntouched() {
    EXPECT_EQ(snapshot(dir_.path()), before_)
        << describe(snapshot(dir_.path()));
  }
  // Call it once the files are built and before the run; files written later would count as
  // changes made by the tool.
  void remember() { before_ = snapshot(dir_.path()); }
  TempDir dir_;
  Tree before_;
};

// Only the matched text is replaced: jpeg in photos/a.jpeg gives photos/a.jpg. c.png does not
// match and must get no line, and the entry in sub is reached through -R.
TEST_F(DriverE2E, DryRunPreviewsTheRoadOfOneRename) {
  writeFile(dir_ / "photos/a.jpeg", "A");
  writeFile(dir_ / "photos/sub/b.jpeg", "B");
  writeFile(dir_ / "photos/c.png", "C");
  remember();
  RunResult r = tool({"-p", "jpeg", "-r", "jpg", "-R", "photos", "-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Searching for paths to rename...\n"
            "\n"
            "  [OK] photos/a.jpeg -> photos/a.jpg\n"
            "  [OK] photos/sub/b.jpeg -> photos/sub/b.jpg\n"
            "\n"
            "2 path(s) to be renamed\n");
  expectUntouched();
}

// The separator given with -s stands between paths only, so the list still ends with a line feed.
// Without -a a path keeps the form of its search argument.
TEST_F(DriverE2E, ListModePrintsMatchingPaths) {
  writeFile(dir_ / "d/a.txt");
  writeFile(dir_ / "d/b.txt");
  writeFile(dir_ / "d/c.md");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-p", "txt", "-l", "d"}, "d/a.txt\nd/b.txt\n"},
      {{"-p", "txt", "-l", "-s", ",", "d"}, "d/a.txt,d/b.txt\n"},
      {{"-p", "txt", "-l", "-a", "d"},
       dir_.path() + "/d/a.txt\n" + dir_.path() + "/d/b.txt\n"},
      // No match, nothing: not an empty line that reads as an empty path.
      {{"-p", "nomatch", "-l", "d"}, ""},
      // an entry reached twice is listed twice
      {{"-p", "c", "-l", "d", "d/c.md"}, "d/c.md\nd/c.md\n"},
  };
  for (const Case& c : cases) {
    // Reads args[1], so each case needs at least two arguments.
    SCOPED_TRACE(c.args.front() + " " + c.args[1] + " ...");
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // List mode prints no "Searching for paths" line, unlike a dry run.
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DriverE2E, AListThatCannotBeWrittenEndsTheRun) {
  writeFile(dir_ / "few/a.txt");
  // The 3000 paths make about 44 KB of output, more than a usual stdio buffer holds, so writes
  // happen during the listing. The single path in few is 10 bytes and stays buffered until the
  // end.
  for (int i = 0; i < 3000; ++i) {
    writeFile(dir_ / ("many/f" + std::to_string(i) + ".txt"));
  }
  remember();
  // A few paths fail at the final flush, many already while listing.
  for (const char* path : {"few", "many"}) {
    SCOPED_TRACE(path);
    testing::RunOptions o;
    o.cwd = dir_.path();
    // The shell is there for the redirection: every write to /dev/full fails with "No space left
    // on device". The words after the script become $0, the binary, and $1, the search path; exec
    // puts the tool in the shell's place, so the status is the tool's own.
    RunResult r = testing::run(
        {"/bin/sh", "-c", "exec \"$0\" -l -p txt \"$1\" >/dev/full",
         testing::binaryPath(), path},
        o);
    EXPECT_EQ(r.status, 1);
    // Compared whole, so the failure must be logged exactly once, whichever write hit it.
    EXPECT_EQ(r.err, "write standard output: No space left on device\n");
    expectUntouched();
  }
}

TEST_F(DriverE2E, PotentialErrorsEndTheRunBeforeAnythingIsTouched) {
  writeFile(dir_ / "a.txt", "a");
  writeFile(dir_ / "b.txt", "b");
  writeFile(dir_ / "c.txt", "c");
  remember();
  RunResult r = tool({"-p", "^a", "-r", "b", "-d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Searching for paths to rename...\n\n"
            "  [new path existed] a.txt -> b.txt\n"
            "\n"
            "1 potential error(s) detected, please check; nothing was "
            "renamed\n" +
                kLeaveOut);
  expectUntouched();
  // A real run says the same: its progress line is for a terminal, and
  // standard error is a pipe here.
  r = tool({"-p", "^a", "-r", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  [new path existed] a.txt -> b.txt\n"),
            std::string::npos);
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      "\n1 potential error(s) detected, please check; nothing was renamed\n" +
      kLeaveOut))
      << r.err;
  // before_ dates from before both runs, so this covers the real run as well as the dry one.
  expectUntouched();
}

// Each tail starts before the count and runs to the end of standard error, so a hint too many
// fails a case just as a missing one does.
TEST_F(DriverE2E, PotentialErrorsSuggestWhatFits) {
  const std::string kCount =
      " potential error(s) detected, please check; nothing was renamed\n";
  // Shared by three cases: c.txt is not renamed by the run, so waiting for it cannot help, and -c
  // or -d changes nothing in the message.
  const std::string kTaken =
      "  [new path existed] a.txt -> c.txt\n\n1" + kCount + kLeaveOut;
  // In the first case the map sends p1 to p2 and p2 to p3. Only p1 is an error, as p2 exists, and
  // p2 is itself about to leave, hence the -c hint. In the space case a.txt and c.txt both match,
  // which gives 2.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string tail;  // the end of standard error
  } const kCases[] = {
      {"a target that the run renames away",
       {"-p", "^(p\\d)$", "-r", "{kv}", "-k", ".map.tsv"},
       "  [new path existed] p1 -> p2\n\n1" + kCount +
           "use -c/--chains to make the 1 move(s) onto a target that this run "
           "renames away wait for that rename\n" +
           kLeaveOut},
      {"a target that stays", {"-p", "^a", "-r", "c"}, kTaken},
      {"-c given", {"-c", "-p", "^a", "-r", "c"}, kTaken},
      {"a dry run", {"-d", "-p", "^a", "-r", "c"}, kTaken},
      {"neither fits a new name ending in a space",
       {"-p", "txt", "-r", "txt "},
       "\n2" + kCount},
      {"quiet: the count alone",
       {"-q", "-p", "^a", "-r", "c"},
       "  [new path existed] a.txt -> c.txt\n1" + kCount},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::build(dir.path(), {{"a.txt", "f:a"},
                                {"c.txt", "f:c"},
                                {"p1", "f:1"},
                                {"p2", "f:2"},
                                {".map.tsv", "f:p1\tp2\np2\tp3\n"}});
    // A local snapshot, since expectUntouched() looks at dir_ and each case here has its own
    // directory.
    const Tree before = snapshot(dir.path());
    RunResult r = testing::runToolIn(dir.path(), c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(c.tail)) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// The same clash that ends a run with status 1 without -o 2. Here the entry is reported, left out
// of the count and not treated as an error, so the status is 0.
TEST_F(DriverE2E, OverwriteModeTwoDropsTheConflict) {
  writeFile(dir_ / "a.txt", "a");
  writeFile(dir_ / "b.txt", "b");
  RunResult r = tool({"-p", "^a", "-r", "b", "-o", "2", "-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Searching for paths to rename...\n\n"
            "  [new path existed] a.txt -> b.txt (will NOT be overwrited)\n"
            "\n0 path(s) to be renamed\n");
}

// With -q the heading, the blank lines and the hints go, but the count stays. Replacing all of
// a.txt by nothing leaves the target ".", which still gets its own line; a new name ending in a
// space shows up in the count alone.
TEST_F(DriverE2E, QuietRunsStillReportErrors) {
  writeFile(dir_ / "a.txt");
  writeFile(dir_ / "b.txt");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-q", "-p", ".*", "-r", ""},
       "  [missing target] a.txt -> .\n  [missing target] b.txt -> .\n"
       "2 potential error(s) detected, please check; nothing was renamed\n"},
      {{"-q", "-p", "txt", "-r", "txt "},
       "2 potential error(s) detected, please check; nothing was renamed\n"},
  };
  for (const Case& c : cases) {
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(DriverE2E, NothingToRenameIsSuccess) {
  writeFile(dir_ / "a.txt");
  remember();
  RunResult r = tool({"-p", "nomatch", "-r", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The leading line feed ties the 0 to the start of a line, so a count such as 10 would not pass.
  EXPECT_NE(r.err.find("\n0 path(s) to be renamed\n"), std::string::npos)
      << r.err;
  expectUntouched();
}

// The good path comes first, so its match must not hide the failure of the second or turn the
// status into 0.
TEST_F(DriverE2E, WalkErrorInALaterSearchPathEndsTheRun) {
  writeFile(dir_ / "one/a.txt");
  remember();
  RunResult r = tool({"-p", "a", "-r", "b", "-d", "one", "gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lstat gone: No such file or directory"),
            std::string::npos)
      << r.err;
  expectUntouched();
}

TEST_F(DriverE2E, UnreadableDirectoriesWithAndWithoutIgnoreErr) {
  writeFile(dir_ / "t/ok.txt");
  writeFile(dir_ / "t/locked/in.txt");
  ASSERT_EQ(chmod((dir_ / "t/locked").c_str(), 0), 0);
  // The user may make the log in the working directory, which the dry run
  // checks, and rename what lies in t.
  ASSERT_EQ(chown(dir_.path().c_str(), 65534, 65534), 0);
  // Changes t alone, not what lies in it: t/locked keeps its owner and mode 0, so uid 65534 cannot
  // read it. The chown calls need a privileged test process.
  ASSERT_EQ(chown((dir_ / "t").c_str(), 65534, 65534), 0);
  RunResult r = tool({"-p", "txt", "-r", "md", "-R", "-d", "t"}, 65534);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  error detected when reading dir: t/locked: "
                       "Permission denied, you can use -E/--ignore-err to "
                       "skip this\n"),
            std::string::npos)
      << r.err;
  r = tool({"-p", "txt|locked", "-r", "md", "-R", "-D", "-E", "-d", "t"},
           65534);
  // With -E the unreadable directory no longer fails the run. It can still be renamed itself,
  // because that takes write permission on its parent t, not read permission on t/locked.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  err ignored when reading dir: t/locked: "
                       "Permission denied\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  [OK] t/ok.txt -> t/ok.md\n"), std::string::npos);
  EXPECT_NE(r.err.find("  [OK] t/locked -> t/md\n"), std::string::npos);
}

TEST_F(DriverE2E, ARenameRunEndsWithTheSummaryLine) {
  writeFile(dir_ / "photos/a.jpeg", "A");
  RunResult r = tool({"-p", "jpeg", "-r", "jpg", "-R", "photos"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A pattern, because the elapsed time varies. The closing $ matches only at the end of the text,
  // so nothing may follow the summary.
  EXPECT_TRUE(RE2::PartialMatch(
      r.err, R"(\n  \[DONE\] photos/a\.jpeg -> photos/a\.jpg\n\n)"
             R"(1 path\(s\) renamed in [0-9]+\.[0-9]{3} seconds\n$)"))
      << r.err;
  EXPECT_TRUE(testing::exists(dir_ / "photos/a.jpg"));
  // Quiet: the same run prints nothing at all.
  r = tool({"-q", "-p", "jpg", "-r", "png", "-R", "photos"});
  // This run starts from the a.jpg that the first one made.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testing::exists(dir_ / "photos/a.png"));
}

TEST_F(DriverE2E, AnExecutionErrorEndsTheRunWithoutTheSummary) {
  // "bq" goes to "a/q" and so makes "a", the target of "c". The last line
  // says what the moves before the error left to undo.
  writeFile(dir_ / "bq");
  writeFile(dir_ / "c");
  // For bq the group holds q, giving a/q; for c the group is unset, giving a/, reported as a.
  // Neither target exists during the search, so the clash appears only once bq has been moved.
  RunResult r = tool({"-p", "^(?:c|b(.))$", "-r", "a/$1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.ends_with("  [DONE] bq -> a/q\n"
                      "target already exists: a\n"
                      "1 path(s) renamed before the error; run tolvasp -u "
                      "to undo them\n"))
      << r.err;
  // The failed move leaves its source where it was.
  EXPECT_TRUE(testing::exists(dir_ / "c"));
}

}  // namespace
}  // namespace tolvasp
