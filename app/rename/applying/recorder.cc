#include "app/rename/applying/recorder.h"

namespace tolvasp {

Status MoveRecorder::recordBatch(const std::vector<MoveRecord>&) {
  return Status::error(ErrorKind::kInvalidArgument,
                       "this recorder writes one move at a time");
}

Status MoveRecorder::keepOnly(const std::vector<MoveRecord>&) {
  return Status::error(ErrorKind::kInvalidArgument,
                       "this recorder writes one move at a time");
}

}  // namespace tolvasp
