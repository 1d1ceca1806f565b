// The hand-over of a search run: the operation queue between the walk on the
// main thread and the consumer thread, and the walk's sink that feeds it and
// writes the walk's progress line to standard error. The sink is used by the
// main thread only; the queue is safe between the two.
#ifndef TOLVASP_APP_TOLVASP_RUN_PIPELINE_H_
#define TOLVASP_APP_TOLVASP_RUN_PIPELINE_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "app/rename/operation.h"
#include "app/tolvasp/run/progress.h"
#include "app/tolvasp/search/walk.h"
#include "base/threads/batching.h"
#include "base/threads/queue.h"

namespace tolvasp {

using OperationQueue = BoundedQueue<operation>;

// The walk's sink of a search run. Progress lines are written only to a
// terminal (a file or a pipe would keep every one of them) and are best
// effort: a failed write to standard error is dropped.
class QueueSink final : public WalkSink {
 public:
  // How long a gathered operation waits for a batch: a slow walk (a
  // network file system) still shows what it found as it goes.
  static constexpr std::chrono::milliseconds kMostWait{20};

  // terminal: standard error is one, so the progress line is shown.
  explicit QueueSink(OperationQueue& queue,
                     bool terminal = progressScreen().terminal)
      : queue_(queue), terminal_(terminal) {
    gathered_.reserve(kSendBatch);
  }

  // Gathers op for the queue, handing the gathered ones over once there are
  // kSendBatch of them, or the first has waited kMostWait (measured by a
  // clock of a few milliseconds' resolution): a lock and a wake-up per
  // operation cost the walk more than its checks. Blocks while the queue is
  // full; false once the consumer has cancelled it, which only a consumer that
  // failed does before the walk ends.
  bool send(operation&& op) override;
  // Hands over what send has gathered, as send does.
  bool flush() override;
  void showProgress(const std::string& path) override;
  void endProgressLine() override;

 private:
  OperationQueue& queue_;
  const bool terminal_;
  std::vector<operation> gathered_;
  std::chrono::nanoseconds first_{0};  // when gathered_[0] came
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_PIPELINE_H_
