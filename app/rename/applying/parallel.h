// Parallel moves: the ordered moves of a run cut into phases whose moves may
// run at the same time (each directory's moves on one thread, in order).
// Used by move execution, which runs a phase's groups with runOnLanes. A
// pure function.
#ifndef TOLVASP_APP_RENAME_APPLYING_PARALLEL_H_
#define TOLVASP_APP_RENAME_APPLYING_PARALLEL_H_

#include <cstddef>
#include <vector>

#include "app/rename/operation.h"

namespace tolvasp {

// Moves of one phase; a phase starts only after the one before it ended.
struct MovePhase {
  // A move between directories, or one whose directory is unknown: it runs
  // alone, the only group holding the one move.
  bool barrier = false;
  // Indexes into the moves, one group per directory, each in the moves'
  // order; groups in the order their first moves come.
  std::vector<std::vector<size_t>> groups;
  size_t moves = 0;  // the moves of all groups
};

// Whether op stays in one directory known by identity, and so may run
// beside moves of other directories.
bool staysInItsDirectory(const operation& op);

// Cuts ops[first..] into phases, in order: every move stays in the place
// the ordering gave it relative to each move of another phase and of its own
// directory. A move between directories, one in a directory of unknown
// identity, and one that may rename a directory (its source is not known to
// be a file) is a barrier. A phase is also cut where paths change between
// absolute and relative.
std::vector<MovePhase> splitIntoPhases(const std::vector<operation>& ops,
                                       size_t first);

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_APPLYING_PARALLEL_H_
