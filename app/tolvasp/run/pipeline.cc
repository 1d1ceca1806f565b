#include "app/tolvasp/run/pipeline.h"

#include <utility>

#include "app/tolvasp/run/progress.h"

namespace tolvasp {

bool QueueSink::send(operation op) {
  if (queue_.cancelled()) {
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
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
  writeProgress(progressLine(path, progressScreen()));
}

void QueueSink::endProgressLine() {
  writeProgress("\n");
}

}  // namespace tolvasp
