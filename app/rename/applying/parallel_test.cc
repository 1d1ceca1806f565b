#include "app/rename/applying/parallel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/threads/mutex.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

// A directory identity for the tests: only the inode differs.
DirectoryId dir(ino_t ino) {
  DirectoryId id;
  id.state = DirectoryId::State::kFound;
  id.dev = 1;
  id.ino = ino;
  return id;
}

// A move of a file in the directory numbered ino.
operation file(const std::string& source, const std::string& target,
               ino_t ino) {
  operation op{source, target};
  op.source_dir = op.target_dir = dir(ino);
  op.source_is_file = true;
  return op;
}

// The same for an entry that may be a directory.
operation entry(const std::string& source, const std::string& target,
                ino_t ino) {
  operation op = file(source, target, ino);
  op.source_is_file = false;
  return op;
}

// A move of a file from the directory numbered from into the directory
// into, or into a new directory (into 0) that its target's path names.
operation leaving(const std::string& source, const std::string& target,
                  ino_t from, ino_t into) {
  operation op = file(source, target, from);
  op.target_dir = into == 0 ? DirectoryId::missing() : dir(into);
  return op;
}

// "0,2|1 ; !3 ; >4|5": phases apart by " ; ", groups by "|", a barrier
// marked "!", a spread phase ">".
std::string show(const std::vector<MovePhase>& phases) {
  std::string out;
  for (const MovePhase& phase : phases) {
    out += out.empty() ? "" : " ; ";
    out += phase.barrier ? "!" : "";
    out += phase.spread ? ">" : "";
    size_t moves = 0;
    for (size_t g = 0; g < phase.groups.size(); ++g) {
      out += g == 0 ? "" : "|";
      for (size_t i = 0; i < phase.groups[g].size(); ++i) {
        out += (i == 0 ? "" : ",") + std::to_string(phase.groups[g][i]);
      }
      moves += phase.groups[g].size();
    }
    EXPECT_EQ(moves, phase.moves) << out;
  }
  return out;
}

TEST(SplitIntoPhases, CutsWhereAMoveCouldOvertakeAnother) {
  operation between = file("d1/x", "d2/x", 1);
  between.target_dir = dir(2);
  operation unknown{"d3/a", "d3/b"};
  operation temporary = file("c/a", "c/.tolvasp-tmp-1", 3);
  temporary.to_temporary = true;
  operation leaving_step = leaving("s/c", "n/.tolvasp-tmp-1", 1, 0);
  leaving_step.to_temporary = true;
  struct Case {
    const char* what;
    std::vector<operation> ops;
    const char* phases;
  } cases[] = {
      {"moves of two directories share a phase, each directory one group",
       {file("d1/a", "d1/b", 1), file("d2/a", "d2/b", 2),
        file("d1/c", "d1/d", 1)},
       "0,2|1"},
      {"a file leaving its directory goes in a phase of such moves",
       {file("d1/a", "d1/b", 1), between, file("d2/c", "d2/d", 2)},
       "0 ; >1 ; 2"},
      {"files leaving one directory are grouped by where they land",
       {leaving("s/a1 - x", "a1/x", 1, 0), leaving("s/a2 - y", "a2/y", 1, 0),
        leaving("s/a1 - z", "a1/z", 1, 0), leaving("s/k", "old/k", 1, 7),
        leaving("s/a2 - w", "a2/w", 1, 0), leaving("s/j", "o2/j", 1, 7)},
       ">0,2|1,4|3,5"},
      {"files leaving another directory start another phase",
       {leaving("s/a", "n/a", 1, 0), leaving("t/b", "n/b", 2, 0),
        leaving("s/c", "n/c", 1, 0)},
       ">0 ; >1 ; >2"},
      {"a directory or a step onto a temporary name leaving runs alone",
       {leaving("s/a", "n/a", 1, 0), entry("s/d", "n/d", 1), leaving_step},
       ">0 ; !1 ; !2"},
      {"a directory of unknown identity runs alone",
       {file("d1/a", "d1/b", 1), unknown, file("d1/c", "d1/d", 1)},
       "0 ; !1 ; 2"},
      {"a directory is renamed alone, after the moves inside it",
       {file("d1/a", "d1/b", 1), file("d2/c", "d2/e", 2), entry("d1", "d1x", 9),
        file("d2/f", "d2/g", 2)},
       "0|1 ; !2 ; 3"},
      {"an ancestor of a directory with moves is renamed after them",
       {file("p/q/r/a", "p/q/r/b", 1), entry("p/q", "p/z", 2)},
       "0 ; !1"},
      {"a directory renamed onto one with moves waits for them",
       {file("p/a/f", "p/a/g", 1), entry("p/b", "p/a", 2)},
       "0 ; !1"},
      {"no move runs below a directory renamed in the phase",
       {entry("top/a", "top/b", 1), file("top/b/f", "top/b/g", 2),
        file("top/a2/f", "top/a2/g", 3)},
       "!0 ; 1|2"},
      {"a directory that a link elsewhere may reach is renamed alone",
       {file("L/f", "L/g", 1), entry("p/z", "p/y", 2),
        file("p/c/f", "p/c/g", 3)},
       "0 ; !1 ; 2"},
      {"two paths naming one directory make one group",
       {file("d/a", "d/b", 5), file("L/c", "L/d", 6),
        file("link/e", "link/f", 5)},
       "0,2|1"},
      {"absolute and relative paths are not compared",
       {file("/abs/a", "/abs/b", 1), file("rel/a", "rel/b", 2)},
       "0 ; 1"},
      {"a cycle through a temporary name stays in order in its directory",
       {temporary, file("c/b", "c/a", 3), file("c/.tolvasp-tmp-1", "c/b", 3),
        file("d/x", "d/y", 4)},
       "0,1,2|3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(splitIntoPhases(c.ops, 0)), c.phases) << c.what;
  }
}

TEST(SplitIntoPhases, StartsAtTheFirstMoveAsked) {
  const std::vector<operation> ops = {
      file("a/x", "a/y", 1), file("b/x", "b/y", 2), file("a/z", "a/w", 1)};
  EXPECT_EQ(show(splitIntoPhases(ops, 1)), "1|2");
  EXPECT_EQ(show(splitIntoPhases(ops, 3)), "");
}

TEST(StaysInItsDirectory, NeedsOneKnownDirectoryAtBothEnds) {
  operation missing = file("a/x", "a/y", 1);
  missing.target_dir = DirectoryId::missing();
  missing.source_dir = DirectoryId::missing();
  EXPECT_TRUE(staysInItsDirectory(file("a/x", "a/y", 1)));
  EXPECT_FALSE(staysInItsDirectory(missing));
  EXPECT_FALSE(staysInItsDirectory(operation{"a/x", "a/y"}));
}

// Of the failures of a phase, the one first in the order is reported; in an
// undo a stop gives way to any failure of a record.
TEST(FirstFailure, ReportsTheFailureASerialRunWouldMeet) {
  const Status a = Status::fromErrno("a", EIO);
  const Status b = Status::fromErrno("b", EACCES);
  const Status stop = interruptedStatus();
  struct Case {
    bool stop_yields;
    std::vector<std::pair<size_t, Status>> fails;
    std::string want;
  } const cases[] = {
      {false, {{5, a}, {3, b}}, "b: Permission denied"},
      {false, {{3, b}, {5, a}}, "b: Permission denied"},
      {false, {{2, stop}, {3, a}}, "interrupted"},
      {false, {{3, a}, {2, stop}}, "interrupted"},
      {true, {{2, stop}, {3, a}}, "a: Input/output error"},
      {true, {{3, a}, {2, stop}}, "a: Input/output error"},
      {true, {{5, a}, {3, b}}, "b: Permission denied"},
      {true, {{4, stop}, {1, stop}, {6, a}}, "a: Input/output error"},
  };
  for (const Case& c : cases) {
    FirstFailure failure(c.stop_yields);
    EXPECT_FALSE(failure.failed());
    for (const auto& [at, s] : c.fails) {
      failure.fail(at, s);
    }
    EXPECT_TRUE(failure.failed());
    EXPECT_TRUE(failure.stopBefore(0));
    EXPECT_EQ(failure.take().message(), c.want);
    // Ready for the next phase.
    EXPECT_FALSE(failure.failed());
    EXPECT_TRUE(failure.take().ok());
  }
}

TEST(FirstFailure, AStopAskedForFailsTheNextMoveAsInterrupted) {
  FirstFailure failure(false);
  EXPECT_FALSE(failure.stopBefore(7));
  setStopRequested(true);
  EXPECT_TRUE(failure.stopBefore(7));
  setStopRequested(false);
  const Status s = failure.take();
  EXPECT_TRUE(isInterruption(s));
  EXPECT_EQ(s.sys_errno(), EINTR);
}

// A run's batch ends before a move onto a name a move of the batch vacates
// (in any case), or after most moves; an undo's before a move touching any
// name of its batch, its limit doubling after each cut.
TEST(BatchCuts, RunAndUndoRulesCutWhereAKillWouldLeaveARecordWrong) {
  const std::vector<operation> ops = {
      file("d/a", "d/x", 1), file("d/b", "d/y", 1), file("d/c", "d/A", 1),
      file("d/e", "d/f", 1), file("d/g", "d/h", 1)};
  const std::vector<size_t> group = {0, 1, 2, 3, 4};
  EXPECT_EQ(runBatchEnd(ops, group, 0, 128), 2u);  // d/A: vacated by d/a
  EXPECT_EQ(runBatchEnd(ops, group, 2, 128), 5u);
  EXPECT_EQ(runBatchEnd(ops, group, 2, 2), 4u);

  CutBatch batch(/*first_limit=*/2, /*most=*/3);
  EXPECT_FALSE(batch.mustCutBefore("d/x", "d/a"));  // nothing to cut yet
  batch.add("d/x", "d/a");
  EXPECT_TRUE(batch.mustCutBefore("d/q", "d/X"));  // touches x
  EXPECT_TRUE(batch.mustCutBefore("d/A", "d/q"));  // touches a
  EXPECT_FALSE(batch.mustCutBefore("d/q", "d/r"));
  EXPECT_FALSE(batch.mustCutBefore("d/q", "d/x", /*where=*/2));
  batch.add("d/q", "d/r");
  EXPECT_TRUE(batch.mustCutBefore("d/s", "d/t"));  // the limit of 2
  batch.clear();
  EXPECT_TRUE(batch.empty());
  for (const char* name : {"d/1", "d/2", "d/3"}) {
    batch.add(name, name);
  }
  EXPECT_TRUE(batch.mustCutBefore("d/s", "d/t"));  // doubled, but at most 3
}

TEST(DirectoryGroups, NumbersDirectoriesByIdentityInTheOrderTheyCome) {
  DirectoryGroups groups;
  bool fresh = false;
  EXPECT_EQ(groups.groupOf(1, 9, &fresh), 0u);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(groups.groupOf(2, 9, &fresh), 1u);  // another device
  EXPECT_TRUE(fresh);
  EXPECT_EQ(groups.groupOf(1, 9, &fresh), 0u);
  EXPECT_FALSE(fresh);
}

// A path is looked up once, as it reaches a directory now: two paths that
// reach one directory find its identity, a path that reaches none finds
// nothing.
TEST(PathDirectories, FindsTheDirectoryAPathReachesNow) {
  testing::TempDir tmp;
  testing::makeDirs(tmp / "a");
  testing::makeDirs(tmp / "b");
  testing::makeSymlink("a", tmp / "link");
  testing::writeFile(tmp / "file");

  PathDirectories dirs;
  const PathDirectories::Found* a = dirs.find(tmp / "a/");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->dir, tmp / "a/");
  EXPECT_EQ(dirs.find(tmp / "a/"), a);
  const PathDirectories::Found* b = dirs.find(tmp / "b/");
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b->ino, a->ino);
  const PathDirectories::Found* link = dirs.find(tmp / "link/");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->ino, a->ino);
  EXPECT_EQ(link->dev, a->dev);
  EXPECT_EQ(dirs.find(tmp / "file/"), nullptr);
  EXPECT_EQ(dirs.find(tmp / "none/"), nullptr);
  // Asked again, an answer stays the first one.
  ASSERT_EQ(::rename((tmp / "b").c_str(), (tmp / "old-b").c_str()), 0);
  EXPECT_EQ(dirs.find(tmp / "b/"), b);
}

// The places of a path phase's moves in the order handed, by group, as the
// caller's items.
std::string showItems(const PathPhase& phase) {
  std::string out;
  for (const std::vector<size_t>& group : phase.moves().groups) {
    out += out.empty() ? "" : "|";
    for (size_t i = 0; i < group.size(); ++i) {
      out += (i == 0 ? "" : ",") + std::to_string(phase.item(group[i]));
    }
  }
  return out;
}

// Names are compared within a directory's group only; the phase ends at a
// name its group touched, at a path that reaches no directory and at its
// size, and what ended it is not added. Two paths that reach one directory
// share its group, and a directory replaced after planning is not opened as
// the one planned.
TEST(PathPhase, EndsWhereAKillCouldLeaveAMoveNeitherMadeNorNot) {
  testing::TempDir tmp;
  testing::makeDirs(tmp / "a");
  testing::makeDirs(tmp / "b");
  testing::makeSymlink("a", tmp / "link");
  const std::string a = tmp / "a/", b = tmp / "b/", link = tmp / "link/";

  PathPhase phase(/*most=*/5);
  EXPECT_TRUE(phase.add(a, a + "x", a + "y", 7));
  EXPECT_TRUE(phase.add(b, b + "y", b + "x", 6));   // other directory
  EXPECT_FALSE(phase.add(a, a + "Y", a + "z", 5));  // "y" in lower case
  EXPECT_FALSE(phase.add(link, link + "Y", link + "z", 5));  // a, by a link
  EXPECT_FALSE(phase.add(tmp / "none/", tmp / "none/p", tmp / "none/q", 5));
  EXPECT_TRUE(phase.add(a, a + "p", a + "q", 5));
  EXPECT_TRUE(phase.add(b, b + "p", b + "q", 4));
  EXPECT_TRUE(phase.add(link, link + "r", link + "s", 3));
  EXPECT_FALSE(phase.add(b, b + "r", b + "s", 2));  // five moves at most
  EXPECT_EQ(show({phase.moves()}), "0,2,4|1,3");    // places, as handed
  EXPECT_EQ(showItems(phase), "7,5,3|6,4");

  int fd = -1;
  EXPECT_TRUE(phase.open(0, &fd));
  EXPECT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::rename((tmp / "b").c_str(), (tmp / "old-b").c_str()), 0);
  testing::makeDirs(tmp / "b");
  EXPECT_FALSE(phase.open(1, &fd));
  if (fd >= 0) {
    ::close(fd);
  }
}

// Where a planned phase ends and whether it goes on threads: one
// directory's moves, a phase too small or of one group, and a move that may
// not join go alone; moves of several directories, enough of them, go on
// threads until one that may not join.
TEST(PlanPathPhase, SendsOnlyPhasesOfSeveralDirectoriesToThreads) {
  testing::TempDir tmp;
  testing::makeDirs(tmp / "a");
  testing::makeDirs(tmp / "b");
  const std::string a = tmp / "a/", b = tmp / "b/";
  // "a3": the move from a/f3 to a/g3; "-": one that may not join.
  auto planOf = [&](const std::vector<std::string>& order, size_t first,
                    size_t least) {
    std::vector<std::string> paths;
    paths.reserve(order.size() * 3);
    for (const std::string& m : order) {
      const std::string& d = m[0] == 'a' ? a : b;
      paths.push_back(d);
      paths.push_back(d + "f" + m.substr(1));
      paths.push_back(d + "g" + m.substr(1));
    }
    auto move_at = [&](size_t place, std::string_view* dir,
                       std::string_view* from, std::string_view* to) {
      if (order[place] == "-") {
        return false;
      }
      *dir = paths[3 * place];
      *from = paths[3 * place + 1];
      *to = paths[3 * place + 2];
      return true;
    };
    const PlannedPathPhase planned =
        planPathPhase(move_at, order.size(), first, least, /*most=*/4);
    return std::to_string(planned.end) + (planned.on_threads ? " threads" : "");
  };
  EXPECT_EQ(planOf({"a1", "a2", "a3"}, 0, 2), "3");  // one directory, whole
  // As many or more than a phase holds, up to the next directory.
  EXPECT_EQ(planOf({"a1", "a2", "a3", "a4", "a5", "b6"}, 0, 2), "5");
  EXPECT_EQ(planOf({"a1", "a2", "b3", "-", "a5"}, 0, 2), "3 threads");
  EXPECT_EQ(planOf({"a1", "a2", "b3", "-", "a5"}, 0, 4), "3");  // too few
  EXPECT_EQ(planOf({"a1", "a2", "b3", "b4", "a5", "b6"}, 1, 2), "5 threads");
  EXPECT_EQ(planOf({"a1", "-", "b3"}, 1, 1), "2");  // may not join: alone
  // The second a1 touches names its directory's group touched.
  EXPECT_EQ(planOf({"a1", "b2", "a1", "b3"}, 0, 1), "2 threads");
  EXPECT_EQ(planOf({"a1", "b2", "a3", "b4", "a5"}, 0, 1), "4 threads");
}

// A phase is tried only when every directory opens as planned and every
// move fits, and nothing is moved otherwise; of the moves that fail, the
// one first in the order handed is reported, and each group's moves keep
// their order.
TEST(RunPathPhase, ReportsTheFailureFirstInTheOrderHanded) {
  testing::TempDir tmp;
  std::vector<std::string> dirs;
  for (const char* name : {"a/", "b/", "c/"}) {
    testing::makeDirs(tmp / name);
    dirs.push_back(tmp / name);
  }
  // Items 0..8, handed last first, three to a directory.
  auto build = [&](PathPhase* phase) {
    for (size_t k = 9; k-- > 0;) {
      const std::string& d = dirs[k % 3];
      ASSERT_TRUE(phase->add(d, d + "f" + std::to_string(k),
                             d + "g" + std::to_string(k), k));
    }
  };
  for (size_t threads : {1, 3}) {
    PathPhase phase(/*most=*/64);
    build(&phase);
    ASSERT_EQ(phase.moves().groups.size(), 3u);
    Mutex mu;
    std::vector<size_t> stepped;
    auto step = [&](int dir, dev_t, size_t item) {
      EXPECT_GE(dir, 0);
      MutexLock hold(&mu);
      stepped.push_back(item);
      return item == 2 || item == 5
                 ? Status::fromErrno(std::to_string(item), EIO)
                 : Status();
    };
    Status failure;
    EXPECT_EQ(runPathPhase(
                  phase, threads, [](int, size_t item) { return item != 4; },
                  step, &failure),
              PhaseRun::kNotTried);
    EXPECT_TRUE(stepped.empty());
    EXPECT_EQ(
        runPathPhase(
            phase, threads, [](int, size_t) { return true; }, step, &failure),
        PhaseRun::kFailed);
    // 5 comes before 2 in its directory's moves, and ends them.
    EXPECT_EQ(failure.message(), "5: Input/output error") << threads;
    std::vector<size_t> of_b;  // the directory of 1, 4 and 7
    for (size_t item : stepped) {
      if (item % 3 == 1) {
        of_b.push_back(item);
      }
    }
    EXPECT_TRUE(std::is_sorted(of_b.rbegin(), of_b.rend())) << threads;
    EXPECT_EQ(std::count(stepped.begin(), stepped.end(), 2), 0);
    if (threads == 1) {
      // The groups one after another, the first failure ending the rest.
      EXPECT_EQ(stepped, (std::vector<size_t>{8, 5}));
    }
  }
}

}  // namespace
}  // namespace tolvasp
