#include "app/tolvasp/run/pipeline.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "app/tolvasp/run/progress.h"
#include "logging/log.h"

namespace tolvasp {
namespace {

void writeStderr(std::string_view text) {
  logging::standardError().flush();  // the lines held so far come first
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // progress is best effort
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool QueueSink::send(operation op) {
  return queue_.push(std::move(op));
}

void QueueSink::showProgress(const std::string& path) {
  writeStderr(progressLine(path, progressScreen()));
}

void QueueSink::endProgressLine() {
  writeStderr("\n");
}

}  // namespace tolvasp
