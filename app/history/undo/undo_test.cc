#include "app/history/undo/undo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/history/log/history_testing.h"
#include "app/history/log/historylog.h"
#include "app/history/log/journal.h"
#include "app/rename/applying/execute.h"
#include "app/rename/applying/observer_testing.h"
#include "app/rename/operation.h"
#include "base/color.h"
#include "logging/backend.h"
#include "logging/format.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::exists;
using testing::makeDirs;
using testing::makeSymlink;
using testing::readFile;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr char kLog[] = ".tolvasp_detail.txt";
constexpr char kTempPrefix[] = ".tolvasp_detail.txt.tmp-";
const std::string kSep(kHistorySeparator);

using history_testing::opsOf;

// Names in dir that begin with prefix.
std::vector<std::string> namesWithPrefix(const std::string& dir,
                                         const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    ADD_FAILURE() << "opendir " << dir;
    return names;
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with(prefix)) {
      names.push_back(name);
    }
  }
  closedir(d);
  return names;
}

using testing::withoutSeconds;

// Runs fn in a forked child as user and group 65534 and returns its text.
std::string asNobody(const std::function<std::string()>& fn) {
  return testing::inChild({std::nullopt, 65534}, fn);
}

class Undo : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<logging::StringWriter>();
    logging::SetBackend(logging::NewBackendFormatter(
        logging::NewLogBackend(logging::NewLineLogger(log_, "", 0)),
        logging::MustStringFormatter(logging::kBareMessageFormat)));
    setColorEnabled(false);
  }
  void TearDown() override { logging::Reset(); }

  // Writes the log as a run would: staged, then renamed into place.
  void writeLog(const Pairs& records, bool quoted) {
    HistoryFile file;
    ASSERT_OK(stageHistory(kLog, opsOf(records), quoted, &file));
    ASSERT_OK(file.close());
    ASSERT_EQ(std::rename(file.path().c_str(), kLog), 0);
  }
  Status undo(bool force = false, bool dry_run = false, bool quiet = false) {
    UndoSettings s;
    s.LastOpDetailFile = kLog;
    s.ForceUndo = force;
    s.DryRun = dry_run;
    s.Quiet = quiet;
    testing::LoggedMoves lines(testing::LoggedMoves::kUndo, quiet);
    s.Observer = &lines;
    return undoOperations(s);
  }
  std::string logged() const { return withoutSeconds(log_->text()); }
  // One more quiet plain undo says nothing and leaves the tree as before.
  void expectOnePlainUndoRestores(const Tree& before) {
    log_->clear();
    EXPECT_OK(undo(/*force=*/false, /*dry_run=*/false, /*quiet=*/true));
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(snapshot(dir_.path()), before) << describe(snapshot(dir_.path()));
  }
  std::vector<std::string> tempFiles() const {
    return namesWithPrefix(dir_.path(), kTempPrefix);
  }

  TempDir dir_;
  testing::ScopedChdir chdir_{dir_.path()};
  std::shared_ptr<logging::StringWriter> log_;
};

TEST_F(Undo, RestoresFromTheLastRecordToTheFirstAndRemovesTheLog) {
  // The run renamed a/x to a/y, then a to b, then c.txt to d.txt.
  writeFile("b/y", "X");
  writeFile("d.txt", "C");
  writeLog({{"a/x", "a/y"}, {"a", "b"}, {"c.txt", "d.txt"}}, false);
  ASSERT_OK(undo());
  EXPECT_EQ(logged(),
            "  [DONE] d.txt -> c.txt\n"
            "  [DONE] b -> a\n"
            "  [DONE] a/y -> a/x\n"
            "3 path(s) renamed back in S seconds\n");
  EXPECT_EQ(snapshot(dir_.path()),
            (Tree{{"a", "d"}, {"a/x", "f:X"}, {"c.txt", "f:C"}}))
      << describe(snapshot(dir_.path()));

  log_->clear();
  ASSERT_OK(undo());
  EXPECT_EQ(logged(), "no tolvasp operation to undo\n");
}

TEST_F(Undo, SecondsArePrintedWithThreeDecimals) {
  writeFile("y");
  writeLog({{"x", "y"}}, false);
  ASSERT_OK(undo());
  const std::string text = log_->text();
  const std::string marker = "renamed back in ";
  size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  std::string seconds = text.substr(at + marker.size());
  seconds = seconds.substr(0, seconds.find(' '));
  size_t dot = seconds.find('.');
  ASSERT_NE(dot, std::string::npos) << seconds;
  EXPECT_EQ(seconds.size() - dot - 1, 3u) << seconds;
}

TEST_F(Undo, NothingToUndo) {
  struct Case {
    const char* name;
    std::optional<std::string> log;
  } cases[] = {
      {"no log", std::nullopt},
      {"empty log", ""},
      {"empty lines", "\n\n"},
      {"header only", "# tolvasp history v2\n"},
      {"plain comments only", "# a comment\n#another\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(kLog);
    if (c.log) {
      writeFile(kLog, *c.log);
    }
    log_->clear();
    EXPECT_OK(undo());
    EXPECT_EQ(logged(), "no tolvasp operation to undo\n");
    log_->clear();
    EXPECT_OK(undo(/*force=*/false, /*dry_run=*/false, /*quiet=*/true));
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(exists(kLog), c.log.has_value());
    EXPECT_TRUE(tempFiles().empty());
  }
}

TEST_F(Undo, RejectedLogsMoveNothing) {
  struct Case {
    const char* name;
    std::string log;
    std::string message;
  } cases[] = {
      {"invalid plain line", "a" + kSep + "b\n" + "no separator\n",
       "invalid undo record at line 2 of .tolvasp_detail.txt"},
      {"bad escape", "# tolvasp history v2\n\"a\"\t\"\\q\"\n",
       "invalid undo record at line 2 of .tolvasp_detail.txt: invalid syntax"},
      {"empty target", "a" + kSep + "\n",
       "empty path in undo record at line 1 of .tolvasp_detail.txt"},
      {"log is a target", "a" + kSep + kLog + "\n",
       "undo log conflicts with renamed path: .tolvasp_detail.txt"},
      {"log below a source", ".tolvasp_detail.txt/x" + kSep + "b\n",
       "undo log conflicts with renamed path: .tolvasp_detail.txt/x"},
  };
  writeFile("b", "B");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(kLog, c.log);
    const Tree before = snapshot(dir_.path());
    for (bool dry_run : {false, true}) {
      log_->clear();
      Status s = undo(/*force=*/true, dry_run);
      EXPECT_EQ(s.message(), c.message);
      EXPECT_EQ(logged(), "");
      EXPECT_EQ(snapshot(dir_.path()), before);
    }
  }
}

TEST_F(Undo, LogThatIsNoRegularFileIsRejected) {
  makeDirs("real");
  makeSymlink("real", kLog);
  Status s = undo();
  EXPECT_EQ(s.message(),
            "undo log must be a regular file: .tolvasp_detail.txt");
}

TEST_F(Undo, HardLinkToTheLogIsRejected) {
  writeLog({{"a", "b"}}, false);
  ASSERT_EQ(::link(kLog, "b"), 0);
  const Tree before = snapshot(dir_.path());
  EXPECT_EQ(undo().message(), "undo log conflicts with renamed path: b");
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(Undo, DryRunListsFromLastToFirstAndChangesNothing) {
  writeFile("b/y");
  writeLog({{"a/x", "a/y"}, {"a", "b"}}, false);
  const Tree before = snapshot(dir_.path());
  ASSERT_OK(undo(/*force=*/false, /*dry_run=*/true));
  EXPECT_EQ(logged(),
            "  [UNDO] b -> a\n"
            "  [UNDO] a/y -> a/x\n");
  EXPECT_EQ(snapshot(dir_.path()), before) << describe(snapshot(dir_.path()));
}

// The dry run tells each record by the tree that the moves back listed
// before it would leave: a swap's temporary name is filled before it is moved
// back, and a directory moved back takes the paths below it along.
TEST_F(Undo, DryRunFollowsTheMovesItWouldMake) {
  const struct {
    const char* what;
    Tree tree;
    Pairs records;
    std::string listed;
  } cases[] = {
      {"swap",
       {{"a", "f:B"}, {"b", "f:A"}},
       {{"a", ".t"}, {"b", "a"}, {".t", "b"}},
       "  [UNDO] b -> .t\n"
       "  [UNDO] a -> b\n"
       "  [UNDO] .t -> a\n"},
      // d/x became d/y, then d and e were swapped: d/y is e/y now, and the
      // x in d now is e's.
      {"swap of directories",
       {{"d", "d"}, {"d/x", "f:X"}, {"e", "d"}, {"e/y", "f:Y"}},
       {{"d/x", "d/y"}, {"d", ".t"}, {"e", "d"}, {".t", "e"}},
       "  [UNDO] e -> .t\n"
       "  [UNDO] d -> e\n"
       "  [UNDO] .t -> d\n"
       "  [UNDO] d/y -> d/x\n"},
      {"a move a kill kept from being made",
       {{"a", "f:A"}, {"c", "f:C"}},
       {{"a", "b"}, {"c", "d"}},
       "  [NOT MOVED] d -> c\n"
       "  [NOT MOVED] b -> a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    testing::build(dir.path(), c.tree);
    writeLog(c.records, false);
    log_->clear();
    ASSERT_OK(undo(/*force=*/false, /*dry_run=*/true));
    EXPECT_EQ(logged(), c.listed);
    // The real undo makes the moves listed, in that order.
    std::string expected = c.listed;
    for (size_t at; (at = expected.find("[UNDO]")) != std::string::npos;) {
      expected.replace(at, 6, "[DONE]");
    }
    log_->clear();
    ASSERT_OK(undo());
    const std::string made = logged();
    EXPECT_EQ(made.substr(0, made.rfind('\n', made.size() - 2) + 1), expected);
  }
}

// The run renamed e to f, a/x to a/y and then a to b; a exists again.
class UndoBlocked : public Undo {
 protected:
  void SetUp() override {
    Undo::SetUp();
    writeFile("f", "E");
    writeFile("b/y", "X");
    writeFile("a/occupier", "O");
    writeLog({{"e", "f"}, {"a/x", "a/y"}, {"a", "b"}}, false);
    log_before_ = readFile(kLog);
  }
  std::string log_before_;
};

TEST_F(UndoBlocked, PlainUndoStopsAtTheFirstFailure) {
  const Tree before = snapshot(dir_.path());
  Status s = undo();
  EXPECT_EQ(s.message(), "refusing to overwrite: a");
  EXPECT_EQ(logged(),
            "  [ERROR] b -> a: refusing to overwrite: a\n"
            "0 path(s) renamed back in S seconds\n");
  // Nothing undone: the log stays byte for byte, the recovery log goes.
  EXPECT_EQ(snapshot(dir_.path()), before) << describe(snapshot(dir_.path()));
  EXPECT_EQ(readFile(kLog), log_before_);
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(UndoBlocked, ForcedUndoSkipsWhatDependsOnTheFailureAndGoesOn) {
  Status s = undo(/*force=*/true);
  EXPECT_EQ(s.message(), "refusing to overwrite: a");
  EXPECT_EQ(logged(),
            "  [ERROR] b -> a: refusing to overwrite: a\n"
            "  [SKIPPED] a/y -> a/x: an enclosing path could not be "
            "restored\n"
            "  [DONE] f -> e\n"
            "1 path(s) renamed back in S seconds\n");
  EXPECT_EQ(readFile("e"), "E");
  EXPECT_FALSE(exists("f"));
  EXPECT_EQ(readFile(kLog), "a/x" + kSep + "a/y\n" + "a" + kSep + "b\n");
  EXPECT_TRUE(tempFiles().empty());

  // With the cause gone, a retry restores exactly the rest.
  ASSERT_EQ(::unlink("a/occupier"), 0);
  ASSERT_EQ(::rmdir("a"), 0);
  log_->clear();
  ASSERT_OK(undo());
  EXPECT_EQ(logged(),
            "  [DONE] b -> a\n"
            "  [DONE] a/y -> a/x\n"
            "2 path(s) renamed back in S seconds\n");
  EXPECT_EQ(snapshot(dir_.path()),
            (Tree{{"a", "d"}, {"a/x", "f:X"}, {"e", "f:E"}}))
      << describe(snapshot(dir_.path()));
}

TEST_F(UndoBlocked, QuietUndoLogsOnlyErrors) {
  EXPECT_FALSE(undo(/*force=*/true, /*dry_run=*/false, /*quiet=*/true).ok());
  EXPECT_EQ(logged(),
            "  [ERROR] b -> a: refusing to overwrite: a\n"
            "  [SKIPPED] a/y -> a/x: an enclosing path could not be "
            "restored\n");
  EXPECT_EQ(readFile("e"), "E");
}

TEST_F(Undo, PartialFailureLeavesFailedAndUnreachedRecordsInOrder) {
  // Records 1 and 2 are unreached, 3 fails, 4 and 5 are undone.
  for (const char* t : {"t1", "t2", "t3", "t4", "t5"}) {
    writeFile(t, t);
  }
  writeFile("s3", "occupied");
  writeLog(
      {{"s1", "t1"}, {"s2", "t2"}, {"s3", "t3"}, {"s4", "t4"}, {"s5", "t5"}},
      false);
  EXPECT_EQ(undo().message(), "refusing to overwrite: s3");
  EXPECT_EQ(readFile(kLog),
            "s1" + kSep + "t1\n" + "s2" + kSep + "t2\n" + "s3" + kSep + "t3\n");
  EXPECT_EQ(readFile("s4"), "t4");
  EXPECT_EQ(readFile("s5"), "t5");

  ASSERT_EQ(::unlink("s3"), 0);
  log_->clear();
  ASSERT_OK(undo());
  EXPECT_EQ(logged(),
            "  [DONE] t3 -> s3\n"
            "  [DONE] t2 -> s2\n"
            "  [DONE] t1 -> s1\n"
            "3 path(s) renamed back in S seconds\n");
  EXPECT_FALSE(exists(kLog));
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"s1", "f:t1"},
                                         {"s2", "f:t2"},
                                         {"s3", "f:t3"},
                                         {"s4", "f:t4"},
                                         {"s5", "f:t5"}}));
}

TEST_F(Undo, NeverOverwritesAnEmptyDirectoryOrALink) {
  struct Case {
    const char* name;
    std::function<void()> occupy;
  } cases[] = {
      {"empty directory", [] { makeDirs("src"); }},
      {"dangling link", [] { makeSymlink("nowhere", "src"); }},
      {"file", [] { writeFile("src", "other"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("src");
    makeDirs("dst");
    writeLog({{"src", "dst"}}, false);
    c.occupy();
    const Tree before = snapshot(dir_.path());
    log_->clear();
    EXPECT_EQ(undo().message(), "refusing to overwrite: src");
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
}

TEST_F(Undo, NeverCreatesMissingParentDirectories) {
  writeFile("y", "Y");
  writeLog({{"gone/x", "y"}}, false);
  Status s = undo();
  EXPECT_EQ(s.message(), "rename y -> gone/x: No such file or directory");
  EXPECT_EQ(logged(),
            "  [ERROR] y -> gone/x: rename y -> gone/x: No such file or "
            "directory\n"
            "0 path(s) renamed back in S seconds\n");
  EXPECT_FALSE(exists("gone"));
  EXPECT_EQ(readFile("y"), "Y");
}

TEST_F(Undo, RefusesToMoveTheWorkingDirectoryBack) {
  writeLog({{"elsewhere", "."}}, false);
  EXPECT_EQ(undo().message(),
            "cannot rename the working directory or its ancestor: .");
  EXPECT_FALSE(exists("elsewhere"));
}

TEST_F(Undo, DirectoryGoesBackUnlessItIsTheWorkingDirectoryOrEntersItself) {
  // Undo works in work/; each case renames what it made back.
  const std::string top = std::filesystem::path(dir_.path()).filename();
  struct Case {
    const char* name;
    std::function<void()> make;  // the state the run left
    Pairs records;
    std::string error;  // "" for a full undo
    Tree after;         // work/ afterwards, the log left out
  } cases[] = {
      {"free name",
       [] { writeFile("dst/f", "F"); },
       {{"src", "dst"}},
       "",
       {{"src", "d"}, {"src/f", "f:F"}}},
      {"named like an element of the working directory, elsewhere",
       [] { writeFile("other/work/f", "F"); },
       {{"other/keep", "other/work"}},
       "",
       {{"other", "d"}, {"other/keep", "d"}, {"other/keep/f", "f:F"}}},
      {"into itself",
       [] { makeDirs("d/sub"); },
       {{"d/sub/d", "d"}},
       "cannot move a directory into itself: d -> d/sub/d",
       {{"d", "d"}, {"d/sub", "d"}}},
      {"the working directory's parent by its own name",
       [] {},
       {{"../../" + top + "-elsewhere", "../../" + top}},
       "cannot rename the working directory or its ancestor: ../../" + top,
       {}},
      {"the working directory through a link",
       [this] { makeSymlink(dir_.path(), "alias"); },
       {{"alias/gone", "alias/work"}},
       "cannot rename the working directory or its ancestor: alias/work",
       {{"alias", "l:" + dir_.path()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "work");
    makeDirs(dir_ / "work");
    testing::ScopedChdir in_work(dir_ / "work");
    c.make();
    writeLog(c.records, false);
    log_->clear();
    EXPECT_EQ(undo().message(), c.error);
    std::filesystem::remove(kLog);
    EXPECT_EQ(snapshot("."), c.after) << describe(snapshot("."));
  }
}

TEST_F(Undo, SkipsRecordsThatReachAFailedRestoreThroughALink) {
  // The run renamed link/x to link/y (link points at real), then real to
  // moved; moved has vanished since, so real cannot be restored and link
  // dangles: only following the link shows that link/y depends on real.
  makeSymlink("real", "link");
  writeFile("other/z2", "Z");
  writeLog({{"link/x", "link/y"}, {"other/z", "other/z2"}, {"real", "moved"}},
           false);
  Status s = undo(/*force=*/true);
  EXPECT_EQ(s.message(), "rename moved -> real: No such file or directory");
  EXPECT_EQ(logged(),
            "  [ERROR] moved -> real: rename moved -> real: No such file or "
            "directory\n"
            "  [DONE] other/z2 -> other/z\n"
            "  [SKIPPED] link/y -> link/x: an enclosing path could not be "
            "restored\n"
            "1 path(s) renamed back in S seconds\n");
  EXPECT_EQ(readFile(kLog),
            "link/x" + kSep + "link/y\n" + "real" + kSep + "moved\n");
}

TEST_F(Undo, RewrittenLogKeepsTheFormChosenOverAllRecords) {
  struct Case {
    const char* name;
    Pairs records;  // the last one is undone, the first one fails
    bool quoted_on_disk;
    std::string rewritten;
  } cases[] = {
      {"quoted record undone",
       {{"s1", "t1"}, {"#s2", "t2"}},
       true,
       "# tolvasp history v2\n\"s1\"\t\"t1\"\n"},
      // Cut back, not rewritten: the header stays and still reads.
      {"header but nothing needs quoting",
       {{"s1", "t1"}, {"s2", "t2"}},
       true,
       "# tolvasp history v2\n\"s1\"\t\"t1\"\n"},
      {"plain", {{"s1", "t1"}, {"s2", "t2"}}, false, "s1" + kSep + "t1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* p : {"s1", "t1", "#s2", "t2", "s2"}) {
      ::unlink(p);
    }
    writeFile("s1", "occupied");
    writeFile("t1");
    writeFile("t2");
    writeLog(c.records, c.quoted_on_disk);
    EXPECT_EQ(undo().message(), "refusing to overwrite: s1");
    EXPECT_TRUE(exists(c.records[1].first));
    EXPECT_EQ(readFile(kLog), c.rewritten);
    EXPECT_TRUE(tempFiles().empty());
  }
}

TEST_F(Undo, AwkwardNamesComeBackByteForByte) {
  const std::vector<std::string> names = {
      "new\nline",
      "tab\there",
      "sep" + kSep + "arated",
      "#hash",
      "bad\xff\xfeutf8",
      "\xef\xbb\xbf"
      "bom",
      "cr\r",
      " lead",
  };
  Pairs records;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string target = "renamed" + std::to_string(i);
    writeFile(target, names[i]);
    records.emplace_back(names[i], target);
  }
  writeLog(records, historyNeedsQuoting(opsOf(records)));
  ASSERT_OK(undo());
  Tree want;
  for (const std::string& name : names) {
    want[name] = "f:" + name;
  }
  EXPECT_EQ(snapshot(dir_.path()), want) << describe(snapshot(dir_.path()));
}

TEST_F(Undo, PrepareFailureMovesNothing) {
  // The unprivileged user may read the log but not write it, so it could
  // not cut it back as records are undone.
  writeFile("t", "T");
  writeLog({{"s", "t"}}, false);
  ASSERT_EQ(::chmod(kLog, 0644), 0);
  const Tree before = snapshot(dir_.path());
  std::string message = asNobody([&] {
    Status s = undo();
    return s.message() + "|" + log_->text();
  });
  EXPECT_EQ(message,
            "prepare undo history: open .tolvasp_detail.txt: Permission "
            "denied|");
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(Undo, FailedSaveLeavesALogThatUndoesTheRest) {
  // The unprivileged user owns the log but may not add files beside it: a
  // forced undo that went on past a failure cannot write the list of the
  // records not undone, and the log, cut back before the failure, still
  // describes them.
  writeFile("w/b", "A");
  writeFile("w/c", "occupied");
  writeFile("w/d", "C");
  writeFile("w/f", "E");
  writeLog({{"w/a", "w/b"}, {"w/c", "w/d"}, {"w/e", "w/f"}}, false);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  for (const char* p : {"w", "w/b", "w/c", "w/d", "w/f", kLog}) {
    ASSERT_EQ(::chown(p, 65534, 65534), 0) << p;
  }
  std::string message = asNobody([&] {
    Status s = undo(/*force=*/true);
    return s.message() + "|" + withoutSeconds(log_->text());
  });
  EXPECT_TRUE(message.starts_with(
      "saving remaining undo operations: open ./.tolvasp_detail.txt.undo-"))
      << message;
  EXPECT_TRUE(
      message.ends_with(": Permission denied|"
                        "  [DONE] w/f -> w/e\n"
                        "  [ERROR] w/d -> w/c: refusing to overwrite: "
                        "w/c\n"
                        "  [DONE] w/b -> w/a\n"
                        "2 path(s) renamed back in S seconds\n"))
      << message;
  EXPECT_EQ(readFile(kLog), "w/a" + kSep + "w/b\n" + "w/c" + kSep + "w/d\n");
  EXPECT_TRUE(namesWithPrefix(dir_.path(), std::string(kLog) + ".").empty());

  // With the way free, a plain undo by one who may remove the log finishes:
  // the record already undone is a move not to make again. Root trusts no
  // log of another user, so it takes the log over first.
  ASSERT_EQ(::unlink("w/c"), 0);
  ASSERT_EQ(::chown(kLog, 0, 0), 0);
  log_->clear();
  Status s = undo();
  message = s.message() + "|" + withoutSeconds(log_->text());
  EXPECT_EQ(message,
            "|  [DONE] w/d -> w/c\n"
            "  [NOT MOVED] w/b -> w/a\n"
            "1 path(s) renamed back in S seconds\n");
  EXPECT_FALSE(exists(kLog));
  EXPECT_EQ(snapshot(dir_.path() + "/w"),
            (Tree{{"a", "f:A"}, {"c", "f:C"}, {"e", "f:E"}}));
}

// Sets the modification time of path, seconds after an arbitrary epoch.
void setMtime(const char* path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(Undo, MoveNotMadeIsReportedAndNothingBelowItIsSkipped) {
  // The run was killed before its move of c to d and before its move of
  // dir to D; the moves around them were made.
  writeFile("b", "A");
  writeFile("c", "C");
  writeFile("dir/y", "X");
  writeFile("f", "E");
  writeLog(
      {{"a", "b"}, {"dir/x", "dir/y"}, {"dir", "D"}, {"c", "d"}, {"e", "f"}},
      false);
  const Tree before = snapshot(dir_.path());
  ASSERT_OK(undo(/*force=*/false, /*dry_run=*/true));
  EXPECT_EQ(logged(),
            "  [UNDO] f -> e\n"
            "  [NOT MOVED] d -> c\n"
            "  [NOT MOVED] D -> dir\n"
            "  [UNDO] dir/y -> dir/x\n"
            "  [UNDO] b -> a\n");
  EXPECT_EQ(snapshot(dir_.path()), before);
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "plain");
    log_->clear();
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      std::filesystem::remove_all(e.path());
    }
    testing::build(dir_.path(), before);
    ASSERT_OK(undo(force));
    EXPECT_EQ(logged(),
              "  [DONE] f -> e\n"
              "  [NOT MOVED] d -> c\n"
              "  [NOT MOVED] D -> dir\n"
              "  [DONE] dir/y -> dir/x\n"
              "  [DONE] b -> a\n"
              "3 path(s) renamed back in S seconds\n");
    EXPECT_EQ(snapshot(dir_.path()), (Tree{{"a", "f:A"},
                                           {"c", "f:C"},
                                           {"dir", "d"},
                                           {"dir/x", "f:X"},
                                           {"e", "f:E"}}));
  }
}

// Every record is written whole, line feed and all, before its move, so a
// last line without its line feed whose source is still there is a record
// whose move a kill kept from being made, whether or not it reads as one.
// One whose source is gone is undone, as a log written by hand may lack its
// last line feed.
TEST_F(Undo, CutLastRecordIsPassedOver) {
  const std::string h = "# tolvasp history v2\n";
  const struct {
    const char* what;
    std::string log;
    std::string passed;  // the report of the cut record
  } cases[] = {
      {"plain, cut in the separator", "a" + kSep + "b\nd/f" + kSep.substr(0, 5),
       "  [NOT MOVED] line 2 of .tolvasp_detail.txt: a record cut short\n"},
      // The cut fell inside the target and left a shorter path that is
      // there: a directory holding the source.
      {"plain, cut in the target", "a" + kSep + "b\nd/f" + kSep + "d",
       "  [NOT MOVED] d -> d/f\n"},
      {"quoted, cut in the target", h + "\"a\"\t\"b\"\n\"d/f\"\t\"d/",
       "  [NOT MOVED] line 3 of .tolvasp_detail.txt: a record cut short\n"},
      {"quoted, cut before the line feed", h + "\"a\"\t\"b\"\n\"d/f\"\t\"d\"",
       "  [NOT MOVED] d -> d/f\n"},
  };
  writeFile("b", "A");
  writeFile("d/f", "F");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(kLog, c.log);
    for (bool dry : {true, false}) {
      log_->clear();
      ASSERT_OK(undo(false, dry));
      EXPECT_EQ(logged(), dry ? c.passed + "  [UNDO] b -> a\n"
                              : c.passed +
                                    "  [DONE] b -> a\n"
                                    "1 path(s) renamed back in S seconds\n");
    }
    EXPECT_FALSE(exists(kLog));
    EXPECT_EQ(readFile("d/f"), "F");
    ASSERT_EQ(std::rename("a", "b"), 0);
  }
  // A log that holds nothing else goes too.
  writeFile(kLog, "d/f" + kSep + "d");
  log_->clear();
  ASSERT_OK(undo());
  EXPECT_EQ(logged(),
            "  [NOT MOVED] d -> d/f\n"
            "0 path(s) renamed back in S seconds\n");
  EXPECT_FALSE(exists(kLog));
  // With its source gone, the last line is a record like the others.
  ASSERT_EQ(std::rename("b", "c"), 0);
  writeFile(kLog, "a" + kSep + "b\nb" + kSep + "c");
  log_->clear();
  ASSERT_OK(undo());
  EXPECT_EQ(logged(),
            "  [DONE] c -> b\n"
            "  [DONE] b -> a\n"
            "2 path(s) renamed back in S seconds\n");
  EXPECT_EQ(readFile("a"), "A");
  // The same line with its line feed is no cut record but a bad one.
  writeFile(kLog, "a" + kSep + "b\nc\n");
  EXPECT_EQ(undo().message(),
            "invalid undo record at line 2 of .tolvasp_detail.txt");
}

TEST_F(Undo, KilledRunsTemporaryLogIsUndoneAndTheOlderLogStays) {
  constexpr char kTemp[] = ".tolvasp_detail.txt.tmp-42";
  writeFile("y", "X");
  writeFile("b", "A");
  writeLog({{"x", "y"}}, false);
  const std::string older = readFile(kLog);
  writeFile(kTemp, "a" + kSep + "b\n");
  setMtime(kLog, 1000);
  setMtime(kTemp, 2000);

  // A temporary log that a live process holds belongs to a running run:
  // nothing is undone under it, neither its log nor the older one.
  {
    const int fd = ::open(kTemp, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    for (bool dry_run : {true, false}) {
      Status s = undo(/*force=*/false, dry_run);
      EXPECT_EQ(s.message(),
                "another tolvasp run is using .tolvasp_detail.txt");
      EXPECT_EQ(logged(), "");
    }
    EXPECT_EQ(readFile(kLog), older);
    EXPECT_EQ(readFile("y"), "X");
    ::close(fd);
  }
  log_->clear();
  ASSERT_OK(undo(/*force=*/false, /*dry_run=*/true));
  EXPECT_EQ(logged(),
            "would undo the log of an interrupted run: ./"
            ".tolvasp_detail.txt.tmp-42\n"
            "  [UNDO] b -> a\n");
  log_->clear();
  ASSERT_OK(undo());
  EXPECT_EQ(logged(),
            "undoing the log of an interrupted run: ./"
            ".tolvasp_detail.txt.tmp-42\n"
            "  [DONE] b -> a\n"
            "1 path(s) renamed back in S seconds\n");
  EXPECT_FALSE(exists(kTemp));
  EXPECT_EQ(readFile(kLog), older);
  EXPECT_EQ(readFile("a"), "A");

  // One older than the log was left before the log's run: the log goes
  // first.
  writeFile(kTemp, "a" + kSep + "b\n");
  setMtime(kTemp, 500);
  log_->clear();
  ASSERT_OK(undo(/*force=*/false, /*dry_run=*/false, /*quiet=*/true));
  EXPECT_FALSE(exists(kLog));
  EXPECT_EQ(readFile("x"), "X");
  EXPECT_TRUE(exists(kTemp));
}

TEST_F(Undo, LeftoversWithNothingToUndoAreRemovedAndTheLogStays) {
  // A killed run that wrote no record, and the recovery files of killed
  // undos, of the log and of a temporary log.
  writeFile("b", "A");
  writeLog({{"a", "b"}}, false);
  const std::string older = readFile(kLog);
  writeFile(".tolvasp_detail.txt.tmp-7", "# tolvasp history v2\n");
  writeFile(".tolvasp_detail.txt.undo-8", "a" + kSep + "b\n");
  writeFile(".tolvasp_detail.txt.tmp-9.undo-1", "");
  setMtime(kLog, 1000);
  ASSERT_OK(undo());
  EXPECT_EQ(logged(), "no tolvasp operation to undo\n");
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"b", "f:A"}, {kLog, "f:" + older}}));
}

// Another user's files beside the log, a newer temporary log among them and
// one that a live process holds, are named and passed over: the user's own
// log is undone, and nothing of the other user's is read or removed.
TEST_F(Undo, AnotherUsersFilesBesideTheLogAreNamedAndLeftAlone) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files to another user";
  }
  writeFile("b", "A");
  writeFile("own", "O");
  writeLog({{"a", "b"}}, false);
  const Tree theirs = {
      {".tolvasp_detail.txt.tmp-7", "f:stolen" + kSep + "own\n"},
      {".tolvasp_detail.txt.tmp-8", "f:"},
      {".tolvasp_detail.txt.undo-5", "f:x" + kSep + "y\n"},
  };
  testing::build(dir_.path(), theirs);
  for (const auto& [name, content] : theirs) {
    ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
    setMtime(name.c_str(), 5000);
  }
  setMtime(kLog, 1000);
  const int held = ::open(".tolvasp_detail.txt.tmp-8", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string named =
      "skipping ./.tolvasp_detail.txt.tmp-7: it is owned by uid 65534, not by "
      "you or root\n"
      "skipping ./.tolvasp_detail.txt.tmp-8: it is owned by uid 65534, not by "
      "you or root\n"
      "skipping ./.tolvasp_detail.txt.undo-5: it is owned by uid 65534, not by "
      "you or root\n";
  ASSERT_OK(undo(/*force=*/false, /*dry_run=*/true));
  EXPECT_EQ(logged(), named + "  [UNDO] b -> a\n");
  log_->clear();
  ASSERT_OK(undo());
  ::close(held);
  EXPECT_EQ(logged(), named +
                          "  [DONE] b -> a\n"
                          "1 path(s) renamed back in S seconds\n");
  Tree want = theirs;
  want["a"] = "f:A";
  want["own"] = "f:O";
  EXPECT_EQ(snapshot(dir_.path()), want) << describe(snapshot(dir_.path()));
}

// A stop asked for ends the undo before its next move back: the log keeps
// exactly the records not undone, the caller is told how many went back,
// and the next undo finishes.
TEST_F(Undo, AStopEndsTheUndoWithTheLogListingWhatIsLeft) {
  writeFile("b", "A");
  writeFile("d", "C");
  writeLog({{"a", "b"}, {"c", "d"}}, false);
  const std::string all = readFile(kLog);
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "-U" : "-u");
    setStopRequested(true);
    UndoOutcome outcome;
    UndoSettings settings;
    settings.LastOpDetailFile = kLog;
    settings.ForceUndo = force;
    settings.Quiet = true;
    settings.Outcome = &outcome;
    Status s = undoOperations(settings);
    setStopRequested(false);
    EXPECT_EQ(s.message(), "interrupted");
    EXPECT_EQ(s.sys_errno(), EINTR);
    EXPECT_EQ(outcome.moved_back, 0);
    EXPECT_FALSE(outcome.stopped_at_record);
    EXPECT_EQ(readFile(kLog), all);
  }
  ASSERT_OK(undo(/*force=*/false, /*dry_run=*/false, /*quiet=*/true));
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"a", "f:A"}, {"c", "f:C"}}));
}

// An undo holds the lock on the log's directory while it works: with it
// held elsewhere, neither a real undo nor its read begins; a dry run needs
// none.
TEST_F(Undo, NoUndoBeginsWhileAnotherHoldsTheLogsDirectory) {
  writeFile("b", "A");
  writeLog({{"a", "b"}}, false);
  const Tree before = snapshot(dir_.path());
  HistoryFile other;
  ASSERT_OK(lockHistoryDirectory(kLog, &other));
  ASSERT_TRUE(other.isOpen());
  for (bool force : {false, true}) {
    EXPECT_EQ(undo(force).message(),
              "another tolvasp run is using .tolvasp_detail.txt");
  }
  EXPECT_EQ(logged(), "");
  EXPECT_EQ(snapshot(dir_.path()), before);
  ASSERT_OK(undo(/*force=*/false, /*dry_run=*/true));
  EXPECT_EQ(logged(), "  [UNDO] b -> a\n");
  ASSERT_OK(other.close());
  ASSERT_OK(undo(/*force=*/false, /*dry_run=*/false, /*quiet=*/true));
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"a", "f:A"}}));
}

// The recovery log's operations with the nth cut of the log failing, or the
// process ending as it enters that cut, as a kill there would end it.
class CutThatEnds : public JournalFiles {
 public:
  static constexpr int kEnded = 42;  // the exit status of an ended process
  CutThatEnds(int nth, bool ends) : nth_(nth), ends_(ends) {}

  Status truncate(HistoryFile& file, int64_t size) override {
    if (++calls_ == nth_) {
      if (ends_) {
        ::_exit(kEnded);
      }
      return Status::fromErrno("truncate " + file.path(), EIO);
    }
    return JournalFiles::truncate(file, size);
  }

 private:
  const int nth_;
  const bool ends_;
  int calls_ = 0;
};

// Runs undo, whose file operations fail or end the process at a chosen cut
// (CutThatEnds); *reached tells whether it came to that cut. An undo that
// ends there runs in a child process.
void runToTheCut(const std::function<Status()>& undo, bool ends,
                 bool* reached) {
  if (ends) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::_exit(undo().ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    *reached = WEXITSTATUS(status) == CutThatEnds::kEnded;
    ASSERT_TRUE(*reached || WEXITSTATUS(status) == 0);
    return;
  }
  Status s = undo();
  *reached = !s.ok();
  if (*reached) {
    EXPECT_EQ(s.message(), std::string("saving remaining undo operations: "
                                       "truncate ") +
                               kLog + ": Input/output error");
  }
}

// An undo cut short at any cut of its log, all the moves back of that batch
// made, leaves a log that one more plain undo finishes: no move back of a
// batch touches a name another one touched. Twelve ordinary records undone
// first fill batches of one, two, four and part of eight, so the chain
// falls inside the fourth, and twelve more undone after it come after a
// cut.
TEST_F(Undo, UndoEndedAtAnyCutIsFinishedByOnePlainUndo) {
  struct Case {
    const char* name;
    Tree before;    // besides the ordinary entries
    Tree after;     // the tree the run left
    Pairs records;  // logged before the ordinary ones
  } cases[] = {
      {"chain",
       {{"a", "f:A"}, {"b", "f:B"}, {"c", "f:C"}},
       {{"b", "f:A"}, {"c", "f:B"}, {"d", "f:C"}},
       {{"c", "d"}, {"b", "c"}, {"a", "b"}}},
      {"cycle broken through a temporary name",
       {{"x", "f:X"}, {"y", "f:Y"}, {"z", "f:Z"}},
       {{"x", "f:Z"}, {"y", "f:X"}, {"z", "f:Y"}},
       {{"x", "tmp"}, {"z", "x"}, {"y", "z"}, {"tmp", "y"}}},
      {"chain through a link to the same directory",
       {{"l", "l:."}, {"a", "f:A"}, {"b", "f:B"}},
       {{"l", "l:."}, {"b", "f:A"}, {"c", "f:B"}},
       {{"l/b", "l/c"}, {"a", "b"}}},
  };
  for (const Case& c : cases) {
    Tree before = c.before;
    Tree after = c.after;
    Pairs records;
    for (int i = 1; i <= 24; ++i) {
      const std::string n = std::to_string(i);
      before["o" + n] = "f:" + n;
      after["n" + n] = "f:" + n;
      records.emplace_back("o" + n, "n" + n);
      if (i == 12) {
        records.insert(records.end(), c.records.begin(), c.records.end());
      }
    }
    for (bool ends : {false, true}) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(c.name) + (ends ? ", ended" : ", failing") +
                     " at cut " + std::to_string(nth));
        for (const auto& e : std::filesystem::directory_iterator(".")) {
          std::filesystem::remove_all(e.path());
        }
        testing::build(dir_.path(), after);
        writeLog(records, false);
        CutThatEnds files(nth, ends);
        UndoSettings settings;
        settings.LastOpDetailFile = kLog;
        settings.Quiet = true;
        settings.Files = &files;
        bool reached = true;
        ASSERT_NO_FATAL_FAILURE(runToTheCut(
            [&] { return undoOperations(settings); }, ends, &reached));
        if (!reached) {
          EXPECT_GT(nth, 3);  // the ordinary records were cut three times
          break;
        }
        ASSERT_TRUE(exists(kLog));
        expectOnePlainUndoRestores(before);
      }
    }
  }
}

// Undos of many records in many directories, which move back on threads.
class UndoOnThreads : public Undo {
 protected:
  // 600 files spread over four directories, renamed one by one, and in the
  // middle of them a chain in d1, a link renamed in d3 and a directory moved
  // out of d2: the tree before the run, the tree it left, and its log.
  void SetUp() override {
    Undo::SetUp();
    for (const char* d : {"d0", "d1", "d2", "d3"}) {
      before_[d] = "d";
      after_[d] = "d";
    }
    for (int i = 0; i < 600; ++i) {
      const std::string dir = "d" + std::to_string(i % 4) + "/";
      const std::string n = std::to_string(i);
      before_[dir + "o" + n] = "f:" + n;
      after_[dir + "n" + n] = "f:" + n;
      records_.emplace_back(dir + "o" + n, dir + "n" + n);
      if (i == 299) {
        records_.insert(records_.end(), {{"d2/sub", "sub"},
                                         {"d3/link", "d3/link2"},
                                         {"d1/c2", "d1/c3"},
                                         {"d1/c1", "d1/c2"}});
      }
    }
    before_.insert({{"d2/sub", "d"},
                    {"d2/sub/x", "f:X"},
                    {"d3/link", "l:o3"},
                    {"d1/c1", "f:C1"},
                    {"d1/c2", "f:C2"}});
    after_.insert({{"sub", "d"},
                   {"sub/x", "f:X"},
                   {"d3/link2", "l:o3"},
                   {"d1/c2", "f:C1"},
                   {"d1/c3", "f:C2"}});
  }

  void makeAfter() {
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      std::filesystem::remove_all(e.path());
    }
    testing::build(dir_.path(), after_);
    writeLog(records_, false);
  }
  Status undoWith(bool serial, JournalFiles* files = nullptr) {
    UndoSettings s;
    s.LastOpDetailFile = kLog;
    s.Serial = serial;
    s.Threads = 4;
    s.Files = files;
    testing::LoggedMoves lines(testing::LoggedMoves::kUndo);
    s.Observer = &lines;
    return undoOperations(s);
  }
  // The lines logged, grouped by the directory of the entry moved back, each
  // directory's in the order logged.
  std::map<std::string, std::vector<std::string>> linesByDirectory() const {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream lines(logged());
    for (std::string line; std::getline(lines, line);) {
      const size_t slash = line.find('/');
      const size_t space = line.find(' ', line.find(']'));
      out[slash < line.find(" -> ") ? line.substr(space + 1, slash - space)
                                    : ""]
          .push_back(line);
    }
    return out;
  }

  Tree before_;
  Tree after_;
  Pairs records_;
};

TEST_F(UndoOnThreads, ManyDirectoriesComeBackAsASerialUndoBringsThem) {
  makeAfter();
  ASSERT_OK(undoWith(/*serial=*/true));
  EXPECT_EQ(snapshot(dir_.path()), before_) << describe(snapshot(dir_.path()));
  const auto serial = linesByDirectory();

  makeAfter();
  log_->clear();
  ASSERT_OK(undoWith(/*serial=*/false));
  EXPECT_EQ(snapshot(dir_.path()), before_) << describe(snapshot(dir_.path()));
  EXPECT_FALSE(exists(kLog));
  EXPECT_EQ(linesByDirectory(), serial);
  EXPECT_EQ(serial.at("").back(), "604 path(s) renamed back in S seconds");
}

// Two directories refuse a move back: of the refusals the threads met
// (which depends on their pace, as the first one stops the others) the undo
// names the one the serial loop would have met first, and the file lists
// exactly the records not undone, in their order, so that a retry finishes
// once the cause is gone.
TEST_F(UndoOnThreads, AFailureOnALaneLeavesExactlyTheRecordsNotUndone) {
  makeAfter();
  writeFile("d2/o402", "in the way");
  writeFile("d1/o509", "in the way");
  Status s = undoWith(/*serial=*/false);
  const std::string text = logged();
  const bool met_509 = text.find(
                           "  [ERROR] d1/n509 -> d1/o509: refusing to "
                           "overwrite: d1/o509\n") != std::string::npos;
  const bool met_402 = text.find(
                           "  [ERROR] d2/n402 -> d2/o402: refusing to "
                           "overwrite: d2/o402\n") != std::string::npos;
  ASSERT_TRUE(met_509 || met_402) << text;
  EXPECT_EQ(s.message(), met_509 ? "refusing to overwrite: d1/o509"
                                 : "refusing to overwrite: d2/o402");
  size_t errors = 0;
  for (size_t at = 0; (at = text.find("[ERROR]", at)) != std::string::npos;
       ++at) {
    ++errors;
  }
  EXPECT_EQ(errors, (met_509 ? 1u : 0u) + (met_402 ? 1u : 0u)) << text;
  EXPECT_TRUE(tempFiles().empty());

  std::vector<HistoryEntry> left;
  ASSERT_OK(readHistory(kLog, &left));
  Pairs listed;
  for (const HistoryEntry& e : left) {
    listed.emplace_back(e.source, e.target);
  }
  Pairs not_undone;
  for (const auto& [source, target] : records_) {
    if (exists(target)) {
      not_undone.emplace_back(source, target);
    }
  }
  EXPECT_EQ(listed, not_undone);
  for (const auto& refused :
       Pairs{{"d1/o509", "d1/n509"}, {"d2/o402", "d2/n402"}}) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), refused), listed.end())
        << refused.first;
  }
  // The first record was undone alone; nothing after a refusal in its own
  // directory was.
  EXPECT_FALSE(exists("d3/n599"));
  EXPECT_TRUE(exists("d1/n505"));
  EXPECT_TRUE(exists("d2/n398"));

  ASSERT_EQ(::unlink("d2/o402"), 0);
  ASSERT_EQ(::unlink("d1/o509"), 0);
  log_->clear();
  ASSERT_OK(undoWith(/*serial=*/false));
  EXPECT_EQ(snapshot(dir_.path()), before_) << describe(snapshot(dir_.path()));
}

// Ended at any cut of its file, or failing there, an undo on threads leaves
// a file that one more plain undo finishes.
TEST_F(UndoOnThreads, UndoEndedAtAnyCutIsFinishedByOnePlainUndo) {
  for (bool ends : {false, true}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(ends ? "ended" : "failing") + " at cut " +
                   std::to_string(nth));
      makeAfter();
      CutThatEnds files(nth, ends);
      bool reached = true;
      ASSERT_NO_FATAL_FAILURE(runToTheCut(
          [&] { return undoWith(/*serial=*/false, &files); }, ends, &reached));
      if (!reached) {
        // The first record, each phase and the serial records between.
        EXPECT_GT(nth, 4);
        break;
      }
      ASSERT_TRUE(exists(kLog));
      expectOnePlainUndoRestores(before_);
    }
  }
}

class UndoDependsOn : public ::testing::Test {
 protected:
  TempDir dir_;
  testing::ScopedChdir chdir_{dir_.path()};
};

TEST_F(UndoDependsOn, ComparesPathKeysAndFollowsLinks) {
  makeDirs("a/sub");
  makeDirs("ab");
  makeSymlink("a", "to_a");
  makeSymlink("missing", "dangling");
  makeSymlink("to_a", "chain");
  struct Case {
    const char* name;
    HistoryEntry record;
    std::vector<std::string> failed;
    bool depends;
  } cases[] = {
      {"no failed sources", {"a/x", "a/y"}, {}, false},
      {"source is a failed source", {"a", "b"}, {"a"}, true},
      {"source below", {"a/sub/x", "c"}, {"a"}, true},
      {"target below", {"c", "a/sub/x"}, {"a"}, true},
      {"unrelated", {"c", "d"}, {"a"}, false},
      {"shared name prefix only", {"ab/x", "ab/y"}, {"a"}, false},
      {"parent of a failed source", {"a", "b"}, {"a/sub"}, false},
      {"through an existing link", {"to_a/x", "to_a/y"}, {"a"}, true},
      {"through a chain of links", {"chain/x", "q"}, {"a"}, true},
      {"through a dangling link", {"dangling/x", "q"}, {"missing"}, true},
      {"failed source written through a link", {"a/x", "q"}, {"to_a"}, false},
      {"failed source below a link", {"a/x", "q"}, {"to_a/x"}, true},
      {"one of several", {"c", "ab/z"}, {"a", "ab"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(undoDependsOn(c.record, c.failed), c.depends);
  }
}

}  // namespace
}  // namespace tolvasp
