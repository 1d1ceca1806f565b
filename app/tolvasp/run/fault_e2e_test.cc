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
constexpr char kRewritePrefix[] = ".tolvasp_detail.txt.rewrite-";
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
  // A new working directory holding w/f000.txt .. w/f299.txt: after its
  // first move, "-p txt -r md w" writes their records in batches of 128
  // (moves 2-129, 130-257, 258-300), each before its moves.
  void freshBatches() {
    dir_ = std::make_unique<TempDir>();
    for (int i = 0; i < kBatchedMoves; ++i) {
      writeFile(path(batchedName(i) + ".txt"), "content " + batchedName(i));
    }
    before_ = tree();
  }
  static std::string batchedName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "w/f%03d", i);
    return name;
  }
  // The plain records of batched moves from..to-1.
  static std::string batchedRecords(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
      text += batchedName(i) + ".txt" + kSep + batchedName(i) + ".md\n";
    }
    return text;
  }
  static constexpr int kBatchedMoves = 300;

  // A run's temporary log, its log written anew, or an undo's recovery file.
  static bool isTemporary(const std::string& name) {
    return name.starts_with(kTempPrefix) || name.starts_with(kRecoveryPrefix) ||
           name.starts_with(kRewritePrefix);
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

// A move in the middle of a batch fails, or SIGTERM comes during it: the
// records of the batch's later moves must go, so the run writes its log anew
// in a file of its own and renames that onto the log. Killed at any point of
// it, the log it was to replace still lists every move made, and one plain
// undo restores every name, ends with status 0 and leaves no file behind.
TEST_F(FaultE2E, KillWhileTheLogIsWrittenAnewIsUndoneByOnePlainUndo) {
  const std::vector<std::string> kBatched = {"-q", "-p", "txt",
                                             "-r", "md", "w"};
  struct Stop {
    std::string fault;  // injected into move 60
    int made;           // moves made when the rewrite begins
  } stops[] = {{"error=EIO", 59}, {"signal=TERM", 60}};
  struct Kill {
    std::string call;    // the kill, entering this call of the process
    bool rewrite_left;   // the new file is left beside the log
    bool log_rewritten;  // the log is the new file, listing the moves made
  } kills[] = {
      // The directory's lock, the temporary log's, then the new log's,
      // taken as it is made.
      {"flock:signal=KILL:when=3", true, false},
      // Record 1, then the batch of moves 2-129, then the new log's write.
      {"write:signal=KILL:when=3", true, false},
      // After the first record's sync, the new log's, before its rename.
      {"fdatasync:signal=KILL:when=2", true, false},
      // After the log's install, the new log's rename onto it.
      {"rename:signal=KILL:when=2", true, false},
      // The sync at the end, after the rename.
      {"fdatasync:signal=KILL:when=3", false, true},
  };
  for (const Stop& stop : stops) {
    for (const Kill& kill : kills) {
      // A sanitizer runtime makes writes of its own.
      if (kSanitizedBuild && kill.call.starts_with("write:")) {
        continue;
      }
      SCOPED_TRACE(stop.fault + " at move 60, then " + kill.call);
      freshBatches();
      RunResult r = traced({"-e", "inject=renameat2:" + stop.fault + ":when=60",
                            "-e", "inject=" + kill.call},
                           kBatched);
      ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
      std::vector<std::string> temps = tempFiles();
      ASSERT_EQ(temps.size(), kill.rewrite_left ? 1u : 0u);
      if (kill.rewrite_left) {
        EXPECT_TRUE(temps[0].starts_with(kRewritePrefix)) << temps[0];
      }
      EXPECT_EQ(log(), kill.log_rewritten ? batchedRecords(0, stop.made)
                                          : batchedRecords(0, 129));

      // A dry run changes nothing and undoes the log, not the new file.
      r = tool({"-u", "-d"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("interrupted run")));
      EXPECT_EQ(tempFiles(), temps);
      r = tool({"-u"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.err, HasSubstr(std::to_string(stop.made) +
                                   " path(s) renamed back"));
      EXPECT_EQ(tree(), before_) << testing::describe(tree());
      EXPECT_TRUE(tempFiles().empty());
    }
  }
}

TEST_F(FaultE2E, ALeftoverOfALogWrittenAnewIsClearedWithTheLogs) {
  freshBatches();
  RunResult r = traced({"-e", "inject=renameat2:error=EIO:when=60", "-e",
                        "inject=rename:signal=KILL:when=2"},
                       {"-q", "-p", "txt", "-r", "md", "w"});
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
  const std::vector<std::string> temps = tempFiles();
  ASSERT_EQ(temps.size(), 1u);
  r = tool({"--clear", "-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "would remove: " + std::string(kLog) +
                       "\nwould remove: " + temps[0] + "\n");
  r = tool({"--clear"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log(), "<no log>");
  EXPECT_TRUE(tempFiles().empty());
}

// Where the log cannot be written, synced or rewritten after moves, the last
// line says that it may lack moves and where the run made them, instead of
// how to undo them, and the run ends with status 1, also when SIGTERM
// stopped it.
TEST_F(FaultE2E, AFailureOfTheLogSaysItMayLackMoves) {
  auto lacks = [](int renamed, const std::string& dirs) {
    return "history log .tolvasp_detail.txt may lack moves: " +
           std::to_string(renamed) + " path(s) renamed in " + dirs +
           "; check them, as tolvasp -u undoes only the moves the log "
           "lists\n";
  };
  struct Case {
    std::string name;
    bool batches;  // the run of freshBatches, else of fresh
    std::vector<std::string> faults;
    std::string error;  // in the line before the last
    std::string last;
  } cases[] = {
      // The disk turns read-only: record 2 goes to the log itself.
      {"a record cannot be written",
       false,
       {"-P", "@log", "-e", "inject=write:error=EROFS:when=1+"},
       "record b.txt -> b.md: write .tolvasp_detail.txt: Read-only file "
       "system",
       lacks(1, ".")},
      {"the log cannot be synced at the end",
       false,
       {"-P", "@log", "-e", "inject=fdatasync:error=EIO:when=1"},
       "sync .tolvasp_detail.txt: Input/output error",
       lacks(kMoves, ".")},
      {"the log cannot be written anew after a failed move",
       true,
       {"-e", "inject=renameat2:error=EIO:when=60", "-e",
        "inject=rename:error=EIO:when=2"},
       ": Input/output error",
       lacks(59, "w")},
      {"the log cannot be written anew after SIGTERM",
       true,
       {"-e", "inject=renameat2:signal=TERM:when=60", "-e",
        "inject=rename:error=EIO:when=2"},
       ": Input/output error",
       lacks(60, "w")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.batches) {
      freshBatches();
    } else {
      fresh();
    }
    std::vector<std::string> args = {"-q", "-p", "txt", "-r", "md"};
    if (c.batches) {
      args.push_back("w");
    }
    // strace resolves a path filter against its own working directory.
    std::vector<std::string> faults = c.faults;
    for (std::string& f : faults) {
      f = f == "@log" ? path(kLog) : f;
    }
    RunResult r = traced(faults, args);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(r.err.ends_with(c.last)) << r.err;
    const std::string before_last =
        r.err.substr(0, r.err.size() - c.last.size());
    EXPECT_TRUE(before_last.ends_with(c.error + "\n")) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("to undo them")));
  }
}

// The last line names the directories the moves touched, at most ten.
TEST_F(FaultE2E, AFailedLogNamesTheDirectoriesTouched) {
  dir_ = std::make_unique<TempDir>();
  for (int d = 0; d < 12; ++d) {
    char name[16];
    std::snprintf(name, sizeof name, "d%02d/a.txt", d);
    writeFile(path(name), "A");
  }
  writeFile(path("top.txt"), "T");
  RunResult r =
      traced({"-P", path(kLog), "-e", "inject=fdatasync:error=EIO:when=1"},
             {"-q", "-R", "-p", "txt", "-r", "md"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      "history log .tolvasp_detail.txt may lack moves: 13 path(s) renamed in "
      "., d00, d01, d02, d03, d04, d05, d06, d07, d08 and 3 more directories; "
      "check them, as tolvasp -u undoes only the moves the log lists\n"))
      << r.err;

  // A name that would break the line shows quoted.
  dir_ = std::make_unique<TempDir>();
  writeFile(path("new\nline/a.txt"), "A");
  r = traced({"-P", path(kLog), "-e", "inject=fdatasync:error=EIO:when=1"},
             {"-q", "-R", "-p", "txt", "-r", "md"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      "may lack moves: 1 path(s) renamed in \"new\\nline\"; check them, as "
      "tolvasp -u undoes only the moves the log lists\n"))
      << r.err;
}

// A run that fails after moves ends with how many it made and, where it
// keeps a log, how to undo them; one that overwrote entries says so too.
TEST_F(FaultE2E, ARunThatFailsAfterMovesSaysWhatItMade) {
  struct Case {
    std::vector<std::string> extra;
    bool taken;  // b.md is there before the run (overwritten by -o 1)
    std::string last;
  } cases[] = {
      {{},
       false,
       "2 path(s) renamed before the error; run tolvasp -u to undo them\n"},
      {{"-x"}, false, "2 path(s) renamed before the error\n"},
      {{"-o", "1"},
       true,
       "2 path(s) renamed before the error; run tolvasp -u to undo them (1 "
       "existing path(s) overwritten: undo cannot bring their contents "
       "back)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "default" : c.extra.front());
    fresh();
    if (c.taken) {
      writeFile(path(dst(1)), "in the way");
    }
    std::vector<std::string> args = kRename;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = traced(atMove(3, "error=EIO"), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rename c.txt c.md: Input/output error\n" + c.last);
  }
}

// With --sync every record reaches the disk before its move, batches
// included, and the log's directory once the temporary log is made and once
// the log is in place; without, the moves of a batch follow their records
// unsynced. Read from a trace of the run's calls.
TEST_F(FaultE2E, SyncFlushesEveryRecordBeforeItsMove) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "--sync" : "default");
    freshBatches();
    const std::string trace = *dir_ / "trace";
    std::vector<std::string> args = {"-q", "-p", "txt", "-r", "md", "w"};
    if (sync) {
      args.push_back("--sync");
    }
    RunResult r =
        traced({"-o", trace, "-e",
                "trace=openat,write,fdatasync,fsync,renameat2,rename"},
               args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Moves made while a record written to the log is not yet synced; and
    // in order, the temporary log's creation (T), syncs of a directory (S),
    // moves (m, once for a run of them) and the log's install (I).
    int unsynced_moves = 0;
    bool dirty = false;
    std::string events;
    for (const std::string& line : testing::splitLines(readFile(trace))) {
      // "PID  call(...)": strace pads the number to a width of its own.
      const size_t at = line.find_first_not_of(' ', line.find(' '));
      const std::string call = at == std::string::npos ? "" : line.substr(at);
      if (call.starts_with("write(") && !call.starts_with("write(2,")) {
        dirty = true;
      } else if (call.starts_with("fdatasync(")) {
        dirty = false;
      } else if (call.starts_with("fsync(")) {
        events += 'S';
      } else if (call.starts_with("rename(")) {
        events += 'I';
      } else if (call.starts_with("openat(") &&
                 call.find(kTempPrefix) != std::string::npos) {
        events += 'T';
      } else if (call.starts_with("renameat2(")) {
        unsynced_moves += dirty ? 1 : 0;
        if (!events.ends_with('m')) {
          events += 'm';
        }
      }
    }
    EXPECT_EQ(unsynced_moves, sync ? 0 : kBatchedMoves - 1);
    EXPECT_EQ(events, sync ? "TSmISm" : "TmIm");
    EXPECT_EQ(log(), batchedRecords(0, kBatchedMoves));
    ASSERT_EQ(::unlink(trace.c_str()), 0);
    expectUndoRestores();
  }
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
  // The move back is made relative to its directory, which the trace shows
  // as the last element alone.
  RunResult r = traced(atRenameOf("c.md", "signal=KILL"), {"-u"});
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

// Runs scripts/kill-sweep over a sample of its kill points in mode, and
// expects more than fewest_points of them, each restored by one plain undo.
void sampledKillSweep(const std::vector<std::string>& mode, int fewest_points) {
  std::vector<std::string> argv = {
      "/bin/bash", TOLVASP_SOURCE_DIR "/scripts/kill-sweep", "--sample"};
  argv.insert(argv.end(), mode.begin(), mode.end());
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
  EXPECT_GT(points, fewest_points);
  EXPECT_EQ(restored, points) << r.err;
  faults_injected += points;
  kills_survived += points;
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
    sampledKillSweep(c.mode, c.fewest_points);
  }
}

// The same for a run that records the folders it makes and keeps aside what
// it replaces (-o 1 --keep-replaced): every third write, mkdir and rename of
// the run, and every third move back, cut and removal of its undo.
TEST_F(FaultE2E, SampledKillSweepOfATaggedRunIsRestoredByOnePlainUndo) {
  if (kSanitizedBuild) {
    GTEST_SKIP() << "the sweep counts the program's own writes";
  }
  sampledKillSweep({"--tagged"}, 100);
}

// The same for a run that writes its log anew after a move in a batch failed
// or SIGTERM came: killed entering every system call after that move, and by
// SIGKILL at most 100 ms after SIGTERM.
TEST_F(FaultE2E, SampledKillSweepOfTheRewriteIsRestoredByOnePlainUndo) {
  sampledKillSweep({"--rewrite"}, 50);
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
