/*
 * Tests the mutex and condition variable through a small counter whose adders wake waiters under
 * one lock, first with eight adding threads and then with a deadline on a single thread.
 */
#include "base/threads/mutex.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

// A value guarded as the program's fields are.
class Counter {
 public:
  void add() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    ++value_;
    // Wakes all waiters, since each may be waiting for a different n.
    changed_.signalAll();
  }
  // Waits until the value reaches at least n.
  void awaitAtLeast(int n) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (value_ < n) {
      changed_.wait();
    }
  }
  // Waits for n until deadline; whether it came.
  bool awaitAtLeastUntil(int n, std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (value_ < n) {
      // The value is checked again after a timeout, so an add that lands just as the deadline
      // passes still counts as success.
      if (!changed_.waitUntilTime(deadline) && value_ < n) {
        return false;
      }
    }
    return true;
  }
  int value() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return value_;
  }

 private:
  Mutex mu_;
  CondVar changed_{&mu_};
  int value_ GUARDED_BY(mu_) = 0;
};

TEST(Mutex, GuardsAValueThatManyThreadsChangeAndWaitFor) {
  Counter counter;
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter.add();
      }
    });
  }
  // Waits before joining, so it overlaps the adds; a lost increment would leave the value below
  // 8000 and hang here.
  counter.awaitAtLeast(kThreads * kEach);
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(counter.value(), kThreads * kEach);
}

TEST(CondVar, AWaitWithADeadlineEndsWhenItPasses) {
  Counter counter;
  EXPECT_FALSE(counter.awaitAtLeastUntil(
      1, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  counter.add();
  // The value is already 1, so this returns without waiting.
  EXPECT_TRUE(counter.awaitAtLeastUntil(
      1, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tolvasp
