// The hand-over between the modes that bring their own moves (names edited
// in an editor, a rename list) and the run driver, which checks, orders and
// makes them as it does a search's.
#ifndef TOLVASP_APP_TOLVASP_RUN_PLANNEDMOVES_H_
#define TOLVASP_APP_TOLVASP_RUN_PLANNEDMOVES_H_

#include <functional>
#include <string>
#include <vector>

#include "app/rename/operation.h"
#include "app/tolvasp/search/walk.h"
#include "base/status.h"

namespace tolvasp {

// A move given as the entry's path and its new path.
struct MovePair {
  std::string source;
  std::string target;
};

// How a run of given moves ended, beyond what it has reported.
struct PlannedOutcome {
  int status = 0;  // the exit status
  // Nothing moved for a reason in the moves themselves: potential errors,
  // or a check that refused one (failed_source, failure).
  bool refused = false;
  // The moves with a potential error, as reported.
  std::vector<operation> faults;
  std::string failed_source;  // normalized
  std::string failure;        // the refusal's message
};

// Checks, orders and makes (or, in a dry run, shows) the given moves.
using PlannedRunner =
    std::function<PlannedOutcome(const std::vector<MovePair>& pairs)>;

// Checks each pair in order as a search checks its entries and sends it to
// sink. Fails on the first check that fails, with *failed_source its source
// as given, or when the sink refuses an operation.
Status sendPlannedMoves(const Options& opts, SearchState& state, WalkSink& sink,
                        const std::vector<MovePair>& pairs,
                        std::string* failed_source);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_PLANNEDMOVES_H_
