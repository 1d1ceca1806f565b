#include "app/rename/execute.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/history/historylog.h"
#include "app/rename/pathkey.h"
#include "base/color.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::exists;
using testing::makeDirs;
using testing::makeSymlink;
using testing::readFile;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

constexpr char kLog[] = ".tolvasp_detail.txt";
const std::string kSep(kHistorySeparator);

std::string plainRecord(const std::string& s, const std::string& t) {
  return s + kSep + t + "\n";
}

// A scratch tree as the working directory, and the program's logger writing
// bare messages into a string.
class Execute : public ::testing::Test {
 protected:
  Execute() : chdir_(dir_.path()) {}

  void SetUp() override {
    setColorEnabled(false);
    logging::Reset();
    writer_ = std::make_shared<logging::StringWriter>();
    logging::SetBackend(logging::NewBackendFormatter(
        logging::NewLogBackend(logging::NewLineLogger(writer_, "", 0)),
        logging::MustStringFormatter("%{message}")));
  }
  void TearDown() override { logging::Reset(); }

  ExecuteSettings settings(int64_t mode = 0) {
    ExecuteSettings s;
    s.LastOpDetailFile = kLog;
    s.OverwriteMode = overwriteModeFromInt(mode);
    return s;
  }
  Status execute(const ExecuteSettings& s, const std::vector<operation>& ops) {
    return executeOperations(s, ops, &count_);
  }
  std::string output() const { return writer_->text(); }
  // Temporary history files left in the working directory.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& [path, what] : snapshot(dir_.path())) {
      if (path.find(".tmp-") != std::string::npos) {
        out.push_back(path);
      }
    }
    return out;
  }

  TempDir dir_;
  testing::ScopedChdir chdir_;
  std::shared_ptr<logging::StringWriter> writer_;
  int64_t count_ = -1;
};

TEST_F(Execute, MovesInOrderLogsEachAndLeavesThePlainLog) {
  writeFile("a.txt", "A");
  writeFile("c.txt", "C");
  writeFile(kLog, "previous run\n");
  ASSERT_OK(execute(settings(), {{"a.txt", "b.txt"}, {"c.txt", "d.txt"}}));
  EXPECT_EQ(count_, 2);
  EXPECT_EQ(snapshot(dir_.path()),
            (Tree{{"b.txt", "f:A"},
                  {"d.txt", "f:C"},
                  {kLog, "f:" + plainRecord("a.txt", "b.txt") +
                             plainRecord("c.txt", "d.txt")}}));
  EXPECT_EQ(output(),
            "\nRenaming paths...\n"
            "  [DONE] a.txt -> b.txt\n"
            "  [DONE] c.txt -> d.txt\n");
}

TEST_F(Execute, OneAwkwardPathQuotesTheWholeLog) {
  writeFile("#a", "A");
  writeFile("c", "C");
  ASSERT_OK(execute(settings(), {{"#a", "b"}, {"c", "d\nx"}}));
  EXPECT_EQ(readFile(kLog),
            "# tolvasp history v2\n\"#a\"\t\"b\"\n\"c\"\t\"d\\nx\"\n");
  std::vector<operation> back;
  ASSERT_OK(readHistory(kLog, &back));
  EXPECT_EQ(back, (std::vector<operation>{{"#a", "b"}, {"c", "d\nx"}}));
}

TEST_F(Execute, QuietLogsNothing) {
  writeFile("a", "A");
  ExecuteSettings s = settings();
  s.Quiet = true;
  ASSERT_OK(execute(s, {{"a", "b"}}));
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(readFile(kLog), plainRecord("a", "b"));
}

TEST_F(Execute, DisableUndoTouchesNoHistory) {
  writeFile("a", "A");
  writeFile(kLog, "previous run\n");
  ExecuteSettings s = settings();
  s.DisableUndo = true;
  ASSERT_OK(execute(s, {{"a", "b"}}));
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(snapshot(dir_.path()),
            (Tree{{"b", "f:A"}, {kLog, "f:previous run\n"}}));
  EXPECT_EQ(output(), "\nRenaming paths...\n  [DONE] a -> b\n");
}

TEST_F(Execute, AnInvalidLogPathStopsBeforeAnythingIsCreated) {
  writeFile("a", "A");
  makeDirs(kLog);
  Status s = execute(settings(), {{"a", "b"}});
  EXPECT_EQ(s.message(),
            std::string("undo log must be a regular file: ") + kLog);
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"a", "f:A"}, {kLog, "d"}}));
  EXPECT_EQ(output(), "");
}

// The second move's target is made by the first move, after both were
// checked: the overwrite mode decides at execution time.
TEST_F(Execute, OverwriteModesApplyToATargetMadeByAnEarlierMove) {
  struct Case {
    int64_t mode;
    std::string error;
    int64_t count;
    Tree tree;
    std::string output;
  } cases[] = {
      {0, "target already exists: y", 1,
       Tree{{"y", "f:X"}, {"z", "f:Z"}, {kLog, "f:" + plainRecord("x", "y")}},
       "\nRenaming paths...\n  [DONE] x -> y\n"},
      {1, "", 2,
       Tree{{"y", "f:Z"},
            {kLog, "f:" + plainRecord("x", "y") + plainRecord("z", "y")}},
       "\nRenaming paths...\n  [DONE] x -> y\n  [DONE] z -> y\n"},
      {2, "", 1,
       Tree{{"y", "f:X"}, {"z", "f:Z"}, {kLog, "f:" + plainRecord("x", "y")}},
       "\nRenaming paths...\n  [DONE] x -> y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    writer_->clear();
    writeFile("x", "X");
    writeFile("z", "Z");
    Status s = execute(settings(c.mode), {{"x", "y"}, {"z", "y"}});
    EXPECT_EQ(s.message(), c.error);
    EXPECT_EQ(count_, c.count);
    EXPECT_EQ(snapshot(dir.path()), c.tree);
    EXPECT_EQ(output(), c.output);
  }
}

TEST_F(Execute, EveryMovePassedOverLeavesThePreviousLog) {
  writeFile("a", "A");
  writeFile("b", "B");
  writeFile(kLog, "previous run\n");
  ASSERT_OK(execute(settings(2), {{"a", "b"}}));
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(snapshot(dir_.path()),
            (Tree{{"a", "f:A"}, {"b", "f:B"}, {kLog, "f:previous run\n"}}));
  EXPECT_EQ(output(), "\nRenaming paths...\n");
}

TEST_F(Execute, OverwritingAHardLinkOfTheSourceIsRefused) {
  writeFile("a", "A");
  ASSERT_EQ(::link("a", "b"), 0);
  writeFile(kLog, "previous run\n");
  Status s = execute(settings(1), {{"a", "b"}});
  EXPECT_EQ(s.message(),
            "source and target are distinct hard links to the same file: a "
            "-> b");
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(snapshot(dir_.path()),
            (Tree{{"a", "f:A"}, {"b", "f:A"}, {kLog, "f:previous run\n"}}));
}

TEST_F(Execute, MissingParentDirectoriesAreCreated) {
  writeFile("a", "A");
  const mode_t old = ::umask(0);
  Status s = execute(settings(), {{"a", "n/e/w/a"}});
  ::umask(old);
  ASSERT_OK(s);
  EXPECT_EQ(readFile("n/e/w/a"), "A");
  for (const char* dir : {"n", "n/e", "n/e/w"}) {
    SCOPED_TRACE(dir);
    struct stat st;
    ASSERT_EQ(::stat(dir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  EXPECT_EQ(readFile(kLog), plainRecord("a", "n/e/w/a"));
}

// A dangling link where a parent directory must be made: mkdir fails.
TEST_F(Execute, AParentThatCannotBeMadeStopsTheRun) {
  writeFile("a", "A");
  makeSymlink("missing", "n");
  Status s = execute(settings(), {{"a", "n/a"}});
  EXPECT_EQ(s.message(), "mkdir n: File exists");
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"a", "f:A"}, {"n", "l:missing"}}));
}

// rename(2) would silently replace an empty directory.
TEST_F(Execute, AnExistingDirectoryAtTheTargetIsRefused) {
  struct Case {
    std::string source;
    Tree tree;
  } cases[] = {
      {"src", Tree{{"src", "d"}, {"src/f", "f:F"}, {"empty", "d"}}},
      {"file", Tree{{"file", "f:F"}, {"empty", "d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    testing::build(dir.path(), c.tree);
    writeFile(kLog, "previous run\n");
    Tree before = snapshot(dir.path());
    Status s = execute(settings(1), {{c.source, "empty"}});
    EXPECT_EQ(s.message(), "rename " + c.source + " empty: File exists");
    EXPECT_TRUE(s.isExists());
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST_F(Execute, AFailedMoveAfterEarlierOnesIsCutFromTheLog) {
  makeDirs("dir");
  writeFile("dir/in", "I");
  writeFile("b", "B");
  writeFile("c", "C");
  // The third move puts a directory over the one that the second made.
  Status s = execute(settings(1),
                     {{"b", "x/b"}, {"c", "y"}, {"dir", "x"}, {"y", "z"}});
  EXPECT_EQ(s.message(), "rename dir x: File exists");
  EXPECT_EQ(count_, 2);
  EXPECT_EQ(
      snapshot(dir_.path()),
      (Tree{{"dir", "d"},
            {"dir/in", "f:I"},
            {"x", "d"},
            {"x/b", "f:B"},
            {"y", "f:C"},
            {kLog, "f:" + plainRecord("b", "x/b") + plainRecord("c", "y")}}));
  EXPECT_EQ(output(),
            "\nRenaming paths...\n  [DONE] b -> x/b\n  [DONE] c -> y\n");
}

TEST_F(Execute, ASourceThatVanishedStopsTheRunAtItsMove) {
  writeFile("a", "A");
  writeFile("c", "C");
  writeFile(kLog, "previous run\n");
  // First move: nothing made, so the temporary file goes and the previous
  // log stays.
  Status s = execute(settings(), {{"gone", "b"}, {"a", "b"}});
  EXPECT_EQ(s.message(), "rename gone b: No such file or directory");
  EXPECT_TRUE(s.isNotFound());
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(snapshot(dir_.path()),
            (Tree{{"a", "f:A"}, {"c", "f:C"}, {kLog, "f:previous run\n"}}));
  // Third move: the log holds the first two records only.
  s = execute(settings(), {{"a", "b"}, {"c", "d"}, {"gone", "e"}, {"b", "f"}});
  EXPECT_EQ(s.message(), "rename gone e: No such file or directory");
  EXPECT_EQ(count_, 2);
  EXPECT_EQ(
      snapshot(dir_.path()),
      (Tree{{"b", "f:A"},
            {"d", "f:C"},
            {kLog, "f:" + plainRecord("a", "b") + plainRecord("c", "d")}}));
}

TEST_F(Execute, AFailedMoveIsCutFromAQuotedLogToo) {
  writeFile("#a", "A");
  Status s = execute(settings(), {{"#a", "b"}, {"gone", "e"}});
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(readFile(kLog), "# tolvasp history v2\n\"#a\"\t\"b\"\n");
}

TEST_F(Execute, CheckFailuresStopTheRun) {
  makeDirs("d/sub");
  writeFile("a", "A");
  Status s = execute(settings(), {{"a", "b"}, {"d", "d/sub/d"}, {"b", "c"}});
  EXPECT_EQ(s.message(), "cannot move a directory into itself: d -> d/sub/d");
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(readFile(kLog), plainRecord("a", "b"));
  EXPECT_TRUE(exists("b"));
  EXPECT_TRUE(temporaries().empty());
}

// The source itself reached through a link to its directory: the directory
// at the target is the source, so the move goes ahead (and changes nothing).
TEST_F(Execute, TheSourceDirectoryItselfAtTheTargetIsNoConflict) {
  makeDirs("d");
  makeSymlink(".", "self");
  ASSERT_OK(execute(settings(), {{"d", "self/d"}}));
  EXPECT_EQ(count_, 1);
  EXPECT_TRUE(exists("d"));
  EXPECT_EQ(readFile(kLog), plainRecord("d", "self/d"));
}

TEST_F(Execute, LogsAreNeverLeftAsTemporaries) {
  writeFile("a", "A");
  ASSERT_OK(execute(settings(), {{"a", "b"}}));
  EXPECT_TRUE(temporaries().empty());
  ASSERT_FALSE(execute(settings(), {{"gone", "x"}}).ok());
  EXPECT_TRUE(temporaries().empty());
  ASSERT_OK(execute(settings(2), {{"b", "b2"}}));
  EXPECT_TRUE(temporaries().empty());
}

TEST(DiscardHistoryRecord, CutsTheRecordAndKeepsTheError) {
  TempDir dir;
  testing::ScopedChdir in(dir.path());
  HistoryFile file;
  ASSERT_OK(createHistory(kLog, false, &file));
  ASSERT_OK(writeHistoryRecord(file, "a", "b", false));
  int64_t position = 0;
  ASSERT_OK(file.seekEnd(&position));
  ASSERT_OK(writeHistoryRecord(file, "c", "d", false));
  Status err = Status::fromErrno("rename c d", EACCES);
  Status s = discardHistoryRecord(file, position, err);
  EXPECT_EQ(s.message(), err.message());
  EXPECT_EQ(s.sys_errno(), EACCES);
  const std::string path = file.path();
  ASSERT_OK(file.close());
  EXPECT_EQ(readFile(path), plainRecord("a", "b"));
}

TEST(DiscardHistoryRecord, ATruncationFailureIsAddedToTheError) {
  HistoryFile closed;
  Status s =
      discardHistoryRecord(closed, 0, Status::fromErrno("rename a b", EACCES));
  EXPECT_EQ(s.message().rfind("rename a b: Permission denied; removing "
                              "pending history record: ",
                              0),
            0u)
      << s.message();
  EXPECT_EQ(s.sys_errno(), EACCES);
}

// The program's own moves change what paths mean, so no directory cache may
// be in force while they run: every message of a run, logged between its
// moves, sees none.
TEST_F(Execute, MovesRunWithoutADirectoryCache) {
  struct Probe : logging::Backend {
    logging::Error Log(logging::Level, int, logging::Record*) override {
      ++records;
      cached = cached || ScopedDirectoryCache::current() != nullptr;
      return logging::Error();
    }
    int records = 0;
    bool cached = false;
  };
  auto probe = std::make_shared<Probe>();
  logging::SetBackend(probe);
  makeDirs("d");
  writeFile("d/a.txt");
  writeFile("b.txt");
  ASSERT_OK(execute(
      settings(), {{"d/a.txt", "d/c.txt"}, {"d", "e"}, {"b.txt", "e/b.txt"}}));
  EXPECT_EQ(count_, 3);
  EXPECT_EQ(probe->records, 4);  // the heading and one line per move
  EXPECT_FALSE(probe->cached);
}

}  // namespace
}  // namespace tolvasp
