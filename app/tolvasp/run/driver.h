// The run driver: the run function of the root command, which reads the
// options, picks one mode (version, history clearing, undo, search) and, in
// search mode, drives the two-thread pipeline from the walk to the reports,
// the ordering and the moves. Only this layer turns a failure into its error
// line and the exit status; main ends the process with it.
#ifndef TOLVASP_APP_TOLVASP_RUN_DRIVER_H_
#define TOLVASP_APP_TOLVASP_RUN_DRIVER_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/rename/operation.h"
#include "app/tolvasp/cli/flags.h"
#include "app/tolvasp/run/pipeline.h"
#include "app/tolvasp/search/options.h"
#include "base/status.h"

namespace tolvasp {

// How a run ended.
struct RunOutcome {
  int status = 0;  // the exit status: 0, or 1 after a failure
  // A search's tables (the kept list, the search state), still filled:
  // freeing those of a large run takes a noticeable time, which a caller that
  // ends the process at once can skip. Empty in the other modes.
  std::shared_ptr<void> leftovers;
};

// The run function. Every failure has been logged at error level when it
// returns, the potential-error count of a search included; the files are as
// the mode left them. Joins every thread it starts.
RunOutcome runCommand(const flags::ParsedCommand& cmd,
                      const std::vector<std::string>& args);

// How many moves refused for a taken target ConsumerResult keeps.
inline constexpr size_t kMaxRefusedKept = 65536;

// What the consumer thread hands back after the done signal.
struct ConsumerResult {
  std::vector<operation> kept;
  int64_t kept_count = 0;
  bool kept_leaving = false;  // a kept move leaves its directory part
  // Set by the caller where the run may vacate targets itself (-c, or -o 1):
  // every operation from the first onto a taken target on then goes, in
  // search order and not reported yet, to held_back, for the caller to
  // report once the whole search is known.
  bool hold_back = false;
  std::vector<operation> held_back;
  bool error = false;
  int64_t potential_errors = 0;
  // Of the potential errors, the entries with a missing value.
  int64_t missing_values = 0;
  // The first kMaxRefusedKept moves refused for a taken target, for the
  // hints after the count of potential errors.
  std::vector<operation> refused;
  // Set by the caller where it wants every move with a potential error
  // (given moves, whose lines the user is shown again): copied to faults.
  bool keep_faults = false;
  std::vector<operation> faults;
  // The failure that stopped the consumer: writing the list, or the absolute
  // form of a listed path. The queue was then cancelled.
  Status status;
};

// The consumer: lists (list mode, on out) or reports every operation by its
// code, the overwrite mode and the verbosity, and keeps or counts it; sends 1
// on done when the queue is closed and drained, or cancelled. On the first
// failure it stops, cancels the queue, so that the walk's next push fails,
// and keeps the failure in result->status; a cancelled list gets no final
// line feed, nor does an empty one or one ending each path with a NUL byte
// (ListPathNull).
// What it holds back (ConsumerResult::held_back) it neither reports nor
// counts.
void consumeOperations(const Options& opts, OperationQueue& queue,
                       ConsumerResult* result, DoneSignal& done,
                       std::FILE* out = stdout);

// Whether the kept operations must be ordered before they are made: several
// search paths, a single one that resolving links changes, or a move out of
// its directory (kept_leaving, as ConsumerResult has it).
bool orderingNeeded(const std::vector<std::string>& search_paths,
                    bool kept_leaving);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_DRIVER_H_
