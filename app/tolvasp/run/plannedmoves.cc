#include "app/tolvasp/run/plannedmoves.h"

#include <algorithm>

#include "app/rename/identity/pathkey.h"
#include "app/tolvasp/search/check.h"
#include "base/threads/lanes.h"

namespace tolvasp {
namespace {

// Moves checked by one thread at a time: each chunk resolves its
// directories once.
constexpr size_t kGivenChunk = 1024;
// Chunks per thread in one round, whose results wait for the in-order
// part: enough to keep every thread busy, few enough to hold.
constexpr size_t kChunksPerLane = 4;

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
  // those two are settled in order.
  const size_t lanes = threadBudget();
  std::vector<CheckScratch> scratches(lanes);
  if (state.seenSources.has_value()) {
    state.seenSources->reserve(pairs.size());
  }
  const size_t round = lanes * kChunksPerLane * kGivenChunk;
  std::vector<GivenCheck> checks;
  for (size_t begin = 0; begin < pairs.size(); begin += round) {
    const size_t end = std::min(pairs.size(), begin + round);
    checks.assign(end - begin, GivenCheck());
    const size_t chunks = (end - begin + kGivenChunk - 1) / kGivenChunk;
    runOnLanes(std::min(lanes, chunks), chunks, [&](size_t lane, size_t g) {
      ScopedDirectoryCache directories;  // nothing moves while planning
      const size_t from = g * kGivenChunk;
      const size_t to = std::min(checks.size(), from + kGivenChunk);
      for (size_t i = from; i < to; ++i) {
        GivenCheck& c = checks[i];
        const MovePair& pair = pairs[begin + i];
        c.status = checkGivenMove(
            opts, lane == 0 ? state.scratch : scratches[lane], pair.source,
            pair.target, &c.op, &c.source_key, &c.target_key, &c.claim);
      }
    });
    for (size_t i = 0; i < checks.size(); ++i) {
      GivenCheck& c = checks[i];
      if (c.status.ok()) {
        if (c.claim.needed) {
          c.claim.key = c.target_key;  // the copy may have moved
        }
        c.status = settleGivenMove(state, c.source_key, c.claim, &c.op);
      }
      if (!c.status.ok()) {
        *failed_source = pairs[begin + i].source;
        return c.status;
      }
      if (!sink.send(std::move(c.op))) {
        return consumerStopped();
      }
    }
  }
  return sink.flush() ? Status() : consumerStopped();
}

}  // namespace tolvasp
