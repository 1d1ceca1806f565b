// End to end: real rename runs of the built binary, with the history log
// they leave behind compared byte for byte.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/history/log/historylog.h"
#include "app/rename/operation.h"
#include "testing/strace.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::exists;
using testing::makeDirs;
using testing::readFile;
using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

constexpr char kLog[] = ".tolvasp_detail.txt";
constexpr int kNobody = 65534;
const std::string kSep(kHistorySeparator);

std::string plainRecord(const std::string& s, const std::string& t) {
  return s + kSep + t + "\n";
}

// What stands after the search's banner of a run that renamed
// paths: the banner, one line per move and the summary.
constexpr char kSummary[] =
    R"(\n([0-9]+) path\(s\) renamed in [0-9]+\.[0-9]{3} seconds\n$)";

class RenameE2E : public ::testing::Test {
 protected:
  RunResult tool(const std::vector<std::string>& args, int uid = -1) {
    return testing::runToolIn(dir_.path(), args, uid);
  }
  Tree tree() const { return snapshot(dir_.path()); }
  std::string log() const { return readFile(dir_ / kLog); }
  // Hands the whole tree, the working directory included, to uid.
  void chownTree(int uid) {
    ASSERT_EQ(::lchown(dir_.path().c_str(), uid, uid), 0);
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(dir_.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
    }
  }
  // The lines after the search's banner, where the moves are reported;
  // standard error is a pipe here, so no progress line stands between.
  static std::string afterSearch(const std::string& err) {
    const std::string banner = "Searching for paths to rename...\n\n";
    size_t at = err.find(banner);
    if (at == std::string::npos) {
      return err;
    }
    return err.substr(at + banner.size());
  }
  static bool noTemporaries(const Tree& t) {
    for (const auto& [path, what] : t) {
      if (path.find(".tmp-") != std::string::npos) {
        return false;
      }
    }
    return true;
  }

  TempDir dir_;
};

TEST_F(RenameE2E, ARealRunMovesReportsAndLeavesThePlainLog) {
  writeFile(dir_ / "photos/a.jpeg", "A");
  writeFile(dir_ / "photos/sub/b.jpeg", "B");
  writeFile(dir_ / "photos/c.png", "C");
  RunResult r = tool({"-p", "jpeg", "-r", "jpg", "-R", "photos"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string tail = afterSearch(r.err);
  EXPECT_TRUE(
      tail.starts_with("\nRenaming paths...\n"
                       "  [DONE] photos/a.jpeg -> photos/a.jpg\n"
                       "  [DONE] photos/sub/b.jpeg -> "
                       "photos/sub/b.jpg\n"
                       "\n"))
      << tail;
  int renamed = 0;
  ASSERT_TRUE(RE2::PartialMatch(tail, kSummary, &renamed)) << tail;
  EXPECT_EQ(renamed, 2);
  EXPECT_EQ(
      tree(),
      (Tree{{"photos", "d"},
            {"photos/a.jpg", "f:A"},
            {"photos/c.png", "f:C"},
            {"photos/sub", "d"},
            {"photos/sub/b.jpg", "f:B"},
            {kLog, "f:" + plainRecord("photos/a.jpeg", "photos/a.jpg") +
                       plainRecord("photos/sub/b.jpeg", "photos/sub/b.jpg")}}));
}

TEST_F(RenameE2E, AReaderThatGoesAwayDoesNotStopTheMoves) {
  Tree want;
  std::string records;
  for (int i = 0; i < 300; ++i) {
    const std::string stem = "p/" + std::to_string(1000 + i);
    writeFile(dir_ / (stem + ".jpeg"));
    want[stem + ".jpg"] = "f:";
    records += plainRecord(stem + ".jpeg", stem + ".jpg");
  }
  want["p"] = "d";
  want[kLog] = "f:" + records;
  testing::RunOptions o;
  o.cwd = dir_.path();
  // head leaves after the first bytes; every later report meets a closed
  // pipe while the moves go on.
  RunResult r =
      testing::run({"/bin/bash", "-c",
                    "\"$0\" -p jpeg -r jpg p 2>&1 | head -c 1 >/dev/null; "
                    "exit ${PIPESTATUS[0]}",
                    testing::binaryPath()},
                   o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), want);
}

TEST_F(RenameE2E, ASourceBeginningWithAHashQuotesTheWholeLog) {
  writeFile(dir_ / "#a.jpeg", "A");
  writeFile(dir_ / "b.jpeg", "B");
  writeFile(dir_ / kLog, "previous run\n");
  RunResult r = tool({"-q", "-p", "jpeg", "-r", "jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // quiet: not even the summary
  EXPECT_EQ(log(),
            "# tolvasp history v2\n"
            "\"#a.jpeg\"\t\"#a.jpg\"\n"
            "\"b.jpeg\"\t\"b.jpg\"\n");
  EXPECT_TRUE(noTemporaries(tree())) << describe(tree());
}

TEST_F(RenameE2E, DisableUndoLeavesNoLogAndNoTemporaryFile) {
  writeFile(dir_ / "a.jpeg", "A");
  RunResult r = tool({"-x", "-p", "jpeg", "-r", "jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), (Tree{{"a.jpg", "f:A"}}));
  int renamed = 0;
  ASSERT_TRUE(RE2::PartialMatch(r.err, kSummary, &renamed)) << r.err;
  EXPECT_EQ(renamed, 1);
  // A previous log stays as it was.
  writeFile(dir_ / kLog, "previous run\n");
  r = tool({"-x", "-p", "jpg", "-r", "png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), (Tree{{"a.png", "f:A"}, {kLog, "f:previous run\n"}}));
}

TEST_F(RenameE2E, ADryRunChecksTheLogPathUnlessUndoIsDisabled) {
  writeFile(dir_ / "a.jpeg", "A");
  makeDirs(dir_ / kLog);
  RunResult r = tool({"-d", "-p", "jpeg", "-r", "jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.ends_with("\n1 path(s) to be renamed\n"
                      "undo log must be a regular file: .tolvasp_detail.txt\n"))
      << r.err;
  r = tool({"-d", "-x", "-p", "jpeg", "-r", "jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), (Tree{{"a.jpeg", "f:A"}, {kLog, "d"}}));
}

// "bq" goes to "a/q", which makes the directory "a"; "c" goes to "a". Both
// targets were free when they were checked.
TEST_F(RenameE2E, OverwriteModesDecideOnATargetMadeByAnEarlierMove) {
  struct Case {
    std::string mode;
    int status;
    std::string error;  // the last line of standard error
  } cases[] = {
      {"0", 1, "target already exists: a\n"},
      {"1", 1, "rename c a: File exists\n"},  // a directory is never replaced
      {"2", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + c.mode);
    std::filesystem::remove_all(dir_.path() + "/a");
    std::filesystem::remove(dir_ / kLog);
    writeFile(dir_ / "bq", "B");
    writeFile(dir_ / "c", "C");
    RunResult r =
        tool({"-o", c.mode, "-p", "^(?:c|b(.))$", "-r", "a/$1", "-x"});
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string tail = afterSearch(r.err);
    EXPECT_TRUE(
        tail.starts_with("\nRenaming paths...\n"
                         "  [DONE] bq -> a/q\n" +
                         c.error))
        << tail;
    EXPECT_EQ(tree(), (Tree{{"a", "d"}, {"a/q", "f:B"}, {"c", "f:C"}}));
  }
}

TEST_F(RenameE2E, ModeOneReplacesAFileButNotAHardLinkOfTheSource) {
  writeFile(dir_ / "a.txt", "A");
  writeFile(dir_ / "b.txt", "B");
  RunResult r = tool({"-o", "1", "-p", "^a", "-r", "b"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), (Tree{{"b.txt", "f:A"},
                          {kLog, "f:" + plainRecord("a.txt", "b.txt")}}));

  ASSERT_EQ(::link((dir_ / "b.txt").c_str(), (dir_ / "c.txt").c_str()), 0);
  const Tree before = tree();
  r = tool({"-o", "1", "-p", "^b", "-r", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      "source and target are distinct hard links to the same file: b.txt -> "
      "c.txt\n"))
      << r.err;
  EXPECT_EQ(tree(), before);
}

// What -o 1 destroyed is said after the summary: undo brings the names
// back, never the contents replaced.
TEST_F(RenameE2E, ModeOneSaysHowManyEntriesItOverwrote) {
  struct Case {
    std::vector<std::string> taken;  // targets there before the run
    std::vector<std::string> extra;
    std::string tail;  // after the summary line, or all of it with -q
  } cases[] = {
      {{"a.md", "b.md"},
       {},
       "2 existing path(s) overwritten: undo cannot bring their contents "
       "back\n"},
      {{}, {}, ""},
      {{"a.md"}, {"-q"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.taken.size()) + " taken");
    std::filesystem::remove_all(dir_.path());
    makeDirs(dir_.path());
    for (const char* name : {"a", "b", "c"}) {
      writeFile(dir_ / (std::string(name) + ".txt"), name);
    }
    for (const std::string& name : c.taken) {
      writeFile(dir_ / name, "old " + name);
    }
    std::vector<std::string> args = {"-o", "1", "-p", "txt$", "-r", "md"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.extra.empty()) {
      EXPECT_TRUE(RE2::PartialMatch(
          r.err, R"(\n3 path\(s\) renamed in [0-9.]+ seconds\n)" +
                     RE2::QuoteMeta(c.tail) + "$"))
          << r.err;
    } else {
      EXPECT_EQ(r.err, c.tail);
    }
    EXPECT_EQ(readFile(dir_ / "a.md"), "a");
    r = tool({"-u", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(),
              (Tree{{"a.txt", "f:a"}, {"b.txt", "f:b"}, {"c.txt", "f:c"}}));
  }
}

TEST_F(RenameE2E, MissingParentDirectoriesAreCreated) {
  writeFile(dir_ / "a.txt", "A");
  RunResult r = tool({"-p", "^a", "-r", "n/e/w/a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir_ / "n/e/w/a.txt"), "A");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "n/e/w").c_str(), &st), 0);
  // 0755 less the umask the test runs with.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  // Each directory made is recorded before it is made, so undo can remove
  // it; that takes the tagged form.
  EXPECT_EQ(log(),
            "# tolvasp history v3\nmkdir\t\"n\"\nmkdir\t\"n/e\"\n"
            "mkdir\t\"n/e/w\"\n\"a.txt\"\t\"n/e/w/a.txt\"\n");
}

// One search path, and the walk meets b/x after a, which the run renames:
// only the move out of its directory makes the run order its moves, so that
// b/x reaches a before a becomes c. The way up is written by the user (-m),
// as a value of the file may not lead there.
TEST_F(RenameE2E, AMoveIntoADirectoryTheRunRenamesGoesFirst) {
  writeFile(dir_ / "b/x", "X");
  makeDirs(dir_ / "a");
  writeFile(dir_ / "kv", "a\tc\n");
  RunResult r = tool({"-q", "-p", "^(x|a)$", "-r", "{kv}", "-k", "kv", "-m",
                      "../a/x", "-R", "-D", "."});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), (Tree{{"b", "d"},
                          {"c", "d"},
                          {"c/x", "f:X"},
                          {"kv", "f:a\tc\n"},
                          {kLog, "f:" + log()}}))
      << describe(tree());
  EXPECT_EQ(tool({"-q", "-u"}).status, 0);
  EXPECT_EQ(readFile(dir_ / "b/x"), "X");
}

// The moves run as an unprivileged user, and the k-th target directory is
// not writable by it: the rename itself fails.
// A directory large enough for its files to be checked on threads reports
// each refused target once and in place, and renames and undoes as any.
TEST_F(RenameE2E, ALargeDirectoryIsCheckedAsASmallOne) {
  Tree before;
  for (int i = 1000; i < 3200; ++i) {
    writeFile(dir_ / ("n" + std::to_string(i) + ".txt"));
    before["n" + std::to_string(i) + ".txt"] = "f:";
  }
  writeFile(dir_ / "n2345.md");   // taken
  writeFile(dir_ / "n2500.TXT");  // the first of two onto n2500.md
  RunResult r = tool({"-p", "\\.(txt|TXT)$", "-r", ".md", "-R", "."});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[new path existed] n2345.txt -> n2345.md\n"
                       "  [overwriting newly renamed path] n2500.txt -> "
                       "n2500.md\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n2 potential error(s) detected"), std::string::npos)
      << r.err;
  ASSERT_EQ(::unlink((dir_ / "n2345.md").c_str()), 0);
  ASSERT_EQ(::unlink((dir_ / "n2500.TXT").c_str()), 0);
  EXPECT_EQ(tree(), before);
  r = tool({"-q", "-p", "\\.txt$", "-r", ".md", "-R", "."});
  ASSERT_EQ(r.status, 0) << r.err;
  Tree after = tree();
  EXPECT_EQ(after.size(), before.size() + 1);  // and the log
  EXPECT_EQ(after.count("n3199.md"), 1u);
  r = tool({"-q", "-u"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), before);
}

// A directory the user may not change is found when the moves are planned,
// in the dry run and the real one: every move there is reported and nothing
// moves, wherever in the walk it comes.
TEST_F(RenameE2E, ADirectoryTheUserMayNotChangeIsRefusedBeforeAnyMove) {
  for (int k : {1, 3}) {
    SCOPED_TRACE("k = " + std::to_string(k));
    std::filesystem::remove_all(dir_.path());
    makeDirs(dir_.path());
    for (int i = 1; i <= 4; ++i) {
      writeFile(dir_ / ("d" + std::to_string(i) + "/x.old"), "X");
    }
    writeFile(dir_ / ("d" + std::to_string(k) + "/y.old"), "Y");
    writeFile(dir_ / kLog, "previous run\n");
    chownTree(kNobody);
    const std::string locked = "d" + std::to_string(k);
    ASSERT_EQ(::chmod((dir_ / locked).c_str(), 0555), 0);
    const Tree before = tree();
    for (const bool dry : {true, false}) {
      SCOPED_TRACE(dry ? "dry run" : "real run");
      std::vector<std::string> args = {"-p", "old", "-r", "new", "-R"};
      if (dry) {
        args.push_back("-d");
      }
      RunResult r = tool(args, kNobody);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("  [permission denied] " + locked + "/x.old -> " +
                           locked + "/x.new\n  [permission denied] " + locked +
                           "/y.old -> " + locked + "/y.new\n"),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(
          r.err.ends_with("\n2 potential error(s) detected, please check; "
                          "nothing was renamed\n"))
          << r.err;
      EXPECT_EQ(tree(), before) << describe(tree());
    }
  }
}

// A move that fails when it is made (here one the system refuses with
// EACCES, injected into the first move made in dK, which the move names
// through the directory it has open) ends the run: the earlier moves stay
// made, and the log holds exactly their records.
TEST_F(RenameE2E, AFailedMoveLeavesTheEarlierMovesAndOnlyTheirRecords) {
  if (!testing::ptraceProblem().empty()) {
    GTEST_SKIP() << testing::ptraceProblem();
  }
  for (int k : {1, 3}) {
    SCOPED_TRACE("k = " + std::to_string(k));
    std::filesystem::remove_all(dir_.path());
    makeDirs(dir_.path());
    for (int i = 1; i <= 4; ++i) {
      writeFile(dir_ / ("d" + std::to_string(i) + "/x.old"), "X");
    }
    writeFile(dir_ / kLog, "previous run\n");
    const std::string locked = "d" + std::to_string(k);

    RunResult r = testing::run(
        {testing::kStrace, "-f", "-o", "/dev/null", "-P", dir_ / locked, "-e",
         "inject=renameat2:error=EACCES:when=1", testing::binaryPath(), "-p",
         "old", "-r", "new", "-R"},
        {.cwd = dir_.path()});
    r.err = testing::toolLines(r.err);
    EXPECT_EQ(r.status, 1);
    // Moves made before the failure are counted, with how to undo them.
    EXPECT_TRUE(r.err.ends_with(
        "rename " + locked + "/x.old " + locked +
        "/x.new: Permission denied\n" +
        (k == 1 ? std::string()
                : std::to_string(k - 1) +
                      " path(s) renamed before the error; run tolvasp -u to "
                      "undo them\n")))
        << r.err;
    EXPECT_EQ(r.err.find("renamed in"), std::string::npos);
    Tree expected = {{kLog, "f:previous run\n"}};
    std::string records;
    for (int i = 1; i <= 4; ++i) {
      const std::string d = "d" + std::to_string(i);
      const std::string name = i < k ? "/x.new" : "/x.old";
      expected[d] = "d";
      expected[d + name] = "f:X";
      if (i < k) {
        records += plainRecord(d + "/x.old", d + "/x.new");
      }
    }
    if (k > 1) {
      // The earlier run's log is kept below the new one.
      expected[kLog] = "f:" + records;
      expected[std::string(kLog) + ".1"] = "f:previous run\n";
    }
    EXPECT_EQ(tree(), expected) << describe(tree());
  }
}

// In a sticky directory the unprivileged user may move its own files but not
// replace the log that root owns: the temporary file cannot become the log.
TEST_F(RenameE2E, ALogThatCannotBeReplacedIsKeptAsTheRecoveryLog) {
  writeFile(dir_ / "a.old", "A");
  writeFile(dir_ / kLog, "previous run\n");
  ASSERT_EQ(::lchown((dir_ / "a.old").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
  // Keeping only the newest run, the log is replaced, not moved aside.
  RunResult r = tool({"-p", "old", "-r", "new", "--keep-runs", "1"}, kNobody);
  EXPECT_EQ(r.status, 1);
  const char kFailure[] =
      R"(rename (\./\.tolvasp_detail\.txt\.tmp-[0-9]+) \.tolvasp_detail\.txt: )"
      R"(Operation not permitted; recovery log: (\S+)\n)"
      R"(history log \.tolvasp_detail\.txt may lack moves: 1 path\(s\) )"
      R"(renamed in \.; check them, as tolvasp -u undoes only the moves the )"
      R"(log lists\n$)";
  std::string temporary, recovery;
  ASSERT_TRUE(RE2::PartialMatch(r.err, kFailure, &temporary, &recovery))
      << r.err;
  EXPECT_EQ(temporary, recovery);
  EXPECT_EQ(readFile(dir_ / recovery), plainRecord("a.old", "a.new"));
  EXPECT_EQ(log(), "previous run\n");
  EXPECT_EQ(readFile(dir_ / "a.new"), "A");
}

TEST_F(RenameE2E, AwkwardNamesReadBackFromTheLogExactly) {
  const std::vector<std::string> stems = {
      "new\nline",
      "tab\tname",
      "sep" + kSep + "name",
      "#hash",
      "\xEF\xBB\xBF"
      "bom",
      "bad\xff\xfe"
      "bytes",
      std::string(251, 'x'),  // 255 bytes with ".txt"
  };
  std::vector<operation> expected;
  for (const std::string& stem : stems) {
    writeFile(dir_ / (stem + ".txt"), stem);
    expected.push_back({stem + ".txt", stem + ".TXT"});
  }
  // The walk visits names in byte order.
  std::sort(expected.begin(), expected.end(),
            [](const operation& a, const operation& b) {
              return a.source < b.source;
            });
  RunResult r = tool({"-q", "-p", "txt$", "-r", "TXT"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<operation> back;
  ASSERT_OK(readHistory(dir_ / kLog, &back));
  EXPECT_EQ(back, expected);
  EXPECT_TRUE(log().starts_with("# tolvasp history v2\n"));
  for (const std::string& stem : stems) {
    EXPECT_EQ(readFile(dir_ / (stem + ".TXT")), stem);
  }
}

}  // namespace
}  // namespace tolvasp
