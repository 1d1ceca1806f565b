// The run driver: the run function of the root command, which reads the
// options, picks one mode (version, history clearing, undo, search) and, in
// search mode, drives the two-thread pipeline from the walk to the reports,
// the ordering and the moves. Only this layer (and the fatal-error function)
// ends the process.
#ifndef TOLVASP_APP_TOLVASP_DRIVER_H_
#define TOLVASP_APP_TOLVASP_DRIVER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "app/rename/operation.h"
#include "app/tolvasp/flags.h"
#include "app/tolvasp/options.h"
#include "app/tolvasp/walk.h"

namespace tolvasp {

// The run function: returns normally for status 0; every failure ends the
// process through checkError (status 1).
void runCommand(const flags::ParsedCommand& cmd,
                const std::vector<std::string>& args);

// What the consumer thread hands back after the done signal.
struct ConsumerResult {
  std::vector<operation> kept;
  int64_t kept_count = 0;
  bool error = false;
  int64_t potential_errors = 0;
};

// The consumer: lists (list mode) or reports every operation by its code,
// the overwrite mode and the verbosity, and keeps or counts it; sends 1 on
// done when the queue is closed and drained.
void consumeOperations(const Options& opts, OperationQueue& queue,
                       ConsumerResult* result, DoneSignal& done);

// Whether the kept operations must be ordered before they are made: several
// search paths, a single one that resolving links changes, or a move out of
// its directory.
bool orderingNeeded(const std::vector<std::string>& search_paths,
                    const std::vector<operation>& kept);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_DRIVER_H_
