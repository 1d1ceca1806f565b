#include "app/tolvasp/run/plannedmoves.h"

#include <algorithm>

#include "app/rename/identity/pathkey.h"
#include "app/tolvasp/search/check.h"
#include "base/threads/batching.h"
#include "base/threads/inorder.h"
#include "base/threads/lanes.h"

namespace tolvasp {
namespace {

// One move's check up to its in-order part.
struct GivenCheck {
  operation op;
  std::string source_key;
  std::string target_key;
  TargetClaim claim;
  Status status;
};

Status consumerStopped() {
  return Status::error(ErrorKind::kIOError,
                       "the consumer stopped taking operations");
}

}  // namespace

Status sendPlannedMoves(const Options& opts, SearchState& state, WalkSink& sink,
                        const std::vector<MovePair>& pairs,
                        std::string* failed_source) {
  // The checks of given moves depend on one another only through the
  // sources and targets planned before, so they run on several threads and
  // those two are settled in order, on this one.
  const size_t threads = threadBudget() - 1;
  const ChunkPlan plan{.items = pairs.size(),
                       .chunk = kGivenMovesChunk,
                       .window = kGivenMovesChunksPerThread * (threads + 1),
                       .threads = threads};
  std::vector<std::vector<GivenCheck>> slots(plan.window);
  std::vector<CheckScratch> scratches(threads + 1);
  if (state.seenSources.has_value()) {
    state.seenSources->reserve(pairs.size());
  }
  const auto work = [&](size_t thread, size_t slot, size_t first, size_t last) {
    ScopedDirectoryCache directories;  // nothing moves while planning
    std::vector<GivenCheck>& checks = slots[slot];
    checks.assign(last - first, GivenCheck());
    for (size_t i = first; i < last; ++i) {
      GivenCheck& c = checks[i - first];
      c.status = checkGivenMove(opts, scratches[thread], pairs[i].source,
                                pairs[i].target, &c.op, &c.source_key,
                                &c.target_key, &c.claim);
    }
  };
  Status failed;
  const auto take = [&](size_t slot, size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      GivenCheck& c = slots[slot][i - first];
      if (c.status.ok()) {
        if (c.claim.needed) {
          c.claim.key = c.target_key;  // the copy may have moved
        }
        c.status = settleGivenMove(state, c.source_key, c.claim, &c.op);
      }
      if (!c.status.ok()) {
        *failed_source = pairs[i].source;
        failed = c.status;
        return false;
      }
      if (!sink.send(std::move(c.op))) {
        failed = consumerStopped();
        return false;
      }
    }
    return true;
  };
  if (!runChunksInOrder(plan, work, take)) {
    return failed;
  }
  return sink.flush() ? Status() : consumerStopped();
}

}  // namespace tolvasp
