#include "app/tolvasp/run/plannedmoves.h"

#include "app/tolvasp/search/check.h"

namespace tolvasp {

Status sendPlannedMoves(const Options& opts, SearchState& state, WalkSink& sink,
                        const std::vector<MovePair>& pairs,
                        std::string* failed_source) {
  for (const MovePair& pair : pairs) {
    operation op;
    Status s = checkPlannedMove(opts, state, pair.source, pair.target, &op);
    if (!s.ok()) {
      *failed_source = pair.source;
      return s;
    }
    if (!sink.send(std::move(op))) {
      return Status::error(ErrorKind::kIOError,
                           "the consumer stopped taking operations");
    }
  }
  return sink.flush() ? Status()
                      : Status::error(ErrorKind::kIOError,
                                      "the consumer stopped taking operations");
}

}  // namespace tolvasp
