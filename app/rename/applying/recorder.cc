/*
 * Refuses batches and kept entries with an error instead of silently dropping records, so a
 * recorder whose batches() returns true must override both recordBatch and keepOnly.
 */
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

Status MoveRecorder::recordDirectory(const std::string&,
                                     const std::function<Status(bool*)>& make) {
  // make writes through this pointer, so it needs a real flag; with no record to take back, the
  // value is dropped.
  bool made = false;
  return make(&made);
}

Status MoveRecorder::recordKept(const std::string&, const std::string&) {
  return Status::error(ErrorKind::kInvalidArgument,
                       "this recorder keeps no replaced entries");
}

}  // namespace tolvasp
