#include "app/rename/applying/execute.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/rename/applying/observer_testing.h"
#include "app/rename/identity/pathkey.h"
#include "base/color.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::makeDirs;
using testing::readFile;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

// A recorder that writes down what execution tells it, one line per call,
// and fails the call named by fail_at (e.g. "record b -> B") with EIO.
class ListRecorder : public MoveRecorder {
 public:
  explicit ListRecorder(std::string fail_at = "")
      : fail_at_(std::move(fail_at)) {}

  Status begin(const std::vector<operation>& ops) override {
    return note("begin " + std::to_string(ops.size()));
  }
  Status record(const std::string& source, const std::string& target) override {
    return note("record " + source + " -> " + target);
  }
  Status takeBack(const Status& err, bool* cut) override {
    calls_ += "takeBack " + err.message() + "\n";
    if (cut != nullptr) {
      *cut = false;  // the mark added below counts as a record that stays
    }
    return err.withSuffix("taken back");
  }
  Status made() override { return note("made"); }
  Status finish(Status err, int64_t moves) override {
    calls_ += "finish " + std::to_string(moves) + " " +
              (err.ok() ? "OK" : err.message()) + "\n";
    return err.withSuffix("finished");
  }

  const std::string& calls() const { return calls_; }

 private:
  Status note(const std::string& call) {
    calls_ += call + "\n";
    if (call == fail_at_) {
      return Status::fromErrno(call, EIO);
    }
    return Status();
  }

  const std::string fail_at_;
  std::string calls_;
};

// Settings whose observer logs each move as a run shows it.
ExecuteSettings logged() {
  static testing::LoggedMoves lines;
  ExecuteSettings settings;
  settings.Observer = &lines;
  return settings;
}

// A scratch tree as the working directory, and the program's logger writing
// bare messages into a string.
class Execute : public ::testing::Test {
 protected:
  Execute() : chdir_(dir_.path()) {}

  void SetUp() override { setColorEnabled(false); }

  Status execute(const std::vector<operation>& ops, MoveRecorder* recorder) {
    return executeOperations(logged(), ops, recorder, &count_);
  }
  std::string output() const { return log_.text(); }

  TempDir dir_;
  testing::ScopedChdir chdir_;
  testing::LogCapture log_;
  int64_t count_ = -1;
};

TEST_F(Execute, TheRecorderHearsOfEachMoveBeforeAndAfterItIsMade) {
  writeFile("a", "A");
  writeFile("c", "C");
  ListRecorder recorder;
  Status s = execute({{"a", "b"}, {"c", "d"}}, &recorder);
  // What finish returns is what the run returns.
  EXPECT_EQ(s.message(), "");
  EXPECT_EQ(recorder.calls(),
            "begin 2\n"
            "record a -> b\nmade\n"
            "record c -> d\nmade\n"
            "finish 2 OK\n");
  EXPECT_EQ(count_, 2);
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"b", "f:A"}, {"d", "f:C"}}));
}

TEST_F(Execute, AFailedMoveIsTakenBackAndEndsTheRun) {
  writeFile("a", "A");
  writeFile("c", "C");
  ListRecorder recorder;
  Status s = execute({{"a", "b"}, {"gone", "e"}, {"c", "d"}}, &recorder);
  EXPECT_EQ(s.message(),
            "rename gone e: No such file or directory; taken back; finished");
  EXPECT_TRUE(s.isNotFound());
  EXPECT_EQ(recorder.calls(),
            "begin 3\n"
            "record a -> b\nmade\n"
            "record gone -> e\n"
            "takeBack rename gone e: No such file or directory\n"
            "finish 1 rename gone e: No such file or directory; taken back\n");
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"b", "f:A"}, {"c", "f:C"}}));
}

// Writes down what execution tells it, one line per call.
class ListObserver : public MoveObserver {
 public:
  void starting(int64_t planned) override {
    calls += "starting " + std::to_string(planned) + "\n";
  }
  void made(std::string_view from, std::string_view to, bool planned) override {
    calls += std::string(planned ? "made " : "stepped ") + std::string(from) +
             " -> " + std::string(to) + "\n";
  }
  void finished() override { calls += "finished\n"; }
  std::string calls;
};

// The observer hears of the planned renames and the steps onto temporary
// names apart, of each move made, and of the end also when a move fails.
TEST_F(Execute, TheObserverHearsOfEveryMoveAndOfTheEnd) {
  writeFile("a", "A");
  writeFile("b", "B");
  operation step{"b", "b.tmp"};
  step.to_temporary = true;
  ListObserver seen;
  ExecuteSettings settings;
  settings.Observer = &seen;
  Status s = executeOperations(
      settings, {{"a", "c"}, step, {"b.tmp", "d"}, {"gone", "e"}}, nullptr,
      &count_);
  EXPECT_TRUE(s.isNotFound()) << s.message();
  EXPECT_EQ(seen.calls,
            "starting 3\nmade a -> c\nstepped b -> b.tmp\nmade b.tmp -> d\n"
            "finished\n");
  EXPECT_EQ(count_, 2);
  EXPECT_EQ(output(), "");  // execution itself shows nothing
}

// A failure of the recorder ends the run where it comes: before anything
// at begin, before its move at a record, after its move once made.
TEST_F(Execute, RecorderFailuresEndTheRunWhereTheyCome) {
  struct Case {
    std::string fail_at;
    std::string error;  // the run's error
    std::string calls;
    int64_t count;
    Tree tree;
    std::string output;
  } cases[] = {
      {"begin 2", "begin 2: Input/output error", "begin 2\n", 0,
       Tree{{"a", "f:A"}, {"c", "f:C"}}, ""},
      {"record c -> d", "record c -> d: Input/output error; finished",
       "begin 2\nrecord a -> b\nmade\nrecord c -> d\n"
       "finish 1 record c -> d: Input/output error\n",
       1, Tree{{"b", "f:A"}, {"c", "f:C"}},
       "\nRenaming paths...\n  [DONE] a -> b\n"},
      {"made", "made: Input/output error; finished",
       "begin 2\nrecord a -> b\nmade\nfinish 1 made: Input/output error\n", 1,
       Tree{{"b", "f:A"}, {"c", "f:C"}}, "\nRenaming paths...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    log_.clear();
    writeFile("a", "A");
    writeFile("c", "C");
    ListRecorder recorder(c.fail_at);
    Status s = execute({{"a", "b"}, {"c", "d"}}, &recorder);
    EXPECT_EQ(s.message(), c.error);
    EXPECT_EQ(recorder.calls(), c.calls);
    EXPECT_EQ(count_, c.count);
    EXPECT_EQ(snapshot(dir.path()), c.tree);
    EXPECT_EQ(output(), c.output);
  }
}

TEST_F(Execute, WithoutARecorderEveryMoveIsMadeAndLogged) {
  writeFile("a", "A");
  ASSERT_OK(execute({{"a", "b"}}, nullptr));
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"b", "f:A"}}));
  EXPECT_EQ(output(), "\nRenaming paths...\n  [DONE] a -> b\n");
}

// A recorder that keeps its contract (takeBack returns the error it is
// handed unless cutting the record off fails) and lets another process act
// while each record is written, between the checks and the move.
class MeddlingRecorder : public MoveRecorder {
 public:
  MeddlingRecorder(std::function<void(const std::string&)> at_record,
                   bool fail_take_back = false)
      : at_record_(std::move(at_record)), fail_take_back_(fail_take_back) {}

  Status begin(const std::vector<operation>&) override { return Status(); }
  Status record(const std::string& source, const std::string&) override {
    calls_ += "record " + source + "\n";
    at_record_(source);
    return Status();
  }
  Status takeBack(const Status& err, bool* cut) override {
    calls_ += "takeBack\n";
    if (cut != nullptr) {
      *cut = !fail_take_back_;
    }
    if (fail_take_back_) {
      return err.withSuffix("removing pending history record: EIO");
    }
    return err;
  }
  Status made() override {
    calls_ += "made\n";
    return Status();
  }
  Status finish(Status err, int64_t) override { return err; }

  const std::string& calls() const { return calls_; }

 private:
  const std::function<void(const std::string&)> at_record_;
  const bool fail_take_back_;
  std::string calls_;
};

// Nothing that appears at a target after the checks is replaced: the mode
// decides between stopping and leaving the move out, and only a target the
// report said would be overwritten could be, had it been there when checked.
TEST_F(Execute, AnEntryThatAppearsAtTheTargetIsNeverReplaced) {
  struct Case {
    int64_t mode;
    code c;
    bool fail_take_back;
    std::string error;
    int64_t count;
  } cases[] = {
      {0, code::kOK, false, "target already exists: b", 0},
      {1, code::kOK, false, "rename a b: File exists", 0},
      {1, code::kNewPathExisted, false, "rename a b: File exists", 0},
      {2, code::kOK, false, "", 0},
      {2, code::kOK, true,
       "target already exists: b; removing pending history record: EIO", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " code " +
                 std::to_string(static_cast<int>(c.c)));
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    writeFile("a", "A");
    MeddlingRecorder recorder([](const std::string&) { writeFile("b", "B"); },
                              c.fail_take_back);
    ExecuteSettings settings = logged();
    settings.OverwriteMode = overwriteModeFromInt(c.mode);
    Status s =
        executeOperations(settings, {{"a", "b", c.c}}, &recorder, &count_);
    EXPECT_EQ(s.message(), c.error);
    EXPECT_EQ(count_, c.count);
    EXPECT_EQ(recorder.calls(), "record a\ntakeBack\n");
    EXPECT_EQ(snapshot(dir.path()), (Tree{{"a", "f:A"}, {"b", "f:B"}}));
  }
}

// A move goes to a directory planning did not see only when this run made
// it or moved it there.
TEST_F(Execute, AMoveOnlyEntersThePlannedDirectoryOrOneThisRunPutThere) {
  makeDirs("sub");
  writeFile("sub/x", "X");
  writeFile("y", "Y");
  struct stat st;
  ASSERT_EQ(::stat("sub", &st), 0);
  operation into_moved{"y", "moved/y"};
  into_moved.target_dir = DirectoryId::missing();
  operation into_made{"moved/y", "made/new/y"};
  into_made.source_dir = DirectoryId::missing();
  into_made.target_dir = DirectoryId::missing();
  MeddlingRecorder recorder([](const std::string&) {});
  ASSERT_OK(execute({{"sub", "moved"}, into_moved, into_made}, &recorder));
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"made", "d"},
                                         {"made/new", "d"},
                                         {"made/new/y", "f:Y"},
                                         {"moved", "d"},
                                         {"moved/x", "f:X"}}));

  // A run planned in sub's directory, now named moved: another directory
  // put in its place is refused before the move.
  operation planned{"moved/x", "moved/z"};
  planned.source_dir = DirectoryId::found(st);
  planned.target_dir = DirectoryId::found(st);
  ASSERT_EQ(::rename("moved", "elsewhere"), 0);
  makeDirs("moved");
  writeFile("moved/x", "other");
  Status s = execute({planned}, &recorder);
  EXPECT_EQ(s.message(), "directory changed since planning: moved");
  EXPECT_EQ(readFile("moved/x"), "other");
}

// A recorder that batches, keeping its records in memory as the log would
// have them; safe on several threads, as execution needs it.
class BatchRecorder : public MoveRecorder {
 public:
  Status begin(const std::vector<operation>&) override { return Status(); }
  Status record(const std::string& source, const std::string& target) override {
    std::lock_guard<std::mutex> hold(mu_);
    records_.push_back(source + " -> " + target);
    return Status();
  }
  Status takeBack(const Status& err, bool* cut) override {
    std::lock_guard<std::mutex> hold(mu_);
    records_.pop_back();
    if (cut != nullptr) {
      *cut = true;
    }
    return err;
  }
  Status made() override { return Status(); }
  bool batches() const override { return true; }
  Status recordBatch(const std::vector<MoveRecord>& records) override {
    std::lock_guard<std::mutex> hold(mu_);
    ++batches_;
    batch_sizes_.push_back(records.size());
    for (const MoveRecord& r : records) {
      records_.push_back(std::string(r.source) + " -> " +
                         std::string(r.target));
    }
    return Status();
  }
  Status keepOnly(const std::vector<MoveRecord>& made) override {
    std::lock_guard<std::mutex> hold(mu_);
    records_.clear();
    for (const MoveRecord& r : made) {
      records_.push_back(std::string(r.source) + " -> " +
                         std::string(r.target));
    }
    ++rewrites_;
    return Status();
  }
  Status finish(Status err, int64_t) override { return err; }

  std::vector<std::string> records_;
  int batches_ = 0;
  std::vector<size_t> batch_sizes_;  // in the order the batches came
  int rewrites_ = 0;

 private:
  std::mutex mu_;
};

// A move planned in its own directory, as planning hands it over.
operation planned(const std::string& source, const std::string& target) {
  operation op{source, target};
  struct stat st;
  EXPECT_EQ(::stat(directoryPart(source).c_str(), &st), 0) << source;
  op.source_dir = op.target_dir = DirectoryId::found(st);
  op.source_is_file = true;
  return op;
}

// dirs directories d0.. of files f000.. each, all renamed to g000..; the
// first move is one in the working directory.
std::vector<operation> manyDirectories(int dirs, int files) {
  writeFile("top", "T");
  std::vector<operation> ops = {planned("top", "TOP")};
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = "d" + std::to_string(d);
    makeDirs(dir);
    for (int f = 0; f < files; ++f) {
      char name[16];
      std::snprintf(name, sizeof(name), "%03d", f);
      writeFile(dir + "/f" + name, dir + name);
      ops.push_back(planned(dir + "/f" + name, dir + "/g" + name));
    }
  }
  return ops;
}

// Whether the lines of each directory come in the order of ops.
void expectOrderWithinEachDirectory(const std::vector<std::string>& lines,
                                    const std::vector<operation>& ops) {
  std::map<std::string, std::vector<std::string>> want;
  std::map<std::string, std::vector<std::string>> got;
  std::set<std::string> known;
  for (const operation& op : ops) {
    const std::string line = op.source + " -> " + op.target;
    known.insert(line);
    want[directoryPart(op.source)].push_back(line);
  }
  for (const std::string& line : lines) {
    EXPECT_TRUE(known.contains(line)) << line;
    got[directoryPart(line.substr(0, line.find(" -> ")))].push_back(line);
  }
  for (auto& [dir, in_dir] : got) {
    std::vector<std::string>& planned_order = want[dir];
    // The lines of a directory are the first of its moves, in order.
    ASSERT_LE(in_dir.size(), planned_order.size()) << dir;
    planned_order.resize(in_dir.size());
    EXPECT_EQ(in_dir, planned_order) << dir;
  }
}

// The [DONE] lines of the output, without their mark.
std::vector<std::string> doneLines(const std::string& output) {
  std::vector<std::string> out;
  size_t at = 0;
  const std::string mark = "  [DONE] ";
  while ((at = output.find(mark, at)) != std::string::npos) {
    const size_t end = output.find('\n', at);
    out.push_back(output.substr(at + mark.size(), end - at - mark.size()));
    at = end;
  }
  return out;
}

// The lines of a run, and what the observer was told, counted.
class CountingLines : public testing::LoggedMoves {
 public:
  void starting(int64_t n) override {
    LoggedMoves::starting(n);
    planned = n;
  }
  void made(std::string_view from, std::string_view to,
            bool is_planned) override {
    LoggedMoves::made(from, to, is_planned);
    made_planned += is_planned ? 1 : 0;
  }
  void finished() override { over = true; }
  int64_t planned = 0;
  int64_t made_planned = 0;
  bool over = false;
};

// Settings that make every phase with two directories go parallel.
ExecuteSettings parallelSettings() {
  ExecuteSettings settings = logged();
  settings.Threads = 4;
  settings.ParallelMoves = 1;
  return settings;
}

TEST_F(Execute, MovesOfManyDirectoriesGoInParallelAsASerialRunWould) {
  for (bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "serial" : "parallel");
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    log_.clear();
    const std::vector<operation> ops = manyDirectories(6, 300);
    ExecuteSettings settings = parallelSettings();
    settings.Serial = serial;
    CountingLines lines;
    settings.Observer = &lines;
    BatchRecorder recorder;
    ASSERT_OK(executeOperations(settings, ops, &recorder, &count_));
    EXPECT_EQ(count_, 1801);
    Tree want;
    want["TOP"] = "f:T";
    for (size_t i = 1; i < ops.size(); ++i) {
      want["d" + ops[i].source.substr(1, ops[i].source.find('/') - 1)] = "d";
      want[ops[i].target] =
          "f:" + ops[i].source.substr(0, ops[i].source.find('/')) +
          ops[i].source.substr(ops[i].source.size() - 3);
    }
    EXPECT_EQ(snapshot(dir.path()), want);
    // Batches of 128 moves at most, one per thread and directory at a time.
    EXPECT_EQ(recorder.batches_, serial ? 0 : 6 * 3);
    EXPECT_EQ(recorder.rewrites_, 0);
    const std::vector<std::string> done = doneLines(output());
    EXPECT_EQ(done.size(), ops.size());
    EXPECT_EQ(std::set<std::string>(done.begin(), done.end()),
              std::set<std::string>(recorder.records_.begin(),
                                    recorder.records_.end()));
    EXPECT_EQ(recorder.records_.front(), "top -> TOP");
    expectOrderWithinEachDirectory(done, ops);
    expectOrderWithinEachDirectory(recorder.records_, ops);
    EXPECT_EQ(lines.planned, 1801);
    EXPECT_EQ(lines.made_planned, 1801);
    EXPECT_TRUE(lines.over);
  }
}

// A directory found or made for one move is not looked for again for the
// next move into it; gone by then, it is looked for as for any move: made
// again where planning found it missing, refused where planning found it.
TEST_F(Execute, ADirectoryGoneBeforeTheNextMoveIntoItIsLookedForAgain) {
  // After the first move into n, takes n away.
  class TakeAway : public MoveObserver {
   public:
    void made(std::string_view, std::string_view to, bool) override {
      if (to == "n/a") {
        EXPECT_EQ(::rename("n/a", "moved-a"), 0);
        EXPECT_EQ(::rmdir("n"), 0);
      }
    }
  };
  for (bool planned_missing : {true, false}) {
    SCOPED_TRACE(planned_missing ? "planned missing" : "planned found");
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    writeFile("a", "A");
    writeFile("b", "B");
    struct stat st;
    if (!planned_missing) {
      makeDirs("n");
      ASSERT_EQ(::stat("n", &st), 0);
    }
    std::vector<operation> ops = {planned("a", "n/a"), planned("b", "n/b")};
    for (operation& op : ops) {
      op.target_dir =
          planned_missing ? DirectoryId::missing() : DirectoryId::found(st);
    }
    TakeAway observer;
    ExecuteSettings settings;
    settings.Serial = true;
    settings.Observer = &observer;
    const Status s = executeOperations(settings, ops, nullptr, &count_);
    if (planned_missing) {
      ASSERT_OK(s);
      EXPECT_EQ(snapshot(dir.path()),
                (Tree{{"moved-a", "f:A"}, {"n", "d"}, {"n/b", "f:B"}}));
    } else {
      EXPECT_EQ(s.message(), "directory changed since planning: n");
      EXPECT_EQ(snapshot(dir.path()), (Tree{{"moved-a", "f:A"}, {"b", "f:B"}}));
    }
  }
}

// Files sorted out of one directory into new ones and an existing one go on
// threads, one per directory they land in, as a serial run would make them;
// where a landing directory cannot be made the phase goes serially, so the
// run fails at the move a serial run fails at, with its records exact.
TEST_F(Execute, FilesLeavingOneDirectoryGoOnThreadsByWhereTheyLand) {
  for (bool blocked : {false, true}) {
    Status got[2];
    Tree trees[2];
    std::vector<std::string> records[2];
    for (bool serial : {false, true}) {
      SCOPED_TRACE(std::string(serial ? "serial" : "parallel") +
                   (blocked ? ", blocked" : ""));
      TempDir dir;
      testing::ScopedChdir in(dir.path());
      log_.clear();
      writeFile("top", "T");
      makeDirs("src");
      makeDirs("old");
      std::vector<operation> ops = {planned("top", "TOP")};
      struct stat old_st;
      ASSERT_EQ(::stat("old", &old_st), 0);
      for (int f = 0; f < 300; ++f) {
        const std::string into =
            f % 5 == 4 ? std::string("old") : "new" + std::to_string(f % 5);
        const std::string name = "f" + std::to_string(f);
        writeFile("src/" + into + " - " + name, name);
        operation op = planned("src/" + into + " - " + name, into + "/" + name);
        op.target_dir =
            into == "old" ? DirectoryId::found(old_st) : DirectoryId::missing();
        ops.push_back(op);
      }
      if (blocked) {
        // Planned missing, a file there now: new2 cannot be made.
        writeFile("new2", "in the way");
      }
      ExecuteSettings settings = parallelSettings();
      settings.Serial = serial;
      BatchRecorder recorder;
      got[serial] = executeOperations(settings, ops, &recorder, &count_);
      trees[serial] = snapshot(dir.path());
      records[serial] = recorder.records_;
      if (!blocked) {
        ASSERT_OK(got[serial]);
        EXPECT_EQ(count_, 301);
        EXPECT_EQ(recorder.batches_, serial ? 0 : 5 * 1);
        // Each landing directory's moves in plan order.
        std::map<std::string, std::vector<std::string>> want, in_order;
        for (const operation& op : ops) {
          want[directoryPart(op.target)].push_back(op.source + " -> " +
                                                   op.target);
        }
        for (const std::string& line : records[serial]) {
          in_order[directoryPart(line.substr(line.find(" -> ") + 4))].push_back(
              line);
        }
        EXPECT_EQ(in_order, want);
      } else {
        EXPECT_EQ(recorder.batches_, 0);
        EXPECT_EQ(count_, 3);  // top and the moves before f2's
      }
    }
    EXPECT_EQ(got[0].message(), got[1].message());
    EXPECT_EQ(trees[0], trees[1]);
    std::sort(records[0].begin(), records[0].end());
    std::sort(records[1].begin(), records[1].end());
    EXPECT_EQ(records[0], records[1]);
  }
}

// One directory's moves are made in plan order on the calling thread, their
// records written in batches once there are enough of them; a failure keeps
// exactly the records of the moves made.
TEST_F(Execute, MovesOfOneDirectoryGoInBatchesOnTheCallingThread) {
  struct Case {
    std::string what;
    int files;
    std::string gone;  // a source removed before the run
    std::vector<size_t> batch_sizes;
    size_t made;  // moves made, the first one too
  } cases[] = {
      {"too few for batches", 255, "", {}, 256},
      {"enough for batches", 300, "", {128, 128, 44}, 301},
      {"a failure in the second batch", 300, "d0/f200", {128, 128}, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    log_.clear();
    const std::vector<operation> ops = manyDirectories(1, c.files);
    if (!c.gone.empty()) {
      ASSERT_EQ(::unlink(c.gone.c_str()), 0);
    }
    ExecuteSettings settings = logged();
    settings.Threads = 4;
    BatchRecorder recorder;
    Status s = executeOperations(settings, ops, &recorder, &count_);
    if (c.gone.empty()) {
      ASSERT_OK(s);
    } else {
      EXPECT_EQ(s.message(),
                "rename d0/f200 d0/g200: No such file or directory");
    }
    EXPECT_EQ(recorder.batch_sizes_, c.batch_sizes);
    EXPECT_EQ(recorder.rewrites_, c.gone.empty() ? 0 : 1);
    std::vector<std::string> made;
    for (size_t i = 0; i < c.made; ++i) {
      made.push_back(ops[i].source + " -> " + ops[i].target);
      EXPECT_TRUE(testing::exists(ops[i].target)) << ops[i].target;
    }
    EXPECT_EQ(static_cast<size_t>(count_), c.made);
    EXPECT_EQ(recorder.records_, made);
    EXPECT_EQ(doneLines(output()), made);
  }
}

// A move onto a name that an earlier move of its batch vacates waits for a
// batch of its own, also where the names differ in case only: a kill would
// otherwise leave its record with the target still in place.
TEST_F(Execute, AMoveOntoANameItsBatchVacatesStartsTheNextBatch) {
  TempDir dir;
  testing::ScopedChdir in(dir.path());
  makeDirs("c");
  for (const char* name : {"x", "p2", "p1", "B", "a"}) {
    writeFile(std::string("c/") + name, name);
  }
  makeDirs("o");
  writeFile("o/f", "f");
  writeFile("top", "T");
  const std::vector<operation> ops = {
      planned("top", "TOP"),   planned("c/x", "c/y"), planned("c/p2", "c/p3"),
      planned("c/p1", "c/p2"), planned("c/B", "c/Q"), planned("c/a", "c/b"),
      planned("o/f", "o/g")};
  BatchRecorder recorder;
  ASSERT_OK(executeOperations(parallelSettings(), ops, &recorder, &count_));
  std::vector<size_t> sizes = recorder.batch_sizes_;
  std::sort(sizes.begin(), sizes.end());
  // c: {x, p2}, then {p1, B}, then {a}; o: {f}.
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 1, 2, 2}));
  EXPECT_EQ(snapshot(dir.path()), (Tree{{"TOP", "f:T"},
                                        {"c", "d"},
                                        {"c/y", "f:x"},
                                        {"c/p3", "f:p2"},
                                        {"c/p2", "f:p1"},
                                        {"c/Q", "f:B"},
                                        {"c/b", "f:a"},
                                        {"o", "d"},
                                        {"o/g", "f:f"}}));
}

// The first failure stops every thread; the run reports it as a serial run
// would for that move, and keeps exactly the records of the moves made.
// Which of two failing moves comes first depends on the threads.
TEST_F(Execute, AFailureStopsEveryThreadAndKeepsOnlyTheMovesMade) {
  struct Case {
    std::string what;
    std::vector<std::string> gone;  // sources removed before the run
    std::set<std::string> errors;   // one of them is the run's
  } cases[] = {
      {"one failing move",
       {"d2/f100"},
       {"rename d2/f100 d2/g100: No such file or directory"}},
      {"two failing moves",
       {"d4/f010", "d1/f200"},
       {"rename d1/f200 d1/g200: No such file or directory",
        "rename d4/f010 d4/g010: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    testing::ScopedChdir in(dir.path());
    log_.clear();
    const std::vector<operation> ops = manyDirectories(6, 300);
    for (const std::string& gone : c.gone) {
      ASSERT_EQ(::unlink(gone.c_str()), 0);
    }
    BatchRecorder recorder;
    Status s = executeOperations(parallelSettings(), ops, &recorder, &count_);
    EXPECT_TRUE(c.errors.contains(s.message())) << s.message();
    EXPECT_TRUE(s.isNotFound());
    EXPECT_EQ(recorder.rewrites_, 1);
    std::set<std::string> made;
    for (const operation& op : ops) {
      if (testing::exists(op.target)) {
        made.insert(op.source + " -> " + op.target);
      }
    }
    EXPECT_EQ(static_cast<size_t>(count_), made.size());
    EXPECT_EQ(std::set<std::string>(recorder.records_.begin(),
                                    recorder.records_.end()),
              made);
    expectOrderWithinEachDirectory(recorder.records_, ops);
    expectOrderWithinEachDirectory(doneLines(output()), ops);
    EXPECT_EQ(doneLines(output()).size(), made.size());
  }
}

// A move left out, as mode 2 does with a target that was taken, has its
// record dropped at the end; the other moves are all made.
TEST_F(Execute, AMoveLeftOutIsDroppedFromTheRecordsAtTheEnd) {
  const std::vector<operation> ops = manyDirectories(4, 300);
  writeFile("d3/g005", "taken");
  ExecuteSettings settings = parallelSettings();
  settings.OverwriteMode = OverwriteMode::kSkip;
  BatchRecorder recorder;
  ASSERT_OK(executeOperations(settings, ops, &recorder, &count_));
  EXPECT_EQ(count_, 1200);
  EXPECT_EQ(readFile("d3/g005"), "taken");
  EXPECT_EQ(readFile("d3/f005"), "d3005");
  EXPECT_EQ(recorder.rewrites_, 1);
  EXPECT_EQ(recorder.records_.size(), 1200u);
  EXPECT_EQ(std::count(recorder.records_.begin(), recorder.records_.end(),
                       "d3/f005 -> d3/g005"),
            0);
}

// A stop asked for while threads move ends each after its move.
class StoppingObserver : public MoveObserver {
 public:
  void made(std::string_view, std::string_view, bool planned) override {
    last += planned ? 1 : 0;
    if (last == 500) {
      setStopRequested(true);
    }
  }
  int64_t last = 0;
};

TEST_F(Execute, AStopEndsEveryThreadAfterItsMove) {
  const std::vector<operation> ops = manyDirectories(6, 300);
  ExecuteSettings settings = parallelSettings();
  StoppingObserver progress;
  settings.Observer = &progress;
  BatchRecorder recorder;
  Status s = executeOperations(settings, ops, &recorder, &count_);
  setStopRequested(false);
  EXPECT_EQ(s.message(), "interrupted");
  EXPECT_EQ(s.sys_errno(), EINTR);
  // Each of the 4 threads makes at most the move it was making.
  EXPECT_GE(count_, 500);
  EXPECT_LE(count_, 503);
  EXPECT_EQ(count_, progress.last);
  EXPECT_EQ(recorder.records_.size(), static_cast<size_t>(count_));
  expectOrderWithinEachDirectory(recorder.records_, ops);
}

}  // namespace
}  // namespace tolvasp
