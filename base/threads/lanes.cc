/*
 * Sizes thread pools from the processors available and shares numbered groups of work among
 * threads through one atomic counter, so a lane that finishes early simply claims the next group.
 */
#include "base/threads/lanes.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tolvasp {

size_t threadBudget() {
  static const size_t budget = [] {
    constexpr long kMostThreads = 8;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (::sched_getaffinity(0, sizeof(cpus), &cpus) == 0) {
      online = std::min<long>(online, CPU_COUNT(&cpus));
    }
    // The lower bound also covers sysconf failing with -1.
    return static_cast<size_t>(std::clamp<long>(online, 1, kMostThreads));
  }();
  return budget;
}

size_t laneCount(int asked) {
  return asked > 0 ? static_cast<size_t>(asked) : threadBudget();
}

void runOnLanes(size_t threads, size_t groups,
                const std::function<void(size_t lane, size_t group)>& work) {
  // With no groups one lane still remains, and it finds nothing to claim.
  threads = std::max<size_t>(1, std::min(threads, groups));
  std::atomic<size_t> next{0};
  auto lane = [&](size_t number) {
    for (size_t g = next++; g < groups; g = next++) {
      work(number, g);
    }
  };
  std::vector<std::thread> others;
  others.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    others.emplace_back(lane, t);
  }
  // The calling thread is lane 0, so one thread fewer is started.
  lane(0);
  // The lanes refer to next and work in this frame, so they must end before it does.
  for (std::thread& t : others) {
    t.join();
  }
}

}  // namespace tolvasp
