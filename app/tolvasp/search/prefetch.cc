#include "app/tolvasp/search/prefetch.h"

#include <utility>

namespace tolvasp {

Prefetcher::Prefetcher(Reader read, Below below, size_t window)
    : read_(std::move(read)),
      below_(std::move(below)),
      window_(window),
      refill_at_(window / 2) {}

Prefetcher::~Prefetcher() {
  {
    MutexLock lock(&mu_);
    stopLocked();
  }
  thread_.join();
}

void Prefetcher::stopLocked() {
  stop_ = true;
  done_.clear();
  taken_.signalAll();
}

void Prefetcher::start(std::vector<std::string> paths, int64_t depth) {
  // A walk of directories without subdirectories never pays for a thread.
  if (paths.empty()) {
    return;
  }
  std::vector<Level> levels;
  levels.push_back({depth, std::move(paths)});
  thread_ = JoiningThread(
      [this, levels = std::move(levels)]() mutable { run(std::move(levels)); });
}

std::unique_ptr<DirectoryRead> Prefetcher::take(const std::string& path) {
  if (!thread_.started()) {
    return nullptr;
  }
  mu_.lock();
  if (done_.empty() && !finished_ && !stop_) {
    walk_waits_ = true;
    while (done_.empty() && !finished_ && !stop_) {
      ready_.wait();
    }
    walk_waits_ = false;
  }
  if (done_.empty() || done_.front().path != path) {
    stopLocked();
    mu_.unlock();
    return nullptr;
  }
  std::unique_ptr<DirectoryRead> read = std::move(done_.front().read);
  done_.pop_front();
  // The thread with a full window sleeps until half of it is taken: one
  // wake-up for several directories, not one for each. It is woken after the
  // lock is let go, so that it does not wake only to wait for the lock.
  const bool wake = thread_waits_ && done_.size() <= refill_at_;
  mu_.unlock();
  if (wake) {
    taken_.signal();
  }
  return read;
}

void Prefetcher::run(std::vector<Level> levels) {
  for (;;) {
    while (!levels.empty() &&
           levels.back().next == levels.back().paths.size()) {
      levels.pop_back();
    }
    if (levels.empty()) {
      break;
    }
    Level& level = levels.back();
    std::string path = std::move(level.paths[level.next++]);
    const int64_t depth = level.depth;
    {
      MutexLock lock(&mu_);
      if (done_.size() >= window_ && !stop_) {
        thread_waits_ = true;
        while (!stop_ && done_.size() > refill_at_) {
          taken_.wait();
        }
        thread_waits_ = false;
      }
      if (stop_) {
        return;
      }
    }
    auto read = std::make_unique<DirectoryRead>();
    read_(path, depth, read.get());
    std::vector<std::string> below = below_(path, depth, *read);
    bool wake = false;
    {
      MutexLock lock(&mu_);
      if (stop_) {
        return;
      }
      done_.push_back({std::move(path), std::move(read)});
      wake = walk_waits_;
    }
    if (wake) {
      ready_.signal();
    }
    // Depth first, as the walk goes: what is below this directory comes
    // before its next sibling.
    if (!below.empty()) {
      levels.push_back({depth + 1, std::move(below)});
    }
  }
  bool wake = false;
  {
    MutexLock lock(&mu_);
    finished_ = true;
    wake = walk_waits_;
  }
  if (wake) {
    ready_.signal();
  }
}

}  // namespace tolvasp
