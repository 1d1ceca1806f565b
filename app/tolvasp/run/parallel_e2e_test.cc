// Randomized runs with the built binary whose moves go on several threads,
// each against the same run made with --serial on a copy of the tree: the
// same exit status, the same final tree, the same [DONE] lines with the
// same order within each directory, and an undo that restores the tree.
// Every case derives from one seed, printed on failure.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/strace.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::kStrace;
using testing::makeDirs;
using testing::RunResult;
using testing::runTool;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

constexpr uint64_t kSeed = 0x70617261ULL;
constexpr int kCases = 12;
constexpr char kLogName[] = ".tolvasp_detail.txt";

// The [DONE] lines of a run's output, by the directory of their source,
// each directory's in the order they came.
std::map<std::string, std::vector<std::string>> doneByDirectory(
    const std::string& err) {
  std::map<std::string, std::vector<std::string>> out;
  const std::string mark = "  [DONE] ";
  for (size_t at = 0; (at = err.find(mark, at)) != std::string::npos;) {
    const size_t end = err.find('\n', at);
    const std::string line =
        err.substr(at + mark.size(), end - at - mark.size());
    const std::string source = line.substr(0, line.find(" -> "));
    const size_t slash = source.rfind('/');
    out[slash == std::string::npos ? "." : source.substr(0, slash)].push_back(
        line);
    at = end;
  }
  return out;
}

// The tree without the history log, which the two runs name alike but
// which undo removes.
Tree withoutLog(Tree tree) {
  tree.erase(kLogName);
  return tree;
}

struct Arguments {
  std::vector<std::string> args;
  std::string what;
};

// A random tree of 3 to 6 directories (some nested) of 40 to 140 files in
// dir, and random flags for a run over it.
Arguments randomCase(uint64_t seed, const std::string& dir) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const char* const stems[] = {"a", "IMG_", "b c", "x", "A", "caf\xC3\xA9"};
  const char* const exts[] = {".txt", ".jpg", ".JPG", ""};
  std::vector<std::string> dirs;
  const int count = 3 + pick(4);
  for (int d = 0; d < count; ++d) {
    std::string name = std::string(d % 2 ? "day" : "a") + std::to_string(d);
    if (!dirs.empty() && pick(3) == 0) {
      name = dirs[pick(static_cast<int>(dirs.size()))] + "/" + name;
    }
    dirs.push_back(name);
    makeDirs(dir + "/" + name);
    const int files = 40 + pick(100);
    for (int f = 0; f < files; ++f) {
      const std::string file =
          std::string(stems[pick(6)]) + std::to_string(f) + exts[pick(4)];
      writeFile(dir + "/" + name + "/" + file, name + "/" + file);
    }
  }
  // Each set renames many files in every directory.
  const std::vector<std::vector<std::string>> sets = {
      {"-p", "a", "-r", "A"},
      {"-p", "\\.JPG$", "-r", ".jpg"},
      {"-p", "^(\\w)", "-r", "${1}_"},
      {"-p", "(\\d+)", "-r", "n$1"},
      {"-p", "\\d", "-r", "{nr}", "--nr-width", "3"},
  };
  Arguments a;
  a.args = {"-R"};
  const std::vector<std::string>& set =
      sets[pick(static_cast<int>(sets.size()))];
  a.args.insert(a.args.end(), set.begin(), set.end());
  if (pick(3) == 0) {
    a.args.push_back("-D");  // directories too, each after its entries
  }
  if (pick(3) == 0) {
    a.args.insert(a.args.end(), {"-o", "2"});
  }
  if (pick(4) == 0) {
    a.args.push_back("-c");
  }
  for (const std::string& s : a.args) {
    a.what += s + " ";
  }
  return a;
}

TEST(ParallelE2E, RandomRunsOnThreadsEndAsSerialRunsAndUndoRestores) {
  int renamed_cases = 0;
  for (int i = 0; i < kCases && !::testing::Test::HasFailure(); ++i) {
    const uint64_t seed = kSeed + static_cast<uint64_t>(i);
    TempDir parallel;
    TempDir serial;
    const Arguments a = randomCase(seed, parallel.path());
    (void)randomCase(seed, serial.path());
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + a.what);
    const Tree before = snapshot(parallel.path());
    ASSERT_EQ(snapshot(serial.path()), before);
    testing::RunOptions in_parallel;
    in_parallel.cwd = parallel.path();
    testing::RunOptions in_serial;
    in_serial.cwd = serial.path();
    std::vector<std::string> serial_args = a.args;
    serial_args.push_back("--serial");

    RunResult p = runTool(a.args, in_parallel);
    RunResult s = runTool(serial_args, in_serial);
    ASSERT_EQ(p.status, s.status) << p.err << "\n--- serial:\n" << s.err;
    EXPECT_EQ(withoutLog(snapshot(parallel.path())),
              withoutLog(snapshot(serial.path())))
        << describe(snapshot(parallel.path()));
    const auto done = doneByDirectory(p.err);
    EXPECT_EQ(done, doneByDirectory(s.err));
    if (p.status != 0 || done.empty()) {
      continue;
    }
    ++renamed_cases;
    RunResult u = runTool({"-u", "-q"}, in_parallel);
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(snapshot(parallel.path()), before)
        << describe(snapshot(parallel.path()));
  }
  // The random material must reach runs that rename.
  EXPECT_GT(renamed_cases, kCases / 2);
}

// Two directories, each one chain of 200 files shifted up by one with -c,
// and one directory with a chain of 400: every move but the first of a
// directory goes onto a name that the move before it vacates. A kill at any
// point of the moves, on threads or in batches on one, leaves a log that one
// plain undo turns back into the tree. strace counts the moves of each thread
// on its own, and each thread makes about 200.
TEST(ParallelE2E, AKilledChainOnThreadsIsRestoredByOnePlainUndo) {
  if (!testing::ptraceProblem().empty()) {
    GTEST_SKIP() << testing::ptraceProblem();
  }
  int killed = 0;
  for (int when : {2, 3, 5, 40, 129, 131, 198}) {
    for (bool one_dir : {false, true}) {
      SCOPED_TRACE("killed entering move " + std::to_string(when) +
                   (one_dir ? " in one directory" : " in two"));
      TempDir dir;
      for (int i = 1; i <= 400; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "f%03d", i);
        const std::string sub = i <= 200 || one_dir ? "d1/" : "d2/";
        makeDirs(dir.path() + "/" + sub);
        writeFile(dir.path() + "/" + sub + name, name);
      }
      const Tree before = snapshot(dir.path());
      testing::RunOptions in;
      in.cwd = dir.path();
      RunResult r = testing::run(
          {kStrace,
           "-f",
           "-o",
           "/dev/null",
           "-e",
           "trace=renameat2",
           "-e",
           "inject=renameat2:signal=SIGKILL:when=" + std::to_string(when),
           testing::binaryPath(),
           "-q",
           "-c",
           "-p",
           "^f\\d{3}$",
           "-r",
           "f{nr}",
           "--nr-width",
           "3",
           "-n",
           "2",
           "-R",
           "d1",
           one_dir ? "d1" : "d2"},
          in);
      killed += r.status == 128 + SIGKILL ? 1 : 0;
      RunResult u = runTool({"-u", "-q"}, in);
      EXPECT_EQ(u.status, 0) << u.err;
      EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
    }
  }
  EXPECT_EQ(killed, 14);
}

// Leaves in root what a run that renamed 900 files of three directories one
// by one, and in the middle of them made a chain in d1, left: the tree and
// its log. Returns the tree before that run.
Tree leaveManyDirectoriesAndAChain(const std::string& root) {
  const std::string sep = "\t_quarmodex4-tolvasp_\t";
  Tree before;
  Tree after;
  std::string log;
  for (const char* d : {"d0", "d1", "d2"}) {
    before[d] = after[d] = "d";
  }
  for (int i = 0; i < 900; ++i) {
    const std::string dir = "d" + std::to_string(i % 3) + "/";
    const std::string n = std::to_string(i);
    before[dir + "o" + n] = after[dir + "n" + n] = "f:" + n;
    log += dir + "o" + n + sep + dir + "n" + n + "\n";
    if (i == 449) {
      log += "d1/c2" + sep + "d1/c3\n" + "d1/c1" + sep + "d1/c2\n";
    }
  }
  before.insert({{"d1/c1", "f:C1"}, {"d1/c2", "f:C2"}});
  after.insert({{"d1/c2", "f:C1"}, {"d1/c3", "f:C2"}});
  testing::build(root, after);
  writeFile(root + "/" + kLogName, log);
  return before;
}

// The renames of a traced run, counted by the thread that made them: a
// call interrupted by another thread's line is still written where it
// starts.
std::map<std::string, int> renamesByThread(const std::string& trace) {
  std::map<std::string, int> out;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" renameat2(") != std::string::npos) {
      ++out[line.substr(0, line.find(' '))];
    }
  }
  return out;
}

// Each record is moved back once, and with processors to spare the moves
// of different directories go on several threads.
// With --serial the same undo moves everything back on one thread.
TEST(ParallelE2E, AnUndoOfManyDirectoriesMovesBackOnThreadsUnlessSerial) {
  if (!testing::ptraceProblem().empty()) {
    GTEST_SKIP() << testing::ptraceProblem();
  }
  for (const bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "--serial" : "on threads");
    TempDir dir;
    const Tree before = leaveManyDirectoriesAndAChain(dir.path());
    testing::RunOptions in;
    in.cwd = dir.path();
    // A sanitizer build's leak check cannot work in a traced process.
    in.env = {"ASAN_OPTIONS=detect_leaks=0"};
    TempDir traced;  // apart from the tree compared
    const std::string trace = traced.path() + "/undo-trace";
    std::vector<std::string> argv = {kStrace,
                                     "-f",
                                     "-o",
                                     trace,
                                     "-e",
                                     "trace=renameat2",
                                     testing::binaryPath(),
                                     "-q",
                                     "-u"};
    if (serial) {
      argv.push_back("--serial");
    }
    RunResult r = testing::run(argv, in);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
    const auto by_thread = renamesByThread(testing::readFile(trace));
    int renames = 0;
    for (const auto& [thread, n] : by_thread) {
      renames += n;
    }
    EXPECT_EQ(renames, 902);
    if (serial) {
      EXPECT_EQ(by_thread.size(), 1u);
    } else if (::sysconf(_SC_NPROCESSORS_ONLN) > 1) {
      EXPECT_GT(by_thread.size(), 1u);
    }
  }
}

// The same undo killed as one of its threads enters its nth rename, the
// first one before any thread starts: one more plain undo finishes it,
// passing over what was already moved back. strace counts the renames of
// each thread on its own.
TEST(ParallelE2E, AKilledUndoOnThreadsIsFinishedByOnePlainUndo) {
  if (!testing::ptraceProblem().empty()) {
    GTEST_SKIP() << testing::ptraceProblem();
  }
  const int kWhen[] = {1, 2, 3, 40, 150, 299};
  int killed = 0;
  for (int when : kWhen) {
    SCOPED_TRACE("killed entering rename " + std::to_string(when));
    TempDir dir;
    const Tree before = leaveManyDirectoriesAndAChain(dir.path());
    testing::RunOptions in;
    in.cwd = dir.path();
    RunResult r = testing::run(
        {kStrace, "-f", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
         "inject=renameat2:signal=SIGKILL:when=" + std::to_string(when),
         testing::binaryPath(), "-q", "-u"},
        in);
    killed += r.status == 128 + SIGKILL ? 1 : 0;
    RunResult u = runTool({"-u", "-q"}, in);
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
  }
  EXPECT_EQ(killed, static_cast<int>(std::size(kWhen)));
}

}  // namespace
}  // namespace tolvasp
