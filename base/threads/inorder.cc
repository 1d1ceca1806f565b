#include "base/threads/inorder.h"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/threads/mutex.h"

namespace tolvasp {

bool runChunksInOrder(
    const ChunkPlan& plan,
    const std::function<void(size_t thread, size_t slot, size_t first,
                             size_t last)>& work,
    const std::function<bool(size_t slot, size_t first, size_t last)>& take) {
  const size_t chunk = std::max<size_t>(plan.chunk, 1);
  const size_t chunks = (plan.items + chunk - 1) / chunk;
  const size_t window = std::max<size_t>(plan.window, 1);
  const auto first = [&](size_t c) { return c * chunk; };
  const auto last = [&](size_t c) {
    return std::min(plan.items, c * chunk + chunk);
  };
  const size_t threads = std::min(plan.threads, chunks);
  if (threads == 0) {
    for (size_t c = 0; c < chunks; ++c) {
      work(0, c % window, first(c), last(c));
      if (!take(c % window, first(c), last(c))) {
        return false;
      }
    }
    return true;
  }

  Mutex mu;
  CondVar startable(&mu);  // a slot is free, or the run stops
  CondVar finished(&mu);   // a chunk's work has returned
  size_t next = 0;         // the chunk to start next
  size_t taken = 0;        // the chunks take has had
  bool stop = false;
  // The chunk whose work in the slot has returned.
  std::vector<size_t> done(window, SIZE_MAX);

  const auto worker = [&](size_t thread) {
    mu.lock();
    for (;;) {
      while (!(stop || next == chunks || next < taken + window)) {
        startable.wait();
      }
      if (stop || next == chunks) {
        mu.unlock();
        return;
      }
      const size_t c = next++;
      mu.unlock();
      work(thread, c % window, first(c), last(c));
      mu.lock();
      done[c % window] = c;
      finished.signal();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 1; t <= threads; ++t) {
    pool.emplace_back(worker, t);
  }
  bool all = true;
  for (size_t c = 0; c < chunks; ++c) {
    {
      MutexLock lock(&mu);
      while (done[c % window] != c) {
        finished.wait();
      }
    }
    if (!take(c % window, first(c), last(c))) {
      all = false;
      break;
    }
    {
      MutexLock lock(&mu);
      ++taken;
    }
    startable.signal();
  }
  {
    MutexLock lock(&mu);
    stop = true;
  }
  startable.signalAll();
  for (std::thread& t : pool) {
    t.join();
  }
  return all;
}

}  // namespace tolvasp
