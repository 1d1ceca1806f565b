// A thread joined when its holder goes: how the program starts a thread of
// its own beside the pools of runOnLanes and runChunksInOrder (the
// consumer of a search, the walk's read-ahead). Move-only.
#ifndef TOLVASP_BASE_THREADS_THREAD_H_
#define TOLVASP_BASE_THREADS_THREAD_H_

#include <thread>
#include <utility>

namespace tolvasp {

class JoiningThread {
 public:
  JoiningThread() = default;
  // Runs fn on a new thread.
  template <typename Fn>
  explicit JoiningThread(Fn&& fn) : thread_(std::forward<Fn>(fn)) {}
  ~JoiningThread() { join(); }
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    join();
    thread_ = std::move(other.thread_);
    return *this;
  }

  bool started() const { return thread_.joinable(); }
  // Waits for the thread to end; nothing when none was started.
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  std::thread thread_;
};

}  // namespace tolvasp

#endif  // TOLVASP_BASE_THREADS_THREAD_H_
