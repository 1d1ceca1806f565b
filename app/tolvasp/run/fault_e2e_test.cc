// End to end under injected faults: the built binary runs under strace, which
// fails, kills or stops it at a chosen system call. Whatever fails, no file is
// lost, the history log lists exactly the moves that were made, and undo
// (plain, forced, retried) restores the tree. A fault is aimed at one move by
// the path it renames (strace -P), and at the log's install by its place
// among the rename(2) calls (moves are renameat2 calls).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/strace.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::exists;
using ::testing::HasSubstr;
using testing::kStrace;
using testing::ptraceProblem;
using testing::readFile;
using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::toolLines;
using testing::Tree;
using testing::writeFile;

constexpr char kLog[] = ".tolvasp_detail.txt";
constexpr char kTempPrefix[] = ".tolvasp_detail.txt.tmp-";
constexpr char kRecoveryPrefix[] = ".tolvasp_detail.txt.undo-";
const std::string kSep = "\t_quarmodex4-tolvasp_\t";
// The run "-p txt -r md" moves these in this order: a, b, c, d.
const std::vector<std::string> kNames = {"a", "b", "c", "d"};
const int kMoves = 4;
const std::vector<std::string> kRename = {"-q", "-p", "txt", "-r", "md"};

int faults_injected = 0;
int kills_survived = 0;

// Prints the totals once all tests ran, so the proof says how much it did.
class FaultSummary : public ::testing::Environment {
 public:
  void TearDown() override {
    if (faults_injected > 0) {
      std::printf("fault injection: %d faults injected, %d kills survived\n",
                  faults_injected, kills_survived);
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kSummary =
    ::testing::AddGlobalTestEnvironment(new FaultSummary);

std::string src(int i) {
  return kNames[i] + ".txt";
}
std::string dst(int i) {
  return kNames[i] + ".md";
}
std::string content(int i) {
  return "content of " + kNames[i];
}
// The plain records of moves from..to-1.
std::string records(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) {
    text += src(i) + kSep + dst(i) + "\n";
  }
  return text;
}
std::string when(int k) {
  return std::to_string(k);
}
// The last line of a run that failed after made moves.
std::string madeBeforeTheError(int made) {
  if (made == 0) {
    return "";
  }
  return std::to_string(made) +
         " path(s) renamed before the error; run tolvasp -u to undo them\n";
}
// strace options that inject fault ("error=EIO", "signal=KILL") into the
// first move from or to path (strace matches renameat2 by either path).
std::vector<std::string> atRenameOf(const std::string& path,
                                    const std::string& fault) {
  return {"-P", path, "-e", "inject=renameat2:" + fault + ":when=1"};
}
// ... into move k (from 1) of kRename.
std::vector<std::string> atMove(int k, const std::string& fault) {
  return atRenameOf(src(k - 1), fault);
}
// ... into the undo move of record i (from 0), which moves dst(i) back.
std::vector<std::string> atUndoOf(int i, const std::string& fault) {
  return atRenameOf(dst(i), fault);
}
// ... into the n-th rename(2) of the process. The rename(2) that makes a
// temporary file the log starts from a random name, so it is reached this
// way: it is the first of a run, made right after its first move, and the
// first of undo, made after its last move.
std::vector<std::string> atNthRename(int n, const std::string& fault) {
  return {"-e", "inject=rename:" + fault + ":when=" + when(n)};
}
const int kRunInstall = 1;

class FaultE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ptraceProblem().empty()) {
      GTEST_SKIP() << ptraceProblem();
    }
    fresh();
  }

  // A new working directory holding a.txt .. d.txt.
  void fresh() {
    dir_ = std::make_unique<TempDir>();
    for (int i = 0; i < kMoves; ++i) {
      writeFile(path(src(i)), content(i));
    }
    before_ = tree();
  }

  std::string path(const std::string& rel) const { return *dir_ / rel; }
  // A run's temporary log or an undo's recovery file.
  static bool isTemporary(const std::string& name) {
    return name.starts_with(kTempPrefix) || name.starts_with(kRecoveryPrefix);
  }
  Tree tree() const { return snapshot(dir_->path()); }
  // The original tree with the first k moves made.
  Tree movedTree(int k) const {
    Tree t = before_;
    for (int i = 0; i < k; ++i) {
      t.erase(src(i));
      t[dst(i)] = "f:" + content(i);
    }
    return t;
  }
  // t without the history log and temporary history files.
  static Tree entries(Tree t) {
    for (auto it = t.begin(); it != t.end();) {
      bool history = it->first == kLog || isTemporary(it->first);
      it = history ? t.erase(it) : std::next(it);
    }
    return t;
  }
  std::string log() const {
    return exists(path(kLog)) ? readFile(path(kLog)) : "<no log>";
  }
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_->path().c_str());
    while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
      if (isTemporary(e->d_name)) {
        names.push_back(e->d_name);
      }
    }
    if (d != nullptr) {
      ::closedir(d);
    }
    return names;
  }

  RunResult tool(const std::vector<std::string>& args) const {
    testing::RunOptions o;
    o.cwd = dir_->path();
    return testing::runTool(args, o);
  }
  // The tool under strace with the given strace options (each holding one
  // injected fault); a kill shows as status 137 and is counted.
  RunResult traced(const std::vector<std::string>& strace_args,
                   const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {kStrace, "-f", "-o", "/dev/null"};
    argv.insert(argv.end(), strace_args.begin(), strace_args.end());
    argv.push_back(testing::binaryPath());
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions o;
    o.cwd = dir_->path();
    RunResult r = testing::run(argv, o);
    ++faults_injected;
    if (r.status == 128 + SIGKILL) {
      ++kills_survived;
    }
    r.err = toolLines(r.err);
    return r;
  }

  // Runs the tool stopped by SIGSTOP right after its first move; meddle()
  // runs while it stands still, then it goes on. Deterministic: the stop
  // signal is queued before the move is made, and the move is what this
  // waits for.
  RunResult stoppedAfterFirstMove(const std::vector<std::string>& args,
                                  const std::function<void()>& meddle) {
    RunResult r;
    std::thread runner([&] { r = traced(atMove(1, "signal=STOP"), args); });
    // A bound against hanging, not a measure of speed.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exists(path(dst(0))) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(exists(path(dst(0)))) << "the first move never came";
    meddle();
    const pid_t pid = toolPid();
    EXPECT_GT(pid, 0) << "the stopped tool was not found";
    if (pid > 0) {
      ::kill(pid, SIGCONT);
    }
    runner.join();
    return r;
  }

  // The tolvasp process working in our directory (strace's child).
  pid_t toolPid() const {
    char real[PATH_MAX];
    if (::realpath(dir_->path().c_str(), real) == nullptr) {
      return -1;
    }
    pid_t found = -1;
    DIR* d = ::opendir("/proc");
    while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
      const std::string pid = e->d_name;
      if (pid.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::ifstream comm("/proc/" + pid + "/comm");
      std::string name;
      std::getline(comm, name);
      char cwd[PATH_MAX];
      ssize_t n =
          ::readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
      if (name == "tolvasp" && n > 0 && std::string(cwd, n) == real) {
        found = std::stoi(pid);
      }
    }
    if (d != nullptr) {
      ::closedir(d);
    }
    return found;
  }

  // Undo with the tool and no fault: the original tree comes back exactly
  // and the log is gone.
  void expectUndoRestores() {
    RunResult r = tool({"-u", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree(), before_) << testing::describe(tree());
  }

  std::unique_ptr<TempDir> dir_;
  Tree before_;
};

TEST_F(FaultE2E, FailedMoveLeavesExactlyTheEarlierMovesRecorded) {
  for (int k : {1, 2, kMoves}) {
    SCOPED_TRACE("rename fails at move " + when(k));
    fresh();
    RunResult r = traced(atMove(k, "error=EIO"), kRename);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rename " + src(k - 1) + " " + dst(k - 1) +
                         ": Input/output error\n" + madeBeforeTheError(k - 1));
    EXPECT_EQ(entries(tree()), movedTree(k - 1));
    // With no move made the run leaves no log at all.
    EXPECT_EQ(log(), k == 1 ? "<no log>" : records(0, k - 1));
    EXPECT_TRUE(tempFiles().empty());
    expectUndoRestores();
  }
}

TEST_F(FaultE2E, KillAtAMoveIsUndoneByOnePlainUndo) {
  for (int k : {1, 2, kMoves}) {
    SCOPED_TRACE("killed entering move " + when(k));
    fresh();
    RunResult r = traced(atMove(k, "signal=KILL"), kRename);
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
    EXPECT_EQ(entries(tree()), movedTree(k - 1));
    // The record of move k was written; the move was not made. Before the
    // first move the records are still in the temporary file.
    if (k == 1) {
      EXPECT_EQ(log(), "<no log>");
      const std::vector<std::string> temps = tempFiles();
      ASSERT_EQ(temps.size(), 1u);
      EXPECT_EQ(readFile(path(temps[0])), records(0, 1));
    } else {
      EXPECT_EQ(log(), records(0, k));
      EXPECT_TRUE(tempFiles().empty());
    }

    // Undo says so of that record and restores the rest.
    r = tool({"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("  [NOT MOVED] " + dst(k - 1) + " -> " +
                                 src(k - 1) + "\n"));
    EXPECT_EQ(tree(), before_) << testing::describe(tree());
  }
}

TEST_F(FaultE2E, InterruptStopsAfterTheCurrentMoveAndSaysHowToUndo) {
  struct Case {
    const char* signal;
    int move;  // the move during which it comes
    std::string message;
  } cases[] = {
      {"INT", 2, "interrupted: 2 path(s) renamed; run tolvasp -u to undo them"},
      {"TERM", 3,
       "interrupted: 3 path(s) renamed; run tolvasp -u to undo them"},
      {"INT", 1, "interrupted: 1 path(s) renamed; run tolvasp -u to undo them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.signal) + " at move " + when(c.move));
    fresh();
    // The signal comes as the move's rename(2) begins; that move is made.
    RunResult r =
        traced(atMove(c.move, std::string("signal=") + c.signal), kRename);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(entries(tree()), movedTree(c.move));
    EXPECT_EQ(log(), records(0, c.move));
    EXPECT_TRUE(tempFiles().empty());
    expectUndoRestores();
  }
  // Without a log there is nothing to undo with.
  fresh();
  std::vector<std::string> args = kRename;
  args.push_back("-x");
  RunResult r = traced(atMove(2, "signal=INT"), args);
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "interrupted: 2 path(s) renamed\n");
  EXPECT_EQ(entries(tree()), movedTree(2));
  EXPECT_EQ(log(), "<no log>");
}

TEST_F(FaultE2E, KillBeforeTheTemporaryFileBecomesTheLogIsUndoneFromIt) {
  // The first move is made, then the process dies before the temporary
  // file is renamed onto the log; an older run's log stays as it was.
  writeFile(path(kLog), records(2, 3));
  const std::string older = readFile(path(kLog));
  before_ = tree();
  RunResult r = traced(atNthRename(kRunInstall, "signal=KILL"), kRename);
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
  EXPECT_EQ(entries(tree()), entries(movedTree(1)));
  const std::vector<std::string> temps = tempFiles();
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(readFile(path(temps[0])), records(0, 1));

  r = tool({"-u", "-d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "would undo the log of an interrupted run: ./" + temps[0] +
                       "\n  [UNDO] a.md -> a.txt\n");
  expectUndoRestores();
  EXPECT_EQ(readFile(path(kLog)), older);
}

TEST_F(FaultE2E, TemporaryFileThatCannotBecomeTheLogIsNamedAndKept) {
  RunResult r = traced(atNthRename(kRunInstall, "error=EIO"), kRename);
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> temps = tempFiles();
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_THAT(r.err, HasSubstr("Input/output error; recovery log: ./" +
                               temps[0] + "\n"));
  EXPECT_EQ(entries(tree()), movedTree(1));
  EXPECT_EQ(readFile(path(temps[0])), records(0, 1));

  ASSERT_EQ(::rename(path(temps[0]).c_str(), path(kLog).c_str()), 0);
  expectUndoRestores();
}

// A sanitizer runtime makes writes of its own, so "the first write of the
// process" is not the program's in such a build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

TEST_F(FaultE2E, FullDiskAtARecordStopsBeforeItsMove) {
  for (int k : {1, 2, kMoves}) {
    if (k == 1 && kSanitizedBuild) {
      continue;
    }
    SCOPED_TRACE("history write fails at record " + when(k));
    fresh();
    // Record 1 goes to the temporary file, whose name is random: with -q it
    // is the first write of the process. Records 2 on go to the log itself,
    // so the path filter aims at them (record k is the log's write k-1).
    std::vector<std::string> fault =
        k == 1
            ? std::vector<std::string>{"-e", "inject=write:error=ENOSPC:when=1"}
            : std::vector<std::string>{
                  "-P", path(kLog), "-e",
                  "inject=write:error=ENOSPC:when=" + when(k - 1) + "+"};
    RunResult r = traced(fault, kRename);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("record " + src(k - 1) + " -> " + dst(k - 1) +
                                 ": write "));
    EXPECT_THAT(r.err, HasSubstr(": No space left on device\n"));
    EXPECT_EQ(entries(tree()), movedTree(k - 1));
    EXPECT_EQ(log(), k == 1 ? "<no log>" : records(0, k - 1));
    EXPECT_TRUE(tempFiles().empty());
    expectUndoRestores();
  }
}

TEST_F(FaultE2E, FullDiskAtTheHeaderLeavesNothing) {
  if (kSanitizedBuild) {
    GTEST_SKIP() << "the sanitizer runtime's own writes come first";
  }
  // A source beginning with "#" asks for the quoted form, whose header is
  // the first write.
  writeFile(path("#e.txt"), "E");
  before_ = tree();
  RunResult r = traced({"-e", "inject=write:error=ENOSPC:when=1"}, kRename);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("No space left on device\n"));
  EXPECT_EQ(tree(), before_);
}

TEST_F(FaultE2E, RecordThatCannotBeCutOffIsReportedAndUndoPassesOverIt) {
  // Move 2 fails and so does cutting its record off again: the log then
  // names a move that was not made, and the message says so. The paths
  // filter the record's truncation too, so the log is one of them.
  RunResult r = traced({"-P", src(1), "-P", path(kLog), "-e",
                        "inject=renameat2:error=EIO:when=1", "-e",
                        "inject=ftruncate:error=EIO:when=1"},
                       kRename);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("rename b.txt b.md: Input/output error; "
                               "removing pending history record: "));
  EXPECT_EQ(entries(tree()), movedTree(1));
  EXPECT_EQ(log(), records(0, 2));

  r = tool({"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("  [NOT MOVED] b.md -> b.txt\n"));
  EXPECT_EQ(tree(), before_);
}

TEST_F(FaultE2E, FailedUndoKeepsExactlyTheRecordsNotUndone) {
  for (bool force : {false, true}) {
    for (int k : {1, 2, kMoves}) {
      SCOPED_TRACE((force ? "-U" : "-u") + std::string(" fails at record ") +
                   when(k) + " from the end");
      fresh();
      ASSERT_EQ(tool(kRename).status, 0);
      ASSERT_EQ(log(), records(0, kMoves));
      const int failing = kMoves - k;  // undo runs from the last record
      RunResult r =
          traced(atUndoOf(failing, "error=EIO"), {force ? "-U" : "-u", "-q"});
      EXPECT_EQ(r.status, 1);
      const std::string failure = "rename " + dst(failing) + " -> " +
                                  src(failing) + ": Input/output error";
      EXPECT_EQ(r.err, "  [ERROR] " + dst(failing) + " -> " + src(failing) +
                           ": " + failure + "\n" + failure + "\n");
      // Plain undo stops: the failed record and all before it stay. Forced
      // undo goes on: only the failed record stays.
      Tree expected = movedTree(force ? 0 : failing + 1);
      if (force) {
        expected.erase(src(failing));
        expected[dst(failing)] = "f:" + content(failing);
      }
      EXPECT_EQ(entries(tree()), expected);
      EXPECT_EQ(log(), force ? records(failing, failing + 1)
                             : records(0, failing + 1));
      EXPECT_TRUE(tempFiles().empty());
      expectUndoRestores();
    }
  }
}

TEST_F(FaultE2E, KilledUndoIsFinishedByAPlainRetry) {
  ASSERT_EQ(tool(kRename).status, 0);
  // Dies entering its second move: d is back, c, b and a are not, and the
  // log was cut back after d.
  RunResult r = traced(atUndoOf(2, "signal=KILL"), {"-u"});
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
  EXPECT_EQ(entries(tree()), movedTree(kMoves - 1));
  EXPECT_EQ(log(), records(0, kMoves - 1));
  EXPECT_TRUE(tempFiles().empty());
  expectUndoRestores();
}

TEST_F(FaultE2E, KilledUndoOfADirectoryIsFinishedByAPlainRetry) {
  // The run renamed sub/c.txt to sub/c.md and then sub to md; undo dies
  // entering its second move, with md back at sub and sub/c.md not yet.
  writeFile(path("sub/c.txt"), "C");
  for (int i = 0; i < kMoves; ++i) {
    ASSERT_EQ(::unlink(path(src(i)).c_str()), 0);
  }
  before_ = tree();
  ASSERT_EQ(tool({"-q", "-p", "txt|sub", "-r", "md", "-R", "-D"}).status, 0);
  ASSERT_EQ(log(), "sub/c.txt" + kSep + "sub/c.md\n" + "sub" + kSep + "md\n");
  RunResult r = traced(atRenameOf("sub/c.md", "signal=KILL"), {"-u"});
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
  EXPECT_EQ(entries(tree()), (Tree{{"sub", "d"}, {"sub/c.md", "f:C"}}));
  EXPECT_EQ(log(), "sub/c.txt" + kSep + "sub/c.md\n");
  expectUndoRestores();
}

TEST_F(FaultE2E, UndoWhoseRecoveryLogCannotBecomeTheLogKeepsAndNamesIt) {
  ASSERT_EQ(tool(kRename).status, 0);
  // A forced undo with b's way blocked undoes d, c and a (moves made with
  // renameat2); the list of what is left, b, cannot replace the log (its one
  // rename).
  writeFile(path(src(1)), "in the way");
  RunResult r = traced(atNthRename(1, "error=EIO"), {"-U", "-q"});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> temps = tempFiles();
  ASSERT_EQ(temps.size(), 1u);
  const std::string recovery = "./" + std::string(temps[0]);
  EXPECT_TRUE(temps[0].starts_with(kRecoveryPrefix)) << temps[0];
  EXPECT_THAT(r.err,
              HasSubstr("saving remaining undo operations: rename " + recovery +
                        " -> " + kLog + ": Input/output error; recovery log: " +
                        recovery + "\n"));
  EXPECT_EQ(readFile(path(temps[0])), records(1, 2));
  // The log was cut back before the failure and still lists a and b; a is
  // a move already undone.
  EXPECT_EQ(log(), records(0, 2));
  ASSERT_EQ(::unlink(path(src(1)).c_str()), 0);
  expectUndoRestores();
  EXPECT_TRUE(tempFiles().empty());
}

// The kill sweep of scripts/kill-sweep over a sample of its kill points:
// every directory move and every tenth other point of a run of 300 moves and
// of its undo, and of a run whose moves go on several threads (each batch
// write and every tenth move of a thread). The script runs them all on
// demand.
TEST_F(FaultE2E, SampledKillSweepIsRestoredByOnePlainUndoEveryTime) {
  if (kSanitizedBuild) {
    GTEST_SKIP() << "the sweep counts the program's own writes";
  }
  struct Case {
    std::vector<std::string> mode;
    int fewest_points;  // more points than this are taken
  } cases[] = {{{}, 200}, {{"--parallel"}, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.empty() ? "serial run" : "parallel run");
    std::vector<std::string> argv = {
        "/bin/bash", TOLVASP_SOURCE_DIR "/scripts/kill-sweep", "--sample"};
    argv.insert(argv.end(), c.mode.begin(), c.mode.end());
    argv.push_back(testing::binaryPath());
    RunResult r = testing::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    int points = 0;
    int restored = 0;
    ASSERT_EQ(
        std::sscanf(r.out.c_str(), "kill sweep: %d kill points, %d restored",
                    &points, &restored),
        2)
        << r.out;
    EXPECT_GT(points, c.fewest_points);
    EXPECT_EQ(restored, points) << r.err;
    faults_injected += points;
    kills_survived += points;
  }
}

TEST_F(FaultE2E, WalkFaultsStopTheRunBeforeAnyMove) {
  struct Case {
    const char* name;
    // strace resolves "sub" against the working directory it shares with
    // the tool, so the filter matches both the name and descriptors on it.
    std::vector<std::string> fault;
    std::string message;
  } cases[] = {
      {"directory read fails",
       {"-P", "sub", "-e", "inject=getdents64:error=EIO:when=1"},
       "  error detected when reading dir: sub: Input/output error, you can "
       "use -E/--ignore-err "
       "to skip this\n"},
      {"directory cannot be opened",
       {"-P", "sub", "-e", "inject=openat:error=EACCES:when=1"},
       "  error detected when reading dir: sub: Permission denied, you can "
       "use -E/--ignore-err "
       "to skip this\n"},
      // What the system says once a listed directory has vanished.
      {"directory vanished after listing",
       {"-P", "sub", "-e", "inject=newfstatat:error=ENOENT:when=1"},
       "lstat sub: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    writeFile(path("sub/e.txt"), "E");
    before_ = tree();
    std::vector<std::string> args = kRename;
    args.push_back("-R");
    RunResult r = traced(c.fault, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(tree(), before_);
  }
}

TEST_F(FaultE2E, IgnoredDirectoryReadFailureCostsOnlyThatDirectory) {
  writeFile(path("sub/e.txt"), "E");
  before_ = tree();
  RunResult r =
      traced({"-P", path("sub"), "-e", "inject=getdents64:error=EIO:when=1"},
             {"-q", "-p", "txt", "-r", "md", "-R", "-E"});
  EXPECT_EQ(r.status, 0) << r.err;
  Tree expected = movedTree(kMoves);
  expected["sub/e.txt"] = "f:E";
  EXPECT_EQ(entries(tree()), expected);
  EXPECT_EQ(log(), records(0, kMoves));
  expectUndoRestores();
}

TEST_F(FaultE2E, TargetMadeByAnotherProcessMeetsTheOverwriteMode) {
  struct Case {
    const char* mode;
    int status;
    std::string err;
    int moved;            // moves made, in order
    bool intruder_stays;  // b.md as the other process wrote it
  } cases[] = {
      {"0", 1, "target already exists: b.md\n" + madeBeforeTheError(1), 1,
       true},
      // The report did not say b.md would be overwritten, so it is not.
      {"1", 1, "rename b.txt b.md: File exists\n" + madeBeforeTheError(1), 1,
       true},
      {"2", 0, "", kMoves, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("-o ") + c.mode);
    fresh();
    std::vector<std::string> args = kRename;
    args.insert(args.end(), {"-o", c.mode});
    RunResult r = stoppedAfterFirstMove(
        args, [&] { writeFile(path("b.md"), "intruder"); });
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);

    Tree expected = movedTree(c.moved);
    std::string recorded = records(0, c.moved);
    if (c.mode == std::string("2")) {
      // b is passed over: not moved, not recorded.
      expected["b.txt"] = "f:" + content(1);
      recorded = records(0, 1) + records(2, kMoves);
    }
    if (c.intruder_stays) {
      expected["b.md"] = "f:intruder";
    }
    EXPECT_EQ(entries(tree()), expected);
    EXPECT_EQ(log(), recorded);
    EXPECT_TRUE(tempFiles().empty());

    // Undo restores every recorded move; the other process's file stays.
    r = tool({"-u", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    Tree restored = before_;
    if (c.intruder_stays) {
      restored["b.md"] = "f:intruder";
    }
    EXPECT_EQ(tree(), restored);
  }
}

TEST_F(FaultE2E, SourceRemovedByAnotherProcessStopsTheRun) {
  RunResult r = stoppedAfterFirstMove(
      kRename, [&] { ASSERT_EQ(::unlink(path("b.txt").c_str()), 0); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "rename b.txt b.md: No such file or directory\n" +
                       madeBeforeTheError(1));
  Tree expected = movedTree(1);
  expected.erase("b.txt");
  EXPECT_EQ(entries(tree()), expected);
  EXPECT_EQ(log(), records(0, 1));

  r = tool({"-u", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  Tree restored = before_;
  restored.erase("b.txt");
  EXPECT_EQ(tree(), restored);
}

}  // namespace
}  // namespace tolvasp
