// A bounded blocking first-in-first-out queue with close and cancel, and a
// one-shot done signal: the hand-over between the search (producer) and the
// consumer thread of a search run. Safe for any number of producers and one
// consumer thread; close and cancel may come from any thread.
#ifndef TOLVASP_APP_TOLVASP_RUN_QUEUE_H_
#define TOLVASP_APP_TOLVASP_RUN_QUEUE_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvasp {

// A side with nothing to do sleeps on a condition variable, so no thread
// burns CPU waiting. A sleeping consumer is woken once a batch of values is
// waiting (or the queue is closed or full), not for each value: while a
// search runs values come every few microseconds, and each wake-up costs
// both threads a system call. It then takes everything waiting in one go.
// A batch is waited for no longer than kBatchWait after its first value, so
// that what a slow search finds (a network file system, say) still reaches
// the consumer, and a terminal, promptly.
// The two sides swap vectors that keep their capacity, so a value costs no
// allocation of the queue's own, and none is freed on the other thread.
template <typename T>
class BoundedQueue {
 public:
  static constexpr size_t kWakeBatch = 256;
  static constexpr std::chrono::milliseconds kBatchWait{20};

  explicit BoundedQueue(size_t capacity)
      : capacity_(capacity), wake_at_(std::min(capacity, kWakeBatch)) {}

  // Blocks while the queue is full. Returns false (and drops the value) once
  // the queue is closed or cancelled.
  bool push(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!waitForRoom(lock)) {
      return false;
    }
    items_.push_back(std::move(value));
    handOver(lock, items_.size() == 1);
    return true;
  }

  // push for each of *values in turn under one lock: blocks while the queue
  // is full, then takes them all, so the queue may hold up to values->size()
  // - 1 more than its capacity. Returns false (and drops them) once the
  // queue is closed or cancelled. *values is left empty either way.
  bool pushAll(std::vector<T>* values) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!waitForRoom(lock)) {
      values->clear();
      return false;
    }
    const bool was_empty = items_.empty();
    std::move(values->begin(), values->end(), std::back_inserter(items_));
    values->clear();
    handOver(lock, was_empty);
    return true;
  }

  // Blocks until a value is there (a whole batch, when it has to wait) or
  // the queue is closed and drained; then returns nothing. Called by one
  // consumer thread only.
  std::optional<T> pop() {
    if (cancelled()) {
      return std::nullopt;  // taken_ is dropped with the queue
    }
    if (next_ == taken_.size()) {
      taken_.clear();
      next_ = 0;
      takeWaiting();
    }
    if (next_ == taken_.size()) {
      return std::nullopt;
    }
    return std::move(taken_[next_++]);
  }

  // Closes the queue and drops every value not yet returned: from now on
  // pop returns nothing, at the latest on its next call. For a run that ends
  // early, on either side.
  void cancel() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      cancelled_.store(true, std::memory_order_release);
      items_.clear();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Whether cancel has been called.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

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
  // Waits while the queue is full; false once it is closed.
  bool waitForRoom(std::unique_lock<std::mutex>& lock) {
    while (!closed_ && items_.size() >= capacity_) {
      ++producers_waiting_;
      not_full_.wait(lock);
      --producers_waiting_;
    }
    return !closed_;
  }

  // Releases the lock after values came, waking a sleeping consumer for a
  // whole batch or for the first values in an empty queue; it then waits for
  // the rest of the batch with a limit.
  void handOver(std::unique_lock<std::mutex>& lock, bool was_empty) {
    const bool wake =
        consumers_waiting_ > 0 && (items_.size() >= wake_at_ || was_empty);
    lock.unlock();
    if (wake) {
      not_empty_.notify_one();
    }
  }

  // Waits until values are there or the queue is closed, then moves all
  // waiting values to taken_ (none once closed and drained).
  void takeWaiting() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!closed_ && items_.empty()) {
      ++consumers_waiting_;
      not_empty_.wait(lock);
      --consumers_waiting_;
    }
    const auto until = std::chrono::steady_clock::now() + kBatchWait;
    while (!closed_ && items_.size() < wake_at_ &&
           std::chrono::steady_clock::now() < until) {
      ++consumers_waiting_;
      not_empty_.wait_until(lock, until);
      --consumers_waiting_;
    }
    if (items_.empty()) {
      return;
    }
    taken_.swap(items_);
    const bool wake = producers_waiting_ > 0;
    lock.unlock();
    if (wake) {
      not_full_.notify_all();
    }
  }

  const size_t capacity_;
  const size_t wake_at_;  // values that wake a sleeping consumer
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::vector<T> items_;
  std::vector<T> taken_;  // the consumer's, outside the lock
  size_t next_ = 0;       // the first value of taken_ not yet returned
  bool closed_ = false;
  int consumers_waiting_ = 0;
  int producers_waiting_ = 0;
  std::atomic<bool> cancelled_{false};  // read by pop without the lock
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

#endif  // TOLVASP_APP_TOLVASP_RUN_QUEUE_H_
