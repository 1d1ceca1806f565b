// A bounded blocking first-in-first-out queue with close, and a one-shot
// done signal: the hand-over between the search (producer) and the consumer
// thread of a search run. Safe for any number of producers and consumers.
#ifndef TOLVASP_APP_TOLVASP_QUEUE_H_
#define TOLVASP_APP_TOLVASP_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tolvasp {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Blocks while the queue is full. Returns false (and drops the value) once
  // the queue is closed.
  bool push(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) {
      return false;
    }
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Blocks until a value is there or the queue is closed and drained; then
  // returns nothing.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) {
      return std::nullopt;
    }
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  // No more values are accepted; waiting consumers drain what is left.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Sent once by the consumer when it has drained the queue; everything it
// wrote before send() is visible to the thread that returns from wait().
class DoneSignal {
 public:
  void send(int value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      value_ = value;
    }
    cv_.notify_all();
  }
  int wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> value_;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_QUEUE_H_
