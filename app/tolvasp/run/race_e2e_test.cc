// End to end against another process racing the tool: the built binary runs
// under strace, which stops it after chosen system calls, and while it stands
// still the other process plants an entry at a target that was checked and is
// about to be moved to, or swaps a directory of the run for a link. Nothing
// planted may be replaced and no move may reach another directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/strace.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::kStrace;
using testing::makeDirs;
using testing::ptraceProblem;
using testing::readFile;
using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::toolLines;
using testing::Tree;
using testing::writeFile;

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kLog[] = ".tolvasp_detail.txt";
constexpr char kStopped[] = "--- stopped by SIGSTOP ---";
constexpr int kNobody = 65534;
const std::string kSep = "\t_quarmodex4-tolvasp_\t";
const int kFiles = 12;

int planted_total = 0;
int replaced_total = 0;

// Prints the totals once all tests ran, so the proof says how much it did.
class RaceSummary : public ::testing::Environment {
 public:
  void TearDown() override {
    if (planted_total > 0) {
      std::printf(
          "race: %d entries planted between check and move, %d "
          "replaced\n",
          planted_total, replaced_total);
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kSummary =
    ::testing::AddGlobalTestEnvironment(new RaceSummary);

std::string name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "f%02d", i);
  return buf;
}
std::string record(int i) {
  return name(i) + ".txt" + kSep + name(i) + ".md\n";
}

// The file named in a traced call's first quoted path or record, "fNN", or
// "" when the line names none.
std::string fileOf(const std::string& line) {
  const size_t at = line.find("\"f");
  if (at == std::string::npos || at + 4 > line.size()) {
    return "";
  }
  return line.substr(at + 1, 3);
}
int indexOf(const std::string& file) {
  return std::stoi(file.substr(1));
}
// Whether a traced write is that of a history record.
bool writesRecord(const std::string& call) {
  return call.find(" write(") != std::string::npos &&
         call.find("\\t_quarmodex4-tolvasp_\\t") != std::string::npos;
}

// Creates path with content, failing the test if anything is there: what is
// planted must be new.
void plant(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << "cannot plant " << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  ::close(fd);
}

// Runs the tool with args in cwd under strace, which stops it with SIGSTOP
// after every call of the system calls listed (e.g. "write,newfstatat"). At
// each stop meddle gets the line strace wrote for that call and runs while
// the tool stands still; then the tool goes on.
// Deterministic: strace writes its "stopped" line once the tool has stopped.
RunResult runStopping(const std::string& cwd, const std::string& syscalls,
                      const std::vector<std::string>& args,
                      const std::function<void(const std::string&)>& meddle) {
  TempDir scratch;
  const std::string trace = scratch / "trace";
  std::vector<std::string> argv = {kStrace,
                                   "-f",
                                   "-s",
                                   "4096",
                                   "-o",
                                   trace,
                                   "-e",
                                   "trace=" + syscalls,
                                   "-e",
                                   "inject=" + syscalls + ":signal=STOP",
                                   testing::binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r;
  std::atomic<bool> done = false;
  std::thread runner([&] {
    testing::RunOptions o;
    o.cwd = cwd;
    // A sanitizer's leak check cannot run under a tracer; a tool that ends
    // well returns from main, where it would.
    o.env = {"ASAN_OPTIONS=detect_leaks=0"};
    r = testing::run(argv, o);
    done = true;
  });
  size_t consumed = 0;
  // The last call of each thread; a call another thread's line cut in two
  // ("<unfinished ...>", then "<... write resumed>") is put together again.
  std::map<std::string, std::string> last_call;
  // A bound against hanging, not a measure of speed.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const bool finished = done;
    std::ifstream in(trace, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    size_t end;
    while ((end = all.find('\n', consumed)) != std::string::npos) {
      const std::string line = all.substr(consumed, end - consumed);
      consumed = end + 1;
      const std::string pid = line.substr(0, line.find(' '));
      if (line.find(kStopped) != std::string::npos) {
        // A stop halts every thread, each saying so in any order, and the
        // call that stopped them is written before: each call is met once,
        // at the first stop after it, and only then is the tool continued,
        // as a late word of an earlier stop must not end a new one.
        bool met = false;
        for (auto& [thread, call] : last_call) {
          if (!call.empty()) {
            meddle(call);
            call.clear();
            met = true;
          }
        }
        if (met) {
          ::kill(std::stoi(line), SIGCONT);
        }
      } else if (line.find(" --- ") == std::string::npos &&
                 line.find(" +++ ") == std::string::npos) {
        const size_t resumed = line.find(" resumed>");
        if (line.find(" <... ") != std::string::npos &&
            resumed != std::string::npos) {
          last_call[pid] += line.substr(resumed + 9);
        } else {
          last_call[pid] = line;
        }
      }
    }
    if (finished || std::chrono::steady_clock::now() > give_up) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runner.join();
  EXPECT_TRUE(done) << "the traced tool never ended";
  r.err = toolLines(r.err);
  return r;
}

class RaceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ptraceProblem().empty()) {
      GTEST_SKIP() << ptraceProblem();
    }
  }

  // f00.txt .. f11.txt in a fresh directory.
  void fresh() {
    dir_ = std::make_unique<TempDir>();
    for (int i = 0; i < kFiles; ++i) {
      writeFile(*dir_ / (name(i) + ".txt"), "original " + name(i));
    }
  }
  Tree tree() const { return snapshot(dir_->path()); }
  RunResult tool(const std::vector<std::string>& args) const {
    testing::RunOptions o;
    o.cwd = dir_->path();
    return testing::runTool(args, o);
  }

  // Counts what was planted and what of it is gone; every planted entry
  // must still hold what was planted.
  void expectPlantedKept(const std::vector<std::string>& planted) {
    for (const std::string& rel : planted) {
      ++planted_total;
      const std::string path = *dir_ / rel;
      const bool kept =
          testing::exists(path) && readFile(path) == "planted " + rel;
      if (!kept) {
        ++replaced_total;
      }
      EXPECT_TRUE(kept) << rel << " was replaced";
    }
  }

  std::unique_ptr<TempDir> dir_;
};

// Every record is written right before its move; at the chosen ones the
// racer puts a file at the target the checks found free.
TEST_F(RaceE2E, ATargetPlantedAfterTheCheckIsNeverReplaced) {
  struct Case {
    std::string mode;
    int every;  // plant at every move whose index is a multiple of it
    int status;
    std::string err;
  } cases[] = {
      // The run stops at the first planted target, its record taken back.
      {"0", 5, 1,
       "target already exists: f05.md\n5 path(s) renamed before the error; "
       "run tolvasp -u to undo them\n"},
      // The moves onto planted targets are left out; the rest are made.
      {"2", 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("-o " + c.mode);
    fresh();
    std::vector<std::string> planted;
    RunResult r = runStopping(
        dir_->path(), "write", {"-q", "-o", c.mode, "-p", "txt", "-r", "md"},
        [&](const std::string& call) {
          const std::string file = fileOf(call);
          if (!writesRecord(call) || indexOf(file) % c.every != 0 ||
              indexOf(file) == 0) {
            return;
          }
          plant(*dir_ / (file + ".md"), "planted " + file + ".md");
          planted.push_back(file + ".md");
        });
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    ASSERT_FALSE(planted.empty());
    expectPlantedKept(planted);

    // The log lists exactly the moves made, and undo puts them back.
    Tree want;
    std::string log;
    for (int i = 0; i < kFiles; ++i) {
      const bool reached = c.mode != "0" || i < c.every;
      const bool moved = reached && (i == 0 || i % c.every != 0);
      want[name(i) + (moved ? ".md" : ".txt")] = "f:original " + name(i);
      if (moved) {
        log += record(i);
      }
    }
    for (const std::string& p : planted) {
      want[p] = "f:planted " + p;
    }
    want[kLog] = "f:" + log;
    EXPECT_EQ(tree(), want) << describe(tree());
    r = tool({"-u", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// The records a traced write holds, as strace shows them, split into
// (source, target); none when the call writes no record.
std::vector<std::pair<std::string, std::string>> recordsOf(
    const std::string& call) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string sep = "\\t_quarmodex4-tolvasp_\\t";
  const size_t open = call.find('"');
  // A long write is shown cut short: its last record may be missing.
  size_t close = call.find("\", ", open + 1);
  if (close == std::string::npos) {
    close = call.find("\"...", open + 1);
  }
  if (!writesRecord(call) || open == std::string::npos ||
      close == std::string::npos) {
    return out;
  }
  const std::string text = call.substr(open + 1, close - open - 1);
  size_t at = 0;
  for (size_t end; (end = text.find("\\n", at)) != std::string::npos;
       at = end + 2) {
    const std::string line = text.substr(at, end - at);
    const size_t s = line.find(sep);
    if (s != std::string::npos) {
      out.emplace_back(line.substr(0, s), line.substr(s + sep.size()));
    }
  }
  return out;
}

// The suffixes of --fix-conflicts are chosen at planning, and the moves
// onto them are made as every other: at the record of each third move the
// racer puts a file at the name chosen for it. It is never replaced: -o 0
// stops the run there, -o 2 leaves that move out.
TEST_F(RaceE2E, AnEntryPlantedAtAChosenSuffixIsNeverReplaced) {
  for (const std::string mode : {"0", "2"}) {
    SCOPED_TRACE("-o " + mode);
    fresh();
    const Tree before = tree();
    std::vector<std::string> planted;
    int records = 0;
    RunResult r =
        runStopping(dir_->path(), "write",
                    {"-q", "-o", mode, "--fix-conflicts=_%02d", "-p",
                     "^f\\d\\d", "-r", "g"},
                    [&](const std::string& call) {
                      for (const auto& [source, target] : recordsOf(call)) {
                        if (++records % 3 == 0) {
                          plant(*dir_ / target, "planted " + target);
                          planted.push_back(target);
                        }
                      }
                    });
    ASSERT_FALSE(planted.empty());
    expectPlantedKept(planted);
    if (mode == "0") {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("target already exists: " + planted.front()),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    // Every original is either in place or under a suffixed name of its
    // own, and undo brings each back.
    Tree now = tree();
    now.erase(kLog);
    size_t originals = 0;
    for (const auto& [path, content] : now) {
      originals += content.rfind("f:original ", 0) == 0;
    }
    EXPECT_EQ(originals, static_cast<size_t>(kFiles)) << describe(now);
    r = tool({"-u", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    Tree want = before;
    for (const std::string& p : planted) {
      want[p] = "f:planted " + p;
    }
    EXPECT_EQ(tree(), want) << describe(tree());
  }
}

// With moves on several threads, each thread writes the records of a batch
// of its directory's moves before it makes them; at each batch the racer
// plants entries at some of its targets. No thread replaces one; the log
// lists exactly the moves made and undo puts them back.
TEST_F(RaceE2E, ATargetPlantedInABatchIsNeverReplacedByAnyThread) {
  for (const char* mode : {"0", "2"}) {
    SCOPED_TRACE(std::string("-o ") + mode);
    dir_ = std::make_unique<TempDir>();
    Tree original;
    for (int d = 0; d < 4; ++d) {
      makeDirs(*dir_ / ("d" + std::to_string(d)));
      for (int f = 0; f < 100; ++f) {
        char rel[32];
        std::snprintf(rel, sizeof rel, "d%d/f%03d.txt", d, f);
        writeFile(*dir_ / rel, rel);
        original[rel] = std::string("f:") + rel;
      }
      original["d" + std::to_string(d)] = "d";
    }
    std::vector<std::string> planted;
    RunResult r = runStopping(
        dir_->path(), "write",
        {"-q", "-R", "-o", mode, "-p", "txt", "-r", "md"},
        [&](const std::string& call) {
          const auto records = recordsOf(call);
          // The first move is made alone, before the threads start; the
          // log rewritten after a failure lists moves made.
          for (size_t i = 7; records.size() > 1 && i < records.size();
               i += 17) {
            if (!testing::exists(*dir_ / records[i].first)) {
              continue;
            }
            plant(*dir_ / records[i].second, "planted " + records[i].second);
            planted.push_back(records[i].second);
          }
        });
    ASSERT_FALSE(planted.empty());
    expectPlantedKept(planted);
    if (std::string(mode) == "0") {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(r.err.starts_with("target already exists: ")) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    // Exactly the moves made are listed, each directory's in order.
    std::vector<std::string> made;
    for (const auto& [path, what] : original) {
      if (what == "d") {
        continue;
      }
      const std::string target = path.substr(0, path.size() - 3) + "md";
      const bool is_planted =
          std::find(planted.begin(), planted.end(), target) != planted.end();
      if (!testing::exists(*dir_ / path) && !is_planted) {
        made.push_back(path + kSep + target + "\n");
      }
    }
    std::vector<std::string> logged;
    {
      std::istringstream in(readFile(*dir_ / kLog));
      for (std::string line; std::getline(in, line);) {
        logged.push_back(line + "\n");
      }
    }
    std::vector<std::string> sorted = logged;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, made);
    for (size_t i = 1; i < logged.size(); ++i) {
      if (logged[i].substr(0, 3) == logged[i - 1].substr(0, 3)) {
        EXPECT_LT(logged[i - 1], logged[i]) << "out of order in its directory";
      }
    }
    r = tool({"-u", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& p : planted) {
      original[p] = "f:planted " + p;
    }
    EXPECT_EQ(tree(), original) << describe(tree());
  }
}

// Undo asks nothing of a record's source before its no-overwrite move; the
// racer puts a file at the source at the last moment it can, just after the
// move before it (for the first record in undo order: once the log is open).
TEST_F(RaceE2E, ASourcePlantedJustBeforeUndoMovesBackIsNeverReplaced) {
  fresh();
  ASSERT_EQ(tool({"-q", "-p", "txt", "-r", "md"}).status, 0);
  std::vector<std::string> planted;
  // Undo goes from the last record to the first: the source planted at a
  // stop is that of the record undone next, the one before in the file.
  auto plantBefore = [&](int i) {
    if (i < 0 || i % 2 == 0) {
      return;
    }
    const std::string rel = name(i) + ".txt";
    plant(*dir_ / rel, "planted " + rel);
    planted.push_back(rel);
  };
  bool log_opened = false;
  RunResult r = runStopping(
      dir_->path(), "openat,renameat2", {"-U", "-q"},
      [&](const std::string& call) {
        if (call.find(" openat(") != std::string::npos) {
          if (!log_opened && call.find("O_APPEND") != std::string::npos) {
            log_opened = true;
            plantBefore(kFiles - 1);
          }
          return;
        }
        const std::string file = fileOf(call);
        if (!log_opened || file.empty() ||
            call.find(" renameat2(") == std::string::npos ||
            call.find(".md\"") == std::string::npos) {
          return;
        }
        plantBefore(indexOf(file) - 1);
      });
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(planted.size(), static_cast<size_t>(kFiles / 2));
  expectPlantedKept(planted);
  Tree want;
  std::string log;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = name(i);
    if (i % 2 == 1) {
      EXPECT_NE(r.err.find("  [ERROR] " + n + ".md -> " + n +
                           ".txt: refusing to overwrite: " + n + ".txt\n"),
                std::string::npos)
          << r.err;
      want[n + ".md"] = "f:original " + n;
      want[n + ".txt"] = "f:planted " + n + ".txt";
      log += record(i);
    } else {
      want[n + ".txt"] = "f:original " + n;
    }
  }
  want[kLog] = "f:" + log;
  EXPECT_EQ(tree(), want) << describe(tree());
}

// Root renames below a shared sticky directory in which another user owns a
// subdirectory; while the run stands still after writing a record, that user
// replaces the subdirectory by a link to a directory only root may enter.
TEST_F(RaceE2E, ADirectorySwappedForALinkByAnotherUserStopsTheRun) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run as another user";
  }
  if (::access(kSetpriv, X_OK) != 0) {
    GTEST_SKIP() << kSetpriv << " is not installed";
  }
  struct Case {
    std::string name;
    std::string stop_after;  // a record's write, or a move
    int swap_at;             // the stop at which the swap comes, from 1
    std::string to;          // what "f" becomes
    int moved;               // moves made in sub before the run stops
  } cases[] = {
      {"before the first move", "write", 1, "g", 0},
      // The directory's descriptor from the first move is kept; its path is
      // asked again.
      {"between two moves", "write", 2, "g", 1},
      // The next move would make sub/new inside what sub is now.
      {"before a directory is made", "renameat2", 1, "new/g", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    const std::string shared = top / "shared";
    const std::string secret = top / "secret";
    makeDirs(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    makeDirs(secret);
    ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
    for (int i = 0; i < 3; ++i) {
      writeFile(secret + "/" + name(i) + ".txt", "secret");
      writeFile(shared + "/sub/" + name(i) + ".txt", "mine");
    }
    for (const std::string p :
         {"sub", "sub/f00.txt", "sub/f01.txt", "sub/f02.txt"}) {
      ASSERT_EQ(::chown((shared + "/" + p).c_str(), kNobody, kNobody), 0);
    }
    const Tree secret_before = snapshot(secret);
    int stops = 0;
    RunResult r = runStopping(
        shared, c.stop_after, {"-q", "-R", "-p", "^f", "-r", c.to},
        [&](const std::string& call) {
          if ((c.stop_after == "write" && !writesRecord(call)) ||
              ++stops != c.swap_at) {
            return;
          }
          testing::RunOptions as_shared;
          as_shared.cwd = shared;
          RunResult swap = testing::run(
              {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
               "/bin/sh", "-c", "mv sub sub.old && ln -s \"$0\" sub", secret},
              as_shared);
          EXPECT_EQ(swap.status, 0) << swap.err;
        });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "directory changed since planning: sub\n" +
                  (c.moved == 0 ? std::string()
                                : std::to_string(c.moved) +
                                      " path(s) renamed before the error; run "
                                      "tolvasp -u to undo them\n"));
    EXPECT_EQ(snapshot(secret), secret_before) << describe(snapshot(secret));
    Tree mine;
    std::string log;
    // A run that made a directory records it, in the tagged form.
    const bool made = c.to.find('/') != std::string::npos;
    if (made && c.moved > 0) {
      log = "# tolvasp history v3\nmkdir\t\"sub/new\"\n";
    }
    for (int i = 0; i < 3; ++i) {
      const std::string from = name(i) + ".txt";
      const std::string to = c.to + from.substr(1);
      mine["sub.old/" + (i < c.moved ? to : from)] = "f:mine";
      if (i < c.moved) {
        log += made ? "\"sub/" + from + "\"\t\"sub/" + to + "\"\n"
                    : "sub/" + from + kSep + "sub/" + to + "\n";
      }
    }
    if (made) {
      mine["sub.old/new"] = "d";
    }
    Tree got = snapshot(shared);
    EXPECT_EQ(got.count(kLog) ? got[kLog] : "f:", "f:" + log);
    got.erase(kLog);
    mine["sub"] = "l:" + secret;
    mine["sub.old"] = "d";
    EXPECT_EQ(got, mine) << describe(got);
  }
}

// A tree for the tests of one run at a time: twelve files in the directory,
// or, to move them on threads, 4 directories of 300 files each.
Tree manyFiles(bool threads) {
  Tree tree;
  if (!threads) {
    for (int i = 0; i < kFiles; ++i) {
      tree[name(i) + ".txt"] = "f:original " + name(i);
    }
    return tree;
  }
  for (int d = 0; d < 4; ++d) {
    tree["d" + std::to_string(d)] = "d";
    for (int f = 0; f < 300; ++f) {
      char rel[32];
      std::snprintf(rel, sizeof rel, "d%d/f%03d.txt", d, f);
      tree[rel] = std::string("f:") + rel;
    }
  }
  return tree;
}

// While a run or an undo is at work, held still by the tracer at one of its
// calls, a second run (with -x too) and a second undo refuse before they
// look at anything; the one at work then ends as if it had been alone. A
// run holds its lock from before planning, so an undo cannot move the tree
// that the run is planning from, and an undo holds its own until its last
// rewrite, so no run's log is ever replaced by the undo's.
TEST_F(RaceE2E, NoRunOrUndoStartsWhileAnotherIsAtWork) {
  const std::string refused =
      "another tolvasp run is using .tolvasp_detail.txt\n";
  struct Case {
    std::string name;
    bool undo;     // an undo at work, else a run
    bool threads;  // moves on threads
    std::string calls;
    // Whether the others try at this call, the nth of the traced calls.
    std::function<bool(const std::string& call, int nth)> at;
  } cases[] = {
      {"an undo between two moves back", true, false, "renameat2",
       [](const std::string&, int nth) { return nth == 3; }},
      {"an undo on threads", true, true, "renameat2",
       [](const std::string&, int nth) { return nth == 500; }},
      {"a run still planning", false, false, "getdents64",
       [](const std::string&, int nth) { return nth == 1; }},
      {"a run between two moves", false, false, "write",
       [](const std::string& call, int) {
         return recordsOf(call).size() == 1 && fileOf(call) == "f03";
       }},
      {"a run on threads", false, true, "write",
       [](const std::string& call, int) { return recordsOf(call).size() > 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_ = std::make_unique<TempDir>();
    const Tree original = manyFiles(c.threads);
    testing::build(dir_->path(), original);
    const std::vector<std::string> rename = {"-q",  "-R", "-p",
                                             "txt", "-r", "md"};
    // A log of an earlier run, which an undo would undo.
    writeFile(*dir_ / "x.old", "X");
    ASSERT_EQ(tool({"-q", "-p", "x.old", "-r", "x.new"}).status, 0);
    if (c.undo) {
      ASSERT_EQ(tool(rename).status, 0);
    }
    const Tree before = tree();
    bool tried = false;
    int nth = 0;
    auto tryOthers = [&](const std::string& call) {
      if (tried || !c.at(call, ++nth)) {
        return;
      }
      tried = true;
      // Threads of the tool may still be on their way to the stop, so the
      // tree is compared only where no other thread of it moves anything.
      const Tree now = c.threads ? Tree() : tree();
      for (const std::vector<std::string>& other :
           std::vector<std::vector<std::string>>{
               {"-q", "-R", "-p", "^", "-r", "z"},
               {"-q", "-x", "-R", "-p", "^", "-r", "z"},
               {"-u", "-q"},
               {"-U", "-q"}}) {
        SCOPED_TRACE(other[1]);
        RunResult o = tool(other);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, refused);
      }
      if (!c.threads) {
        EXPECT_EQ(tree(), now) << describe(tree());
      }
    };
    RunResult r = runStopping(
        dir_->path(), c.calls,
        c.undo ? std::vector<std::string>{"-u", "-q"} : rename, tryOthers);
    EXPECT_TRUE(tried);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The log of the earlier run was kept below that of the run undone,
    // and is the log again.
    Tree want = original;
    want["x.new"] = "f:X";
    want[kLog] = "f:x.old" + kSep + "x.new\n";
    if (!c.undo) {
      // The earlier run's log moved to .1.
      EXPECT_EQ(tree().size(), before.size() + 1) << describe(tree());
      ASSERT_EQ(tool({"-u", "-q"}).status, 0);
    }
    EXPECT_EQ(tree(), want) << describe(tree());
  }
}

// Ctrl-C during an undo stops it after the move back it is making, on one
// thread or on several: it says how many entries went back and that -u
// finishes the undo, which one more -u then does.
TEST_F(RaceE2E, AnUndoInterruptedSaysHowFarItGotAndUndoFinishesIt) {
  for (bool threads : {false, true}) {
    SCOPED_TRACE(threads ? "on threads" : "on one thread");
    dir_ = std::make_unique<TempDir>();
    const Tree original = manyFiles(threads);
    testing::build(dir_->path(), original);
    ASSERT_EQ(tool({"-q", "-R", "-p", "txt", "-r", "md"}).status, 0);
    const int stop_at = threads ? 500 : 4;
    int renames = 0;
    pid_t tool_pid = 0;
    RunResult r = runStopping(
        dir_->path(), "renameat2", {"-u"}, [&](const std::string& call) {
          // The rest of a call that another thread's line cut in two comes
          // without the thread's id; only whole lines are counted.
          if (call.empty() || call[0] < '0' || call[0] > '9') {
            return;
          }
          tool_pid = tool_pid != 0 ? tool_pid : std::atoi(call.c_str());
          if (++renames == stop_at) {
            ::kill(tool_pid, SIGINT);  // the whole process gets it
          }
        });
    EXPECT_EQ(r.status, 130) << r.err;
    ASSERT_GE(renames, stop_at);
    // The entries back under their names are the ones the undo counts.
    int back = 0;
    for (const auto& [path, what] : tree()) {
      back += path != kLog && path.ends_with(".txt") ? 1 : 0;
    }
    // Each thread finishes the move back it is making, so on threads more
    // may go back after the signal.
    EXPECT_GE(back, stop_at);
    EXPECT_LT(back, threads ? 1200 : kFiles);
    const std::string said = "interrupted: " + std::to_string(back) +
                             " path(s) renamed back; run tolvasp -u to "
                             "finish the undo\n";
    EXPECT_TRUE(r.err.ends_with(said)) << r.err;
    EXPECT_NE(
        r.err.find("\n" + std::to_string(back) + " path(s) renamed back in "),
        std::string::npos)
        << r.err;
    if (!threads) {
      EXPECT_EQ(back, stop_at);  // the move back after the signal is the last
    }
    r = tool({"-u", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(), original) << describe(tree());
  }
}

// Without a tracer, at the size where it was seen: runs started one after
// another while an undo of 40,000 records works, forced (one move back at a
// time) and plain (on threads), are refused until it ends; none of them
// gets a log replaced or removed by the undo, so one more undo of whatever
// ran after it brings every name back.
TEST(OneRunAtATimeE2E, RunsStartedDuringALargeUndoAreRefusedAndNoMoveIsLost) {
  TempDir dir;
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 5000; ++f) {
      char rel[32];
      std::snprintf(rel, sizeof rel, "d%d/f%04d.txt", d, f);
      writeFile(dir / rel, "");
    }
  }
  const Tree original = snapshot(dir.path());
  const std::string log = dir / kLog;
  for (const char* undo : {"-U", "-u"}) {
    SCOPED_TRACE(undo);
    RunResult r =
        testing::runToolIn(dir.path(), {"-q", "-R", "-p", "txt$", "-r", "md"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    const off_t full = st.st_size;
    std::atomic<bool> done = false;
    RunResult undone;
    std::thread undoing([&] {
      undone = testing::runToolIn(dir.path(), {undo, "-q"});
      done = true;
    });
    // The undo is at work once it has cut its log.
    while (!done && ::stat(log.c_str(), &st) == 0 && st.st_size == full) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    int refused = 0;
    int ran = 0;
    while (!done) {
      r = testing::runToolIn(dir.path(),
                             {"-q", "-R", "-p", "txt$", "-r", "doc"});
      if (r.status == 1) {
        EXPECT_EQ(r.err, "another tolvasp run is using .tolvasp_detail.txt\n");
        ++refused;
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
        ++ran;
      }
    }
    undoing.join();
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_GT(refused, 0) << "no run started while the undo worked";
    if (ran > 0 && testing::exists(log)) {
      r = testing::runToolIn(dir.path(), {"-u", "-q"});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    const Tree now = snapshot(dir.path());
    EXPECT_TRUE(now == original)
        << refused << " refused, " << ran << " ran; "
        << std::count_if(
               now.begin(), now.end(),
               [](const auto& e) { return e.first.ends_with(".doc"); })
        << " names left renamed";
  }
}

// Identity, not the absence of links, is checked: paths written through a
// link, or a chain of them, reach the directories planning found.
TEST(DirectoryIdentityE2E, LinksInTheWrittenPathsKeepWorking) {
  TempDir dir;
  writeFile(dir / "real/a.txt", "A");
  writeFile(dir / "real/deep/b.txt", "B");
  testing::makeSymlink("real", dir / "link2");
  testing::makeSymlink("link2", dir / "link1");
  const Tree before = snapshot(dir.path());
  testing::RunOptions in_dir;
  in_dir.cwd = dir.path();
  for (const std::string& root :
       std::vector<std::string>{"link1", "link2", dir / "link1/deep"}) {
    SCOPED_TRACE(root);
    RunResult r =
        testing::runTool({"-q", "-R", "-p", "txt", "-r", "md", root}, in_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    const Tree got = snapshot(dir / "real");
    EXPECT_TRUE(got.contains("deep/b.md")) << describe(got);
    r = testing::runTool({"-q", "-u"}, in_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
  }
}

}  // namespace
}  // namespace tolvasp
