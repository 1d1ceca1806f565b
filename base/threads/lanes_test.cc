/*
 * Checks that each group runs exactly once on a lane number within bounds, and that the thread
 * budget and laneCount agree.
 */
#include "base/threads/lanes.h"

#include <atomic>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/threads/mutex.h"

namespace tolvasp {
namespace {

TEST(RunOnLanes, RunsEveryGroupOnceEachOnALaneOfItsOwn) {
  struct Case {
    size_t threads;
    size_t groups;
    // The smaller of threads and groups, but at least 1: 8 threads for 3 groups give 3, and 0
    // threads give 1.
    size_t most_lanes;
  } cases[] = {{4, 100, 4}, {8, 3, 3}, {0, 5, 1}, {1, 7, 1}, {4, 0, 1}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(c.groups);
    Mutex mu;
    std::set<size_t> lanes;
    runOnLanes(c.threads, c.groups, [&](size_t lane, size_t group) {
      ++runs[group];
      MutexLock hold(&mu);
      lanes.insert(lane);
    });
    for (size_t g = 0; g < c.groups; ++g) {
      EXPECT_EQ(runs[g].load(), 1) << c.threads << " threads, group " << g;
    }
    // Only an upper bound can be checked, as one quick lane may take every group before the others
    // start.
    EXPECT_LE(lanes.size(), c.most_lanes) << c.threads << " threads";
    for (size_t lane : lanes) {
      EXPECT_LT(lane, c.most_lanes) << c.threads << " threads";
    }
  }
}

TEST(ThreadBudget, IsWhatLaneCountGivesUnlessAskedAndStaysWithinBounds) {
  const size_t budget = threadBudget();
  EXPECT_GE(budget, 1u);
  EXPECT_LE(budget, 8u);
  EXPECT_EQ(laneCount(0), budget);
  EXPECT_EQ(laneCount(-1), budget);
  EXPECT_EQ(laneCount(3), 3u);
}

}  // namespace
}  // namespace tolvasp
