#include "base/threads/inorder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

// Every item's result reaches take once, in order, from slots that no later
// chunk overwrote before take had them; the work ran on the threads asked.
TEST(RunChunksInOrder, TakesEveryResultOnceAndInOrder) {
  struct Case {
    size_t items, chunk, window, threads;
  };
  const Case kCases[] = {
      {0, 4, 2, 3},     // nothing to do
      {10, 4, 2, 0},    // on the calling thread, the last chunk short
      {1000, 7, 3, 1},  //
      {1000, 7, 3, 3},  //
      {5, 100, 8, 3},   // one chunk for three threads
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.items << " items, " << c.threads << " threads");
    std::vector<std::vector<size_t>> slots(c.window,
                                           std::vector<size_t>(c.chunk));
    std::mutex mu;
    std::set<size_t> threads_seen;
    std::vector<size_t> got;
    const bool all = runChunksInOrder(
        {.items = c.items,
         .chunk = c.chunk,
         .window = c.window,
         .threads = c.threads},
        [&](size_t thread, size_t slot, size_t first, size_t last) {
          {
            std::lock_guard lock(mu);
            threads_seen.insert(thread);
          }
          for (size_t i = first; i < last; ++i) {
            slots[slot][i - first] = i * 3;
          }
        },
        [&](size_t slot, size_t first, size_t last) {
          // Later chunks get ahead of this one meanwhile.
          std::this_thread::sleep_for(std::chrono::microseconds(20));
          for (size_t i = first; i < last; ++i) {
            got.push_back(slots[slot][i - first] / 3);
          }
          return true;
        });
    EXPECT_TRUE(all);
    std::vector<size_t> want(c.items);
    for (size_t i = 0; i < c.items; ++i) {
      want[i] = i;
    }
    EXPECT_EQ(got, want);
    for (size_t t : threads_seen) {
      EXPECT_LE(t, c.threads);
      EXPECT_EQ(t == 0, c.threads == 0);
    }
  }
}

// The threads never hold more chunks than the window ahead of take.
TEST(RunChunksInOrder, WorkStaysWithinTheWindowAheadOfTake) {
  std::atomic<size_t> ahead{0};
  std::atomic<size_t> most{0};
  runChunksInOrder(
      {.items = 400, .chunk = 2, .window = 3, .threads = 4},
      [&](size_t, size_t, size_t, size_t) {
        const size_t now = ++ahead;
        size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
      },
      [&](size_t, size_t, size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        --ahead;
        return true;
      });
  EXPECT_LE(most.load(), 3u);
  EXPECT_GE(most.load(), 2u);  // the threads did get ahead
}

// A take that refuses ends the run: it sees nothing after that chunk, and
// the threads start at most the window's chunks beyond it.
TEST(RunChunksInOrder, ATakeThatRefusesStopsTheRun) {
  for (size_t threads : {0, 1, 3}) {
    SCOPED_TRACE(threads);
    std::atomic<size_t> worked{0};
    size_t last_taken = 0;
    const bool all = runChunksInOrder(
        {.items = 100, .chunk = 1, .window = 4, .threads = threads},
        [&](size_t, size_t, size_t, size_t) { ++worked; },
        [&](size_t, size_t first, size_t) {
          last_taken = first;
          return first < 10;
        });
    EXPECT_FALSE(all);
    EXPECT_EQ(last_taken, 10u);
    EXPECT_GE(worked.load(), 11u);
    EXPECT_LE(worked.load(), threads == 0 ? 11u : 11u + 4u);
  }
}

}  // namespace
}  // namespace tolvasp
