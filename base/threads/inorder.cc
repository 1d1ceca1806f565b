#include "base/threads/inorder.h"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/threads/annotations.h"
#include "base/threads/mutex.h"

namespace tolvasp {
namespace {

// The chunks of a plan: where each begins and ends, and its slot.
struct Chunks {
  explicit Chunks(const ChunkPlan& plan)
      : items(plan.items),
        size(std::max<size_t>(plan.chunk, 1)),
        count((plan.items + size - 1) / size),
        window(std::max<size_t>(plan.window, 1)) {}

  size_t first(size_t c) const { return c * size; }
  size_t last(size_t c) const { return std::min(items, c * size + size); }
  size_t slot(size_t c) const { return c % window; }

  const size_t items;
  const size_t size;
  const size_t count;
  const size_t window;
};

// What the threads of one run share: the next chunk to start, the chunks
// take has had, and which chunk's work in each slot has returned.
class Progress {
 public:
  explicit Progress(const Chunks& chunks)
      : chunks_(chunks), done_(chunks.window, SIZE_MAX) {}

  // The chunk a thread does next, once its slot is free; false when the
  // run stops or every chunk has been started.
  bool start(size_t* c) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (
        !(stop_ || next_ == chunks_.count || next_ < taken_ + chunks_.window)) {
      startable_.wait();
    }
    if (stop_ || next_ == chunks_.count) {
      return false;
    }
    *c = next_++;
    return true;
  }

  void finish(size_t c) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    done_[chunks_.slot(c)] = c;
    finished_.signal();
  }

  void awaitDone(size_t c) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (done_[chunks_.slot(c)] != c) {
      finished_.wait();
    }
  }

  // take has had one more chunk: its slot is free.
  void taken() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      ++taken_;
    }
    startable_.signal();
  }

  void stop() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      stop_ = true;
    }
    startable_.signalAll();
  }

 private:
  const Chunks& chunks_;
  Mutex mu_;
  CondVar startable_{&mu_};  // a slot is free, or the run stops
  CondVar finished_{&mu_};   // a chunk's work has returned
  size_t next_ GUARDED_BY(mu_) = 0;
  size_t taken_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<size_t> done_ GUARDED_BY(mu_);
};

}  // namespace

bool runChunksInOrder(
    const ChunkPlan& plan,
    const std::function<void(size_t thread, size_t slot, size_t first,
                             size_t last)>& work,
    const std::function<bool(size_t slot, size_t first, size_t last)>& take) {
  const Chunks chunks(plan);
  const size_t threads = std::min(plan.threads, chunks.count);
  if (threads == 0) {
    for (size_t c = 0; c < chunks.count; ++c) {
      work(0, chunks.slot(c), chunks.first(c), chunks.last(c));
      if (!take(chunks.slot(c), chunks.first(c), chunks.last(c))) {
        return false;
      }
    }
    return true;
  }

  Progress progress(chunks);
  const auto each = [&](size_t thread) {
    for (size_t c; progress.start(&c);) {
      work(thread, chunks.slot(c), chunks.first(c), chunks.last(c));
      progress.finish(c);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 1; t <= threads; ++t) {
    pool.emplace_back(each, t);
  }
  bool all = true;
  for (size_t c = 0; c < chunks.count; ++c) {
    progress.awaitDone(c);
    if (!take(chunks.slot(c), chunks.first(c), chunks.last(c))) {
      all = false;
      break;
    }
    progress.taken();
  }
  progress.stop();
  for (std::thread& t : pool) {
    t.join();
  }
  return all;
}

}  // namespace tolvasp
