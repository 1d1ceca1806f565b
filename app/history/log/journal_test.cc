#include "app/history/log/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/history/log/historylog.h"
#include "app/history/undo/undo.h"
#include "app/rename/applying/execute.h"
#include "app/rename/applying/observer_testing.h"
#include "app/rename/identity/pathkey.h"
#include "base/color.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "testing/logcapture.h"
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

// Execution as a run makes it, with the history log kept through a journal:
// a scratch tree as the working directory, and the program's logger writing
// bare messages into a string.
class ExecuteWithHistory : public ::testing::Test {
 protected:
  ExecuteWithHistory() : chdir_(dir_.path()) {}

  void SetUp() override { setColorEnabled(false); }

  // A run's settings, and whether it keeps the log at kLog.
  struct Settings : ExecuteSettings {
    bool DisableUndo = false;
  };
  Settings settings(int64_t mode = 0) {
    Settings s;
    s.OverwriteMode = overwriteModeFromInt(mode);
    s.Observer = &lines_;
    return s;
  }
  // executeOperations as the driver wires it: the log through a journal.
  Status execute(const Settings& s, const std::vector<operation>& ops,
                 JournalFiles& files = realJournalFiles()) {
    HistoryRecorder history(kLog, files);
    return executeOperations(s, ops, s.DisableUndo ? nullptr : &history,
                             &count_);
  }
  std::string output() const { return log_.text(); }
  testing::LoggedMoves lines_;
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
  testing::LogCapture log_;
  int64_t count_ = -1;
};

TEST_F(ExecuteWithHistory, MovesInOrderLogsEachAndLeavesThePlainLog) {
  writeFile("a.txt", "A");
  writeFile("c.txt", "C");
  writeFile(kLog, "previous run\n");
  ASSERT_OK(execute(settings(), {{"a.txt", "b.txt"}, {"c.txt", "d.txt"}}));
  EXPECT_EQ(count_, 2);
  EXPECT_EQ(snapshot(dir_.path()),
            (Tree{{"b.txt", "f:A"},
                  {"d.txt", "f:C"},
                  {kLog, "f:" + plainRecord("a.txt", "b.txt") +
                             plainRecord("c.txt", "d.txt")},
                  // The log it replaced is kept as the earlier run's.
                  {std::string(kLog) + ".1", "f:previous run\n"}}));
  EXPECT_EQ(output(),
            "\nRenaming paths...\n"
            "  [DONE] a.txt -> b.txt\n"
            "  [DONE] c.txt -> d.txt\n");
}

TEST_F(ExecuteWithHistory, OneAwkwardPathQuotesTheWholeLog) {
  writeFile("#a", "A");
  writeFile("c", "C");
  ASSERT_OK(execute(settings(), {{"#a", "b"}, {"c", "d\nx"}}));
  EXPECT_EQ(readFile(kLog),
            "# tolvasp history v2\n\"#a\"\t\"b\"\n\"c\"\t\"d\\nx\"\n");
  std::vector<operation> back;
  ASSERT_OK(readHistory(kLog, &back));
  EXPECT_EQ(back, (std::vector<operation>{{"#a", "b"}, {"c", "d\nx"}}));
}

// What a user sees is the observer's (quiet is the run driver's): without
// one nothing is logged, and the log is written all the same.
TEST_F(ExecuteWithHistory, WithoutAnObserverNothingIsLoggedButTheLog) {
  writeFile("a", "A");
  Settings s = settings();
  s.Observer = nullptr;
  ASSERT_OK(execute(s, {{"a", "b"}}));
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(readFile(kLog), plainRecord("a", "b"));
}

TEST_F(ExecuteWithHistory, DisableUndoTouchesNoHistory) {
  writeFile("a", "A");
  writeFile(kLog, "previous run\n");
  Settings s = settings();
  s.DisableUndo = true;
  ASSERT_OK(execute(s, {{"a", "b"}}));
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(snapshot(dir_.path()),
            (Tree{{"b", "f:A"}, {kLog, "f:previous run\n"}}));
  EXPECT_EQ(output(), "\nRenaming paths...\n  [DONE] a -> b\n");
}

TEST_F(ExecuteWithHistory, AnInvalidLogPathStopsBeforeAnythingIsCreated) {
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
TEST_F(ExecuteWithHistory, OverwriteModesApplyToATargetMadeByAnEarlierMove) {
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
    log_.clear();
    writeFile("x", "X");
    writeFile("z", "Z");
    // Planning marks the second move as overwriting the first one's target.
    Status s =
        execute(settings(c.mode),
                {{"x", "y"}, {"z", "y", code::kOverwritingNewlyRenamed}});
    EXPECT_EQ(s.message(), c.error);
    EXPECT_EQ(count_, c.count);
    EXPECT_EQ(snapshot(dir.path()), c.tree);
    EXPECT_EQ(output(), c.output);
  }
}

TEST_F(ExecuteWithHistory, EveryMovePassedOverLeavesThePreviousLog) {
  writeFile("a", "A");
  writeFile("b", "B");
  writeFile(kLog, "previous run\n");
  ASSERT_OK(execute(settings(2), {{"a", "b"}}));
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(snapshot(dir_.path()),
            (Tree{{"a", "f:A"}, {"b", "f:B"}, {kLog, "f:previous run\n"}}));
  EXPECT_EQ(output(), "\nRenaming paths...\n");
}

TEST_F(ExecuteWithHistory, OverwritingAHardLinkOfTheSourceIsRefused) {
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

TEST_F(ExecuteWithHistory, MissingParentDirectoriesAreCreated) {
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
  EXPECT_EQ(readFile(kLog),
            "# tolvasp history v3\nmkdir\t\"n\"\nmkdir\t\"n/e\"\n"
            "mkdir\t\"n/e/w\"\n\"a\"\t\"n/e/w/a\"\n");
}

// A dangling link where a parent directory must be made: mkdir fails.
TEST_F(ExecuteWithHistory, AParentThatCannotBeMadeStopsTheRun) {
  writeFile("a", "A");
  makeSymlink("missing", "n");
  Status s = execute(settings(), {{"a", "n/a"}});
  EXPECT_EQ(s.message(), "mkdir n: File exists");
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"a", "f:A"}, {"n", "l:missing"}}));
}

// rename(2) would silently replace an empty directory.
TEST_F(ExecuteWithHistory, AnExistingDirectoryAtTheTargetIsRefused) {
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

TEST_F(ExecuteWithHistory, AFailedMoveAfterEarlierOnesIsCutFromTheLog) {
  makeDirs("dir");
  writeFile("dir/in", "I");
  writeFile("b", "B");
  writeFile("c", "C");
  // The third move puts a directory over the one that the second made.
  Status s = execute(settings(1),
                     {{"b", "x/b"}, {"c", "y"}, {"dir", "x"}, {"y", "z"}});
  EXPECT_EQ(s.message(), "rename dir x: File exists");
  EXPECT_EQ(count_, 2);
  EXPECT_EQ(snapshot(dir_.path()),
            (Tree{{"dir", "d"},
                  {"dir/in", "f:I"},
                  {"x", "d"},
                  {"x/b", "f:B"},
                  {"y", "f:C"},
                  {kLog,
                   "f:# tolvasp history v3\nmkdir\t\"x\"\n\"b\"\t\"x/b\"\n"
                   "\"c\"\t\"y\"\n"}}));
  EXPECT_EQ(output(),
            "\nRenaming paths...\n  [DONE] b -> x/b\n  [DONE] c -> y\n");
}

TEST_F(ExecuteWithHistory, ASourceThatVanishedStopsTheRunAtItsMove) {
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
  EXPECT_EQ(snapshot(dir_.path()),
            (Tree{{"b", "f:A"},
                  {"d", "f:C"},
                  {kLog, "f:" + plainRecord("a", "b") + plainRecord("c", "d")},
                  {std::string(kLog) + ".1", "f:previous run\n"}}));
}

TEST_F(ExecuteWithHistory, AFailedMoveIsCutFromAQuotedLogToo) {
  writeFile("#a", "A");
  Status s = execute(settings(), {{"#a", "b"}, {"gone", "e"}});
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(readFile(kLog), "# tolvasp history v2\n\"#a\"\t\"b\"\n");
}

TEST_F(ExecuteWithHistory, CheckFailuresStopTheRun) {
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
TEST_F(ExecuteWithHistory, TheSourceDirectoryItselfAtTheTargetIsNoConflict) {
  makeDirs("d");
  makeSymlink(".", "self");
  ASSERT_OK(execute(settings(), {{"d", "self/d"}}));
  EXPECT_EQ(count_, 1);
  EXPECT_TRUE(exists("d"));
  EXPECT_EQ(readFile(kLog), plainRecord("d", "self/d"));
}

TEST_F(ExecuteWithHistory, LogsAreNeverLeftAsTemporaries) {
  writeFile("a", "A");
  ASSERT_OK(execute(settings(), {{"a", "b"}}));
  EXPECT_TRUE(temporaries().empty());
  ASSERT_FALSE(execute(settings(), {{"gone", "x"}}).ok());
  EXPECT_TRUE(temporaries().empty());
  ASSERT_OK(execute(settings(2), {{"b", "b2"}}));
  EXPECT_TRUE(temporaries().empty());
}

// The journal's file operations with one chosen call failing: the nth call
// of op fails with err. A failing append first writes part of its record, as
// a full disk does.
class FaultyFiles : public JournalFiles {
 public:
  enum class Op { kAppend, kTruncate, kRename, kAppendRecords, kCreate, kSync };
  FaultyFiles(Op op, int nth, int err) : op_(op), nth_(nth), err_(err) {}

  Status append(HistoryFile& file, std::string_view source,
                std::string_view target, bool quoted, int64_t* size) override {
    if (hit(Op::kAppend)) {
      (void)file.write(source.substr(0, 1));
      return Status::fromErrno("write " + file.path(), err_);
    }
    return JournalFiles::append(file, source, target, quoted, size);
  }
  Status appendRecords(HistoryFile& file, std::string_view records) override {
    if (hit(Op::kAppendRecords)) {
      (void)file.write(records.substr(0, records.size() / 2));
      return Status::fromErrno("write " + file.path(), err_);
    }
    return JournalFiles::appendRecords(file, records);
  }
  Status create(const std::string& log_path, bool quoted,
                HistoryFile* out) override {
    if (hit(Op::kCreate)) {
      return Status::fromErrno("create " + log_path, err_);
    }
    return JournalFiles::create(log_path, quoted, out);
  }
  // Counted with the creations of temporary files.
  Status createRewrite(const std::string& log_path, bool quoted,
                       HistoryFile* out) override {
    if (hit(Op::kCreate)) {
      return Status::fromErrno("create " + log_path, err_);
    }
    return JournalFiles::createRewrite(log_path, quoted, out);
  }
  Status sync(HistoryFile& file) override {
    if (hit(Op::kSync)) {
      return Status::fromErrno("sync " + file.path(), err_);
    }
    return JournalFiles::sync(file);
  }
  Status truncate(HistoryFile& file, int64_t size) override {
    if (hit(Op::kTruncate)) {
      return Status::fromErrno("truncate " + file.path(), err_);
    }
    return JournalFiles::truncate(file, size);
  }
  int rename(const std::string& from, const std::string& to) override {
    if (hit(Op::kRename)) {
      return err_;
    }
    return JournalFiles::rename(from, to);
  }

 private:
  bool hit(Op op) { return op == op_ && ++calls_ == nth_; }

  const Op op_;
  const int nth_;
  const int err_;
  int calls_ = 0;
};

// Four files a..d moved to A..D in this order.
const std::vector<operation> kFourMoves = {
    {"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}};

Tree fourFilesWithMovesMade(int made) {
  Tree tree;
  for (int i = 0; i < 4; ++i) {
    const operation& op = kFourMoves[i];
    tree[i < made ? op.target : op.source] = "f:" + op.source;
  }
  return tree;
}

std::string fourRecords(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) {
    text += plainRecord(kFourMoves[i].source, kFourMoves[i].target);
  }
  return text;
}

TEST_F(ExecuteWithHistory, FailingTheNthAppendLeavesExactlyTheEarlierRecords) {
  for (int k : {1, 2, 4}) {
    SCOPED_TRACE("append " + std::to_string(k) + " fails");
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    testing::build(dir.path(), fourFilesWithMovesMade(0));
    FaultyFiles files(FaultyFiles::Op::kAppend, k, ENOSPC);
    Status s = execute(settings(), kFourMoves, files);
    const operation& failed = kFourMoves[k - 1];
    // Record 1 goes to the temporary file, the later ones to the log.
    const std::string written = k == 1 ? "./.tolvasp_detail.txt.tmp-" : kLog;
    EXPECT_EQ(s.message().rfind("record " + failed.source + " -> " +
                                    failed.target + ": write " + written,
                                0),
              0u)
        << s.message();
    EXPECT_TRUE(s.message().ends_with(": No space left on device"))
        << s.message();
    EXPECT_EQ(s.sys_errno(), ENOSPC);
    EXPECT_EQ(count_, k - 1);
    Tree expected = fourFilesWithMovesMade(k - 1);
    if (k > 1) {
      expected[kLog] = "f:" + fourRecords(0, k - 1);
    }
    EXPECT_EQ(snapshot(dir.path()), expected);
  }
}

TEST_F(ExecuteWithHistory, FailedInstallKeepsAndNamesTheTemporaryFile) {
  testing::build(dir_.path(), fourFilesWithMovesMade(0));
  writeFile(kLog, "previous run\n");
  FaultyFiles files(FaultyFiles::Op::kRename, 1, EIO);
  Status s = execute(settings(), kFourMoves, files);
  EXPECT_EQ(count_, 1);
  const std::vector<std::string> temps = temporaries();
  ASSERT_EQ(temps.size(), 1u);
  const std::string temp = "./" + temps[0];
  EXPECT_EQ(s.message(), "rename " + temp + " " + kLog +
                             ": Input/output error; recovery log: " + temp);
  EXPECT_EQ(s.sys_errno(), EIO);
  Tree expected = fourFilesWithMovesMade(1);
  // The earlier log had moved down the stack before the install failed.
  expected[std::string(kLog) + ".1"] = "f:previous run\n";
  expected[temps[0]] = "f:" + fourRecords(0, 1);
  EXPECT_EQ(snapshot(dir_.path()), expected);
}

TEST_F(ExecuteWithHistory, FailedTakeBackIsAddedToTheErrorAndItsRecordStays) {
  writeFile("a", "a");
  FaultyFiles files(FaultyFiles::Op::kTruncate, 1, EIO);
  Status s = execute(settings(), {{"a", "A"}, {"gone", "G"}}, files);
  EXPECT_EQ(s.message(),
            std::string("rename gone G: No such file or directory; removing "
                        "pending history record: truncate ") +
                kLog + ": Input/output error");
  EXPECT_TRUE(s.isNotFound());
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(
      snapshot(dir_.path()),
      (Tree{{"A", "f:a"},
            {kLog, "f:" + plainRecord("a", "A") + plainRecord("gone", "G")}}));
}

TEST(HistoryJournal, TakeBackCutsTheLastRecordAndKeepsTheError) {
  TempDir dir;
  testing::ScopedChdir in(dir.path());
  HistoryJournal journal(kLog);
  ASSERT_OK(journal.start(false));
  ASSERT_OK(journal.append("a", "b"));
  ASSERT_OK(journal.append("c", "d"));
  const Status err = Status::fromErrno("rename c d", EACCES);
  Status s = journal.takeBack(err);
  EXPECT_EQ(s.message(), err.message());
  EXPECT_EQ(s.sys_errno(), EACCES);
  // The next record goes where the cut one was.
  ASSERT_OK(journal.append("e", "f"));
  const std::string temp = journal.pending();
  EXPECT_EQ(journal.finish(Status(), true).message(), "");
  EXPECT_EQ(readFile(temp), plainRecord("a", "b") + plainRecord("e", "f"));
}

TEST(HistoryJournal, RewriteKeepsTheHeaderAndOnlyTheGivenRecords) {
  TempDir dir;
  testing::ScopedChdir in(dir.path());
  writeFile(kLog, "previous run\n");
  HistoryJournal journal(kLog);
  ASSERT_OK(journal.start(true));
  for (const char* name : {"#a", "b", "c"}) {
    ASSERT_OK(journal.append(name, std::string(name) + "2"));
  }
  ASSERT_OK(journal.rewrite({{"b", "b2"}}));
  ASSERT_OK(journal.install(" -> ", false));
  EXPECT_EQ(journal.pending(), "");
  ASSERT_OK(journal.finish(Status(), false));
  EXPECT_EQ(snapshot(dir.path()),
            (Tree{{kLog, "f:# tolvasp history v2\n\"b\"\t\"b2\"\n"}}));
}

TEST(HistoryJournal, FinishRemovesWhatIsNotKeptAndNamesWhatIs) {
  struct Case {
    bool keep;
    Status err;
    bool file_stays;
    std::string suffix;  // after err's message
  } cases[] = {
      {false, Status(), false, ""},
      {false, Status::fromErrno("rename a b", EIO), false, ""},
      {true, Status::fromErrno("rename a b", EIO), true, "; recovery log: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keep ? "kept" : "not kept") + " after " +
                 (c.err.ok() ? "success" : c.err.message()));
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    std::string temp;
    {
      HistoryJournal journal(kLog);
      ASSERT_OK(journal.start(false));
      ASSERT_OK(journal.append("a", "b"));
      temp = journal.pending();
      Status s = journal.finish(c.err, c.keep);
      EXPECT_EQ(s.message(),
                c.err.message() + c.suffix + (c.file_stays ? temp : ""));
    }
    EXPECT_EQ(exists(temp), c.file_stays);
  }
}

// One journal at a time uses a log: a second start is refused, and leaves
// nothing, while the first holds its temporary file, and after that file
// became the log; once the first has ended a new one starts.
TEST(HistoryJournal, ASecondJournalIsRefusedWhileTheFirstHoldsTheLog) {
  const std::string in_use = "another tolvasp run is using .tolvasp_detail.txt";
  for (bool previous_log : {false, true}) {
    SCOPED_TRACE(previous_log ? "with a previous log" : "without a log");
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    if (previous_log) {
      writeFile(kLog, "previous run\n");
    }
    auto entries = [&] { return snapshot(dir.path()).size(); };
    HistoryJournal first(kLog);
    ASSERT_OK(first.start(false));
    ASSERT_OK(first.append("a", "b"));
    const size_t with_first = entries();
    {
      HistoryJournal second(kLog);
      Status s = second.start(false);
      EXPECT_EQ(s.message(), in_use);
      EXPECT_TRUE(s.isExists());
      EXPECT_EQ(second.pending(), "");
      EXPECT_EQ(entries(), with_first);
    }
    ASSERT_OK(first.install(" ", true));
    {
      HistoryJournal second(kLog);
      EXPECT_EQ(second.start(false).message(), in_use);
      EXPECT_EQ(snapshot(dir.path()),
                (Tree{{kLog, "f:" + plainRecord("a", "b")}}));
    }
    ASSERT_OK(first.finish(Status(), false));
    HistoryJournal third(kLog);
    ASSERT_OK(third.start(false));
    ASSERT_OK(third.finish(Status(), false));
  }
}

// Once the first move made the temporary file the log, the later records
// go through the same descriptor: a file put at the log's name afterwards is
// never written, and the records follow the file wherever it is moved.
TEST_F(ExecuteWithHistory, TheLogIsNeverOpenedAgainByName) {
  HistoryRecorder recorder(kLog);
  const std::vector<operation> ops = {{"a", "A"}, {"b", "B"}};
  ASSERT_OK(recorder.begin(ops));
  ASSERT_OK(recorder.record("a", "A"));
  ASSERT_OK(recorder.made());
  ASSERT_EQ(std::rename(kLog, "moved"), 0);
  writeFile(kLog, "planted\n");
  ASSERT_OK(recorder.record("b", "B"));
  ASSERT_OK(recorder.made());
  ASSERT_OK(recorder.finish(Status(), 2));
  EXPECT_EQ(
      snapshot(dir_.path()),
      (Tree{{kLog, "f:planted\n"},
            {"moved", "f:" + plainRecord("a", "A") + plainRecord("b", "B")}}));
}

// Undo's bookkeeping failures for the log a -> A, b -> B (undone b first):
// cutting the log back after a record, and, in a forced undo that went on
// past a failure, writing and installing the recovery file. What undo says,
// and what it leaves.
TEST(UndoJournal, EveryFailureLeavesALogThatDescribesWhatIsNotUndone) {
  const std::string log = plainRecord("a", "A") + plainRecord("b", "B");
  const std::string recovery = std::string("./") + kLog + ".undo-";
  struct Case {
    std::string name;
    FaultyFiles::Op op;
    int nth;
    int err;
    bool occupy_b;        // b is taken, so its record is not undone
    std::string starts;   // the error's beginning
    std::string ends;     // its end, before the kept file's name if any
    bool names_recovery;  // the error ends with the kept file's name
    Tree tree;            // without the kept file
    std::string kept;     // the kept file's content
  } cases[] = {
      {"cutting fails", FaultyFiles::Op::kTruncate, 1, EIO, false,
       std::string("saving remaining undo operations: truncate ") + kLog,
       ": Input/output error", false,
       Tree{{"A", "f:a"}, {"b", "f:b"}, {kLog, "f:" + log}}, ""},
      {"rewriting fails", FaultyFiles::Op::kAppend, 1, ENOSPC, true,
       "saving remaining undo operations: write " + recovery,
       ": No space left on device", false,
       Tree{{"a", "f:a"}, {"b", "f:taken"}, {"B", "f:b"}, {kLog, "f:" + log}},
       ""},
      {"installing fails", FaultyFiles::Op::kRename, 1, EIO, true,
       "saving remaining undo operations: rename " + recovery,
       std::string(" -> ") + kLog + ": Input/output error; recovery log: ",
       true,
       Tree{{"a", "f:a"}, {"b", "f:taken"}, {"B", "f:b"}, {kLog, "f:" + log}},
       plainRecord("b", "B")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    testing::build(dir.path(),
                   Tree{{"A", "f:a"}, {"B", "f:b"}, {kLog, "f:" + log}});
    if (c.occupy_b) {
      writeFile("b", "taken");
    }
    FaultyFiles files(c.op, c.nth, c.err);
    UndoSettings settings;
    settings.LastOpDetailFile = kLog;
    settings.Quiet = true;
    settings.ForceUndo = c.occupy_b;
    settings.Files = &files;
    Status s = undoOperations(settings);
    EXPECT_EQ(s.sys_errno(), c.err);
    Tree tree = snapshot(dir.path());
    std::string kept;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      if (it->first.starts_with(std::string(kLog) + ".undo-")) {
        kept = it->first;
        EXPECT_EQ(it->second, "f:" + c.kept);
        tree.erase(it);
        break;
      }
    }
    EXPECT_EQ(kept.empty(), !c.names_recovery) << kept;
    EXPECT_TRUE(s.message().starts_with(c.starts)) << s.message();
    EXPECT_TRUE(
        s.message().ends_with(c.ends + (c.names_recovery ? "./" + kept : "")))
        << s.message();
    EXPECT_EQ(tree, c.tree);
  }
}

// The program's own moves change what paths mean, so no directory cache may
// be in force while they run: every message of a run, logged between its
// moves, sees none.
TEST_F(ExecuteWithHistory, MovesRunWithoutADirectoryCache) {
  struct Probe : logging::Backend {
    Status Log(logging::Level, int, logging::Record*) override {
      ++records;
      cached = cached || ScopedDirectoryCache::current() != nullptr;
      return Status();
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

// A recorder with its log installed after the move of a -> A, as a run
// that goes parallel has it.
Status installedRecorder(HistoryRecorder& recorder) {
  writeFile("a", "a");
  if (Status s = recorder.begin({{"a", "A"}}); !s.ok()) {
    return s;
  }
  if (Status s = recorder.record("a", "A"); !s.ok()) {
    return s;
  }
  if (::rename("a", "A") != 0) {
    return Status::fromErrno("rename a A", errno);
  }
  return recorder.made();
}

TEST(HistoryRecorder, BatchesAreWholeRecordsAndAFailedOneIsCutOffWhole) {
  struct Case {
    int failing;  // which batch's write fails, 0 for none
    std::string error;
    std::string log;
  } cases[] = {
      {0, "",
       plainRecord("a", "A") + plainRecord("b", "B") + plainRecord("c", "C") +
           plainRecord("d", "D")},
      {2,
       std::string("record d -> D: write ") + kLog +
           ": No space left on device",
       plainRecord("a", "A") + plainRecord("b", "B") + plainRecord("c", "C")},
      {1,
       std::string("record b -> B: write ") + kLog +
           ": No space left on device",
       plainRecord("a", "A")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("batch " + std::to_string(c.failing) + " fails");
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    FaultyFiles files(FaultyFiles::Op::kAppendRecords, c.failing, ENOSPC);
    HistoryRecorder recorder(kLog, files);
    ASSERT_OK(installedRecorder(recorder));
    Status s = recorder.recordBatch({{"b", "B"}, {"c", "C"}});
    if (s.ok()) {
      s = recorder.recordBatch({{"d", "D"}});
    }
    EXPECT_EQ(s.message(), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(s.sys_errno(), ENOSPC);
    }
    EXPECT_EQ(readFile(kLog), c.log);
    ASSERT_OK(recorder.finish(Status(), 1));
  }
}

TEST(HistoryRecorder, KeepOnlyReplacesTheLogAndKeepsItLocked) {
  for (bool quoted : {false, true}) {
    SCOPED_TRACE(quoted ? "quoted" : "plain");
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    HistoryRecorder recorder(kLog);
    const std::string b = quoted ? "#b" : "b";
    writeFile("a", "a");
    ASSERT_OK(recorder.begin({{"a", "A"}, {b, "B"}}));
    ASSERT_OK(recorder.record("a", "A"));
    ASSERT_EQ(::rename("a", "A"), 0);
    ASSERT_OK(recorder.made());
    ASSERT_OK(recorder.recordBatch({{b, "B"}, {"c", "C"}}));
    ASSERT_OK(recorder.keepOnly({{"a", "A"}, {"c", "C"}}));
    const std::string header = quoted ? "# tolvasp history v2\n" : "";
    const std::string kept =
        quoted ? "\"a\"\t\"A\"\n\"c\"\t\"C\"\n"
               : plainRecord("a", "A") + plainRecord("c", "C");
    EXPECT_EQ(readFile(kLog), header + kept);
    {
      HistoryJournal other(kLog);
      EXPECT_EQ(other.start(false).message(),
                "another tolvasp run is using .tolvasp_detail.txt");
    }
    // Later records follow the new log.
    ASSERT_OK(recorder.recordBatch({{"e", "E"}}));
    ASSERT_OK(recorder.finish(Status(), 2));
    EXPECT_EQ(snapshot(dir.path()),
              (Tree{{"A", "f:a"},
                    {kLog, "f:" + header + kept +
                               (quoted ? "\"e\"\t\"E\"\n"
                                       : plainRecord("e", "E"))}}));
  }
}

// A run whose target directories are missing keeps a tagged log: each
// directory is written down before it is made, its record taken back when
// it was not made, and a log written anew puts the directories made first.
TEST(HistoryRecorder, DirectoriesMadeAreRecordedBeforeTheyAreMade) {
  TempDir dir;
  testing::ScopedChdir in(dir.path());
  HistoryRecorder recorder(kLog);
  writeFile("a", "a");
  ASSERT_OK(recorder.begin({{"a", "n/a"}, {"b", "m/b"}}));
  EXPECT_TRUE(recorder.recordsPlaces());
  const std::string header = "# tolvasp history v3\n";
  ASSERT_OK(recorder.recordDirectory("n", [&](bool* made) {
    // Written down before the mkdir, in the file that becomes the log.
    std::vector<std::string> temporaries;
    EXPECT_TRUE(listHistoryTemporaries(kLog, &temporaries).ok());
    EXPECT_EQ(temporaries.size(), 1u);
    if (temporaries.size() == 1) {
      EXPECT_EQ(readFile(temporaries[0]), header + "mkdir\t\"n\"\n");
    }
    *made = ::mkdir("n", 0755) == 0;
    return Status();
  }));
  ASSERT_OK(recorder.record("a", "n/a"));
  ASSERT_EQ(::rename("a", "n/a"), 0);
  ASSERT_OK(recorder.made());
  EXPECT_EQ(readFile(kLog), header + "mkdir\t\"n\"\n\"a\"\t\"n/a\"\n");
  // Someone else made it in between: nothing of this run's to remove.
  ASSERT_OK(recorder.recordDirectory("m", [](bool* made) {
    *made = false;
    return Status();
  }));
  ASSERT_OK(recorder.recordBatch({{"b", "m/b"}}));
  ASSERT_OK(recorder.recordDirectory("m/d", [](bool* made) {
    *made = true;
    return Status();
  }));
  EXPECT_EQ(readFile(kLog), header +
                                "mkdir\t\"n\"\n\"a\"\t\"n/a\"\n"
                                "\"b\"\t\"m/b\"\nmkdir\t\"m/d\"\n");
  ASSERT_OK(recorder.keepOnly({{"a", "n/a"}}));
  EXPECT_EQ(readFile(kLog), header +
                                "mkdir\t\"n\"\nmkdir\t\"m/d\"\n"
                                "\"a\"\t\"n/a\"\n");
  ASSERT_OK(recorder.finish(Status(), 1));
}

// Without directories to make or entries to keep the log is as it always
// was, and a directory made anyway is not written down.
TEST(HistoryRecorder, OtherRunsKeepTheirForm) {
  TempDir dir;
  testing::ScopedChdir in(dir.path());
  testing::makeDirs("n");
  writeFile("a", "a");
  HistoryRecorder recorder(kLog);
  recorder.replacing(true, true);
  ASSERT_OK(recorder.begin({{"a", "n/a"}}));
  EXPECT_FALSE(recorder.recordsPlaces());
  bool called = false;
  ASSERT_OK(recorder.recordDirectory("n/x", [&](bool* made) {
    called = *made = true;
    return Status();
  }));
  EXPECT_TRUE(called);
  ASSERT_OK(recorder.recordReplacing("a", "n/a"));
  ASSERT_EQ(::rename("a", "n/a"), 0);
  ASSERT_OK(recorder.made());
  ASSERT_OK(recorder.finish(Status(), 1));
  EXPECT_EQ(readFile(kLog), plainRecord("a", "n/a"));
}

TEST(HistoryRecorder, AFailedKeepOnlyLeavesTheLogAsItWas) {
  struct Case {
    FaultyFiles::Op op;
    int nth;
    std::string error;  // after "rewrite history log <log>: "
  } cases[] = {
      {FaultyFiles::Op::kCreate, 2, std::string("create ") + kLog},
      {FaultyFiles::Op::kAppendRecords, 2,
       "write ./.tolvasp_detail.txt.rewrite-"},
      {FaultyFiles::Op::kRename, 2, "rename ./.tolvasp_detail.txt.rewrite-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    FaultyFiles files(c.op, c.nth, EIO);
    HistoryRecorder recorder(kLog, files);
    ASSERT_OK(installedRecorder(recorder));
    ASSERT_OK(recorder.recordBatch({{"b", "B"}}));
    Status s = recorder.keepOnly({{"a", "A"}});
    const std::string prefix =
        std::string("rewrite history log ") + kLog + ": " + c.error;
    EXPECT_EQ(s.message().rfind(prefix, 0), 0u) << s.message();
    EXPECT_TRUE(s.message().ends_with("Input/output error")) << s.message();
    ASSERT_OK(recorder.finish(Status(), 1));
    // Undo passes over the record of the move never made.
    EXPECT_EQ(
        snapshot(dir.path()),
        (Tree{{"A", "f:a"},
              {kLog, "f:" + plainRecord("a", "A") + plainRecord("b", "B")}}));
  }
}

// The journal's file operations as they come, each by its name.
class RecordingFiles : public JournalFiles {
 public:
  Status create(const std::string& log_path, bool quoted,
                HistoryFile* out) override {
    calls += "create ";
    return JournalFiles::create(log_path, quoted, out);
  }
  Status createRewrite(const std::string& log_path, bool quoted,
                       HistoryFile* out) override {
    calls += "createRewrite ";
    return JournalFiles::createRewrite(log_path, quoted, out);
  }
  Status append(HistoryFile& file, std::string_view source,
                std::string_view target, bool quoted, int64_t* size) override {
    calls += "append ";
    return JournalFiles::append(file, source, target, quoted, size);
  }
  Status appendRecords(HistoryFile& file, std::string_view records) override {
    calls += "appendRecords ";
    return JournalFiles::appendRecords(file, records);
  }
  Status sync(HistoryFile& file) override {
    calls += "sync ";
    return JournalFiles::sync(file);
  }
  Status syncDirectory(const std::string& log_path) override {
    calls += "syncDirectory ";
    return JournalFiles::syncDirectory(log_path);
  }
  int rename(const std::string& from, const std::string& to) override {
    calls += "rename ";
    return JournalFiles::rename(from, to);
  }

  std::string calls;
};

// A record is synced before its move: the first and a directory's always,
// every record and every batch when asked; then also the log's directory,
// once the temporary log is made and whenever a log is put in place.
TEST(HistoryRecorder, SyncEveryRecordSyncsRecordsAndNamesBeforeTheMoves) {
  struct Case {
    bool sync;
    std::string calls;
  } cases[] = {
      {false,
       "create append sync rename append appendRecords createRewrite "
       "appendRecords sync rename sync "},
      {true,
       "create syncDirectory append sync rename syncDirectory append sync "
       "appendRecords sync createRewrite appendRecords sync rename "
       "syncDirectory sync "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sync ? "every record" : "default");
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    RecordingFiles files;
    HistoryRecorder recorder(kLog, files);
    recorder.syncEveryRecord(c.sync);
    writeFile("a", "a");
    ASSERT_OK(recorder.begin({{"a", "A"}, {"b", "B"}, {"c", "C"}}));
    ASSERT_OK(recorder.record("a", "A"));
    ASSERT_EQ(::rename("a", "A"), 0);
    ASSERT_OK(recorder.made());
    ASSERT_OK(recorder.record("b", "B"));
    ASSERT_OK(recorder.made());
    ASSERT_OK(recorder.recordBatch({{"c", "C"}, {"d", "D"}}));
    ASSERT_OK(recorder.keepOnly({{"a", "A"}, {"b", "B"}, {"c", "C"}}));
    ASSERT_OK(recorder.finish(Status(), 3));
    EXPECT_EQ(files.calls, c.calls);
    EXPECT_FALSE(recorder.logFailed());
    EXPECT_EQ(readFile(kLog), plainRecord("a", "A") + plainRecord("b", "B") +
                                  plainRecord("c", "C"));
  }
}

// Only a failure of the log itself counts: a move that fails and whose
// record is cut off again leaves a log that lists every move made.
TEST(HistoryRecorder, LogFailedTellsWhetherTheLogMayLackMoves) {
  struct Case {
    std::string name;
    FaultyFiles::Op op;
    int nth;  // 0: no fault
    bool move_b_fails;
    bool failed;
  } cases[] = {
      {"no fault", FaultyFiles::Op::kAppend, 0, false, false},
      {"a move fails", FaultyFiles::Op::kAppend, 0, true, false},
      {"a record cannot be written", FaultyFiles::Op::kAppend, 2, false, true},
      {"a record cannot be synced", FaultyFiles::Op::kSync, 1, false, true},
      {"the log cannot be synced at the end", FaultyFiles::Op::kSync, 2, false,
       true},
      {"a failed move's record cannot be cut off", FaultyFiles::Op::kTruncate,
       1, true, true},
      {"the log cannot be put in place", FaultyFiles::Op::kRename, 1, false,
       true},
      {"the log cannot be written anew", FaultyFiles::Op::kRename, 2, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    FaultyFiles files(c.op, c.nth, EIO);
    HistoryRecorder recorder(kLog, files);
    writeFile("a", "a");
    ASSERT_OK(recorder.begin({{"a", "A"}, {"b", "B"}}));
    Status s = recorder.record("a", "A");
    if (s.ok()) {
      ASSERT_EQ(::rename("a", "A"), 0);
      s = recorder.made();
    }
    if (s.ok()) {
      s = recorder.record("b", "B");
    }
    if (s.ok() && c.move_b_fails) {
      s = recorder.takeBack(Status::fromErrno("rename b B", ENOENT));
    }
    if (s.ok() && c.op == FaultyFiles::Op::kRename && c.nth == 2) {
      s = recorder.keepOnly({{"a", "A"}});
    }
    (void)recorder.finish(s, 1);
    EXPECT_EQ(recorder.logFailed(), c.failed);
  }
}

// A move planned in its own directory, as planning hands it over.
operation plannedInItsDirectory(const std::string& source,
                                const std::string& target) {
  operation op{source, target};
  struct stat st;
  EXPECT_EQ(::stat(directoryPart(source).c_str(), &st), 0) << source;
  op.source_dir = op.target_dir = DirectoryId::found(st);
  op.source_is_file = true;
  return op;
}

// Directories p, q and r of files f0.. each, every file to be renamed to
// its name with ".md" added.
std::vector<operation> threeDirectories(int files) {
  std::vector<operation> ops;
  for (const char* d : {"p", "q", "r"}) {
    makeDirs(d);
    for (int f = 0; f < files; ++f) {
      const std::string name = std::string(d) + "/f" + std::to_string(f);
      writeFile(name, name);
      ops.push_back(plannedInItsDirectory(name, name + ".md"));
    }
  }
  return ops;
}

// What a kill leaves of a run on threads: batches whose moves were never
// made, the last cut short inside a line. One plain undo passes over them
// and restores the tree, also after a run whose own failure had the log
// rewritten.
TEST_F(ExecuteWithHistory, UndoPassesOverBatchesAKillLeftBehind) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "after a failed run" : "after a run");
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    const std::vector<operation> ops = threeDirectories(150);
    // Entries a batch after the last lists, whose moves a kill stopped.
    for (int f = 150; f < 160; ++f) {
      writeFile("r/g" + std::to_string(f), "not moved");
    }
    const Tree before = snapshot(dir.path());
    if (failed) {
      ASSERT_EQ(::unlink("q/f70"), 0);
    }
    Settings s = settings();
    s.Threads = 3;
    s.ParallelMoves = 1;
    Status run = execute(s, ops);
    EXPECT_EQ(run.message(),
              failed ? "rename q/f70 q/f70.md: No such file or directory" : "");
    if (failed) {
      writeFile("q/f70", "q/f70");
    }
    // Records of moves never made, as a batch written before a kill, and a
    // last one cut short.
    std::string killed = readFile(kLog);
    for (int f = 150; f < 160; ++f) {
      const std::string name = "r/g" + std::to_string(f);
      killed += plainRecord(name, name + ".md");
    }
    killed += "p/f149" + kSep.substr(0, 7);
    writeFile(kLog, killed);
    UndoSettings undo;
    undo.LastOpDetailFile = kLog;
    undo.Quiet = true;
    ASSERT_OK(undoOperations(undo));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// A batch write failing on one thread stops every thread; the log, rewritten,
// lists exactly the moves made, and undo restores the tree.
TEST_F(ExecuteWithHistory, AFailedBatchOnOneThreadLeavesALogOfTheMovesMade) {
  for (int nth : {1, 3}) {
    SCOPED_TRACE("batch write " + std::to_string(nth) + " fails");
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    const std::vector<operation> ops = threeDirectories(300);
    const Tree before = snapshot(dir.path());
    Settings s = settings();
    s.Threads = 3;
    s.ParallelMoves = 1;
    FaultyFiles files(FaultyFiles::Op::kAppendRecords, nth, ENOSPC);
    Status run = execute(s, ops, files);
    EXPECT_EQ(run.message().rfind("record ", 0), 0u) << run.message();
    EXPECT_TRUE(run.message().ends_with(std::string(": write ") + kLog +
                                        ": No space left on device"))
        << run.message();
    std::set<std::string> made;
    for (const operation& op : ops) {
      if (exists(op.target)) {
        made.insert(plainRecord(op.source, op.target));
      }
    }
    EXPECT_EQ(static_cast<size_t>(count_), made.size());
    std::set<std::string> logged;
    std::istringstream log(readFile(kLog));
    for (std::string line; std::getline(log, line);) {
      logged.insert(line + "\n");
    }
    EXPECT_EQ(logged, made);
    for (const auto& [path, what] : snapshot(dir.path())) {
      EXPECT_EQ(path.find(".tmp-"), std::string::npos) << path;
    }
    UndoSettings undo;
    undo.LastOpDetailFile = kLog;
    undo.Quiet = true;
    ASSERT_OK(undoOperations(undo));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

}  // namespace
}  // namespace tolvasp

namespace tolvasp {
namespace {

// A run that keeps what it replaces, its log failing at each write and
// sync in turn: nothing is ever lost or unnamed. An entry moved aside has
// its record in the log; otherwise it is still at its name.
TEST(KeepReplaced, ALogThatFailsAtAnyPointLosesNothing) {
  using Op = FaultyFiles::Op;
  int failed = 0;
  for (Op op : {Op::kAppendRecords, Op::kAppend, Op::kSync, Op::kRename}) {
    for (int nth = 1; nth <= 6; ++nth) {
      SCOPED_TRACE(static_cast<int>(op) * 100 + nth);
      TempDir dir;
      testing::ScopedChdir in(dir.path());
      writeFile("a", "new a");
      writeFile("b", "old b");
      writeFile("c", "new c");
      writeFile("d", "old d");
      FaultyFiles files(op, nth, EIO);
      HistoryRecorder recorder(kLog, files);
      recorder.replacing(true, true);
      ExecuteSettings settings;
      settings.OverwriteMode = OverwriteMode::kOverwrite;
      settings.KeepReplaced = true;
      operation ab{"a", "b", code::kNewPathExisted};
      operation cd{"c", "d", code::kNewPathExisted};
      int64_t count = 0;
      Status s = executeOperations(settings, {ab, cd}, &recorder, &count);
      failed += s.ok() ? 0 : 1;
      const Tree tree = snapshot(dir.path());
      // The log, or the temporary one that could not become it, which the
      // error then names and undo takes.
      std::string log = tree.count(kLog) ? tree.at(kLog) : "";
      for (const auto& [path, kind] : tree) {
        if (path.find(".tmp-") != std::string::npos) {
          EXPECT_NE(s.message().find("recovery log: ./" + path),
                    std::string::npos)
              << s.message();
          log += kind;
        }
      }
      for (const auto& [path, kind] : tree) {
        if (path.starts_with(".tolvasp-replaced-")) {
          EXPECT_NE(log.find("\t\"" + path + "\"\n"), std::string::npos)
              << path << " kept without a record: " << s.message() << "\n"
              << log;
        }
      }
      // Each content is somewhere.
      std::multiset<std::string> contents;
      for (const auto& [path, kind] : tree) {
        if (path != kLog && path.find(".tmp-") == std::string::npos) {
          contents.insert(kind);
        }
      }
      EXPECT_EQ(contents, (std::multiset<std::string>{"f:new a", "f:new c",
                                                      "f:old b", "f:old d"}))
          << testing::describe(tree);
    }
  }
  EXPECT_GT(failed, 8);
}

}  // namespace
}  // namespace tolvasp
