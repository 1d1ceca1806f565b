/*
 * Runs executeOperations on small scratch trees and checks what it leaves behind: the returned
 * status, the move count, the files and, in some tests, the log text. The moves use relative
 * paths, so the fixture first makes a scratch directory the working directory. ListRecorder
 * gathers the calls it gets into one string, so a single comparison covers both their order and
 * their arguments. Files hold distinct letters, which lets a snapshot show which file ended up
 * under which name.
 */
#include "app/rename/execute.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/color.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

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
  // Does not go through note(), so fail_at cannot make it fail. The suffix marks the status, so a
  // test can see that the run passes on what this returns and not the error it handed in.
  Status takeBack(const Status& err) override {
    calls_ += "takeBack " + err.message() + "\n";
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
    // Written down before the failure check, so the failing call also shows in calls().
    calls_ += call + "\n";
    if (call == fail_at_) {
      return Status::fromErrno(call, EIO);
    }
    return Status();
  }

  const std::string fail_at_;
  std::string calls_;
};

// A scratch tree as the working directory, and the program's logger writing
// bare messages into a string.
class Execute : public ::testing::Test {
 protected:
  Execute() : chdir_(dir_.path()) {}

  // Output is compared as exact text, which colour codes would break.
  void SetUp() override { setColorEnabled(false); }

  Status execute(const std::vector<operation>& ops, MoveRecorder* recorder) {
    return executeOperations(ExecuteSettings(), ops, recorder, &count_);
  }
  std::string output() const { return log_.text(); }

  // Declared before chdir_, whose constructor needs its path; members are built in this order and
  // destroyed in reverse.
  TempDir dir_;
  testing::ScopedChdir chdir_;
  testing::LogCapture log_;
  // Starts at a value no run can count to, so a run that moves nothing must still write its 0.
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
  // The suffixes show the path of the error: rename fails, takeBack adds its mark, finish receives
  // that and adds the last one. The kind of error survives both, as isNotFound() checks.
  EXPECT_EQ(s.message(),
            "rename gone e: No such file or directory; taken back; finished");
  EXPECT_TRUE(s.isNotFound());
  EXPECT_EQ(recorder.calls(),
            "begin 3\n"
            "record a -> b\nmade\n"
            "record gone -> e\n"
            "takeBack rename gone e: No such file or directory\n"
            "finish 1 rename gone e: No such file or directory; taken back\n");
  // Only a -> b counts; the failed move does not, and c -> d is never tried, so c stays.
  EXPECT_EQ(count_, 1);
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"b", "f:A"}, {"c", "f:C"}}));
}

// A failure of the recorder ends the run where it comes: before anything
// at begin, before its move at a record, after its move once made.
TEST_F(Execute, RecorderFailuresEndTheRunWhereTheyCome) {
  struct Case {
    std::string fail_at;
    std::string error;  // the run's error
    std::string calls;
    // A move counts once the rename is done, even if made() then fails: the last case expects 1
    // though its [DONE] line is missing.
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
    // The log is shared by all cases, while each has its own directory and recorder.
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

}  // namespace
}  // namespace tolvasp
