#include "app/tolvasp/run/pipeline.h"

#include <utility>

#include "app/tolvasp/run/progress.h"

namespace tolvasp {

bool QueueSink::send(operation op) {
  return queue_.push(std::move(op));
}

void QueueSink::showProgress(const std::string& path) {
  writeProgress(progressLine(path, progressScreen()));
}

void QueueSink::endProgressLine() {
  writeProgress("\n");
}

}  // namespace tolvasp
