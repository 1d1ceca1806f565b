// A bounded blocking first-in-first-out queue with close and cancel, and a
// one-shot done signal: the hand-over between producers and one consumer
// thread, such as the search and the consumer of a search run. Safe for any
// number of producers and one consumer thread; close and cancel may come from
// any thread.
#ifndef TOLVASP_BASE_THREADS_QUEUE_H_
#define TOLVASP_BASE_THREADS_QUEUE_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <vector>

#include "base/threads/batching.h"
#include "base/threads/mutex.h"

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
  static constexpr size_t kWakeBatch = kQueueWakeBatch;
  static constexpr std::chrono::milliseconds kBatchWait = kQueueBatchWait;

  explicit BoundedQueue(size_t capacity)
      : capacity_(capacity), wake_at_(std::min(capacity, kWakeBatch)) {}

  // Blocks while the queue is full. Returns false (and drops the value) once
  // the queue is closed or cancelled.
  bool push(T value) EXCLUDES(mu_) {
    mu_.lock();
    if (!waitForRoom()) {
      mu_.unlock();
      return false;
    }
    items_.push_back(std::move(value));
    handOver(items_.size() == 1);
    return true;
  }

  // push for each of *values in turn under one lock: blocks while the queue
  // is full, then takes them all, so the queue may hold up to values->size()
  // - 1 more than its capacity. Returns false (and drops them) once the
  // queue is closed or cancelled. *values is left empty either way.
  bool pushAll(std::vector<T>* values) EXCLUDES(mu_) {
    mu_.lock();
    if (!waitForRoom()) {
      mu_.unlock();
      values->clear();
      return false;
    }
    const bool was_empty = items_.empty();
    std::move(values->begin(), values->end(), std::back_inserter(items_));
    values->clear();
    handOver(was_empty);
    return true;
  }

  // Blocks until a value is there (a whole batch, when it has to wait) or
  // the queue is closed and drained; then returns nothing. Called by one
  // consumer thread only.
  std::optional<T> pop() EXCLUDES(mu_) {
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
  void cancel() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      closed_ = true;
      cancelled_.store(true, std::memory_order_release);
      items_.clear();
    }
    not_empty_.signalAll();
    not_full_.signalAll();
  }

  // Whether cancel has been called.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // No more values are accepted; waiting consumers drain what is left.
  void close() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      closed_ = true;
    }
    not_empty_.signalAll();
    not_full_.signalAll();
  }

  size_t capacity() const { return capacity_; }

 private:
  // Waits while the queue is full; false once it is closed.
  bool waitForRoom() REQUIRES(mu_) {
    while (!closed_ && items_.size() >= capacity_) {
      ++producers_waiting_;
      not_full_.wait();
      --producers_waiting_;
    }
    return !closed_;
  }

  // Releases the lock after values came, waking a sleeping consumer for a
  // whole batch or for the first values in an empty queue; it then waits for
  // the rest of the batch with a limit.
  void handOver(bool was_empty) RELEASE(mu_) {
    const bool wake =
        consumers_waiting_ > 0 && (items_.size() >= wake_at_ || was_empty);
    mu_.unlock();
    if (wake) {
      not_empty_.signal();
    }
  }

  // Waits until values are there or the queue is closed, then moves all
  // waiting values to taken_ (none once closed and drained).
  void takeWaiting() EXCLUDES(mu_) {
    mu_.lock();
    while (!closed_ && items_.empty()) {
      ++consumers_waiting_;
      not_empty_.wait();
      --consumers_waiting_;
    }
    const auto until = std::chrono::steady_clock::now() + kBatchWait;
    while (!closed_ && items_.size() < wake_at_ &&
           std::chrono::steady_clock::now() < until) {
      ++consumers_waiting_;
      not_empty_.waitUntilTime(until);
      --consumers_waiting_;
    }
    if (items_.empty()) {
      mu_.unlock();
      return;
    }
    taken_.swap(items_);
    const bool wake = producers_waiting_ > 0;
    mu_.unlock();
    if (wake) {
      not_full_.signalAll();
    }
  }

  const size_t capacity_;
  const size_t wake_at_;  // values that wake a sleeping consumer
  Mutex mu_;
  CondVar not_full_{&mu_};
  CondVar not_empty_{&mu_};
  std::vector<T> items_ GUARDED_BY(mu_);
  std::vector<T> taken_;  // the consumer's, outside the lock
  size_t next_ = 0;       // the first value of taken_ not yet returned
  bool closed_ GUARDED_BY(mu_) = false;
  int consumers_waiting_ GUARDED_BY(mu_) = 0;
  int producers_waiting_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> cancelled_{false};  // read by pop without the lock
};

// Sent once by the consumer when it has drained the queue; everything it
// wrote before send() is visible to the thread that returns from wait().
class DoneSignal {
 public:
  void send(int value) EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      value_ = value;
    }
    cv_.signalAll();
  }
  int wait() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (!value_.has_value()) {
      cv_.wait();
    }
    return *value_;
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  std::optional<int> value_ GUARDED_BY(mu_);
};

}  // namespace tolvasp

#endif  // TOLVASP_BASE_THREADS_QUEUE_H_
