#include "app/tolvasp/run/pipeline.h"

#include <time.h>

#include <utility>

#include "app/tolvasp/run/progress.h"

namespace tolvasp {
namespace {

// The coarse clock is read from memory without the time stamp counter: the
// walk asks once per operation, and a batch's deadline needs no finer
// resolution than the kernel's tick. Monotonic, like steady_clock.
std::chrono::nanoseconds coarseNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

bool QueueSink::send(operation&& op) {
  if (queue_.cancelled()) {
    return false;
  }
  const std::chrono::nanoseconds now = coarseNow();
  if (gathered_.empty()) {
    first_ = now;
  }
  gathered_.push_back(std::move(op));
  return (gathered_.size() < kSendBatch && now - first_ < kMostWait) || flush();
}

bool QueueSink::flush() {
  return gathered_.empty() || queue_.pushAll(&gathered_);
}

void QueueSink::showProgress(const std::string& path) {
  if (terminal_) {
    writeProgress(progressLine(path, progressScreen()));
  }
}

void QueueSink::endProgressLine() {
  if (terminal_) {
    writeProgress("\n");
  }
}

}  // namespace tolvasp
