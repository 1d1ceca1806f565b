// Parallel moves: the ordered moves of a run cut into phases whose moves may
// run at the same time (each directory's moves on one thread, in order), and
// a small pool that runs the groups of a phase. Used by move execution. The
// grouping is a pure function; runOnLanes starts and joins its own threads.
#ifndef TOLVASP_APP_RENAME_PARALLEL_H_
#define TOLVASP_APP_RENAME_PARALLEL_H_

#include <cstddef>
#include <functional>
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

// Threads for the moves of many directories: asked when above 0, else as
// many as there are processors to run on, at most 8 (the kernel gains
// little from more).
size_t laneCount(int asked);

// Runs work(lane, group) once for each group in [0, groups) on threads
// threads (at least one; no more than there are groups), each thread with
// its own lane number in [0, threads), taking the next group when done with
// one. Returns when every call has returned. work must not throw.
void runOnLanes(size_t threads, size_t groups,
                const std::function<void(size_t lane, size_t group)>& work);

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_PARALLEL_H_
