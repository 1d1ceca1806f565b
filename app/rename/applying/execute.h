// Move execution: makes the ordered moves of a rename run, those of
// different directories on a few threads where that pays, and keeps a
// recorder (the history log) in step with them, so that it lists exactly
// the moves that succeeded, in a valid order; what a user sees of them goes
// to an observer. Used by the run driver, from one thread; it starts and
// joins its own threads. A stop is asked for with setStopRequested.
#ifndef TOLVASP_APP_RENAME_APPLYING_EXECUTE_H_
#define TOLVASP_APP_RENAME_APPLYING_EXECUTE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/rename/applying/observer.h"
#include "app/rename/applying/parallel.h"
#include "app/rename/applying/recorder.h"
#include "app/rename/operation.h"
#include "app/rename/overwrite.h"
#include "base/status.h"
#include "base/threads/batching.h"

namespace tolvasp {

// The settings of a run that execution reads; the driver fills them from
// its options.
struct ExecuteSettings {
  ::tolvasp::OverwriteMode OverwriteMode = ::tolvasp::OverwriteMode::kRefuse;
  // Told of the run's start, each move made and its end; none when null.
  // Not owned.
  MoveObserver* Observer = nullptr;
  bool Serial = false;  // every move on the calling thread
  // With kOverwrite: each entry a move replaces is first moved aside to a
  // hidden name beside it, written down by the recorder, so that undo can
  // bring it back.
  bool KeepReplaced = false;
  // Threads for moves of different directories; 0 for as many as there
  // are processors to run on, at most 8.
  int Threads = 0;
  // A phase with fewer moves runs on the calling thread, a record at a
  // time: starting threads or batches costs more than it gains.
  size_t ParallelMoves = kLeastParallelMoves;
};

// What a run of executeOperations did, for its last lines.
struct ExecuteReport {
  int64_t moves = 0;     // moves made, steps onto temporary names too
  int64_t replaced = 0;  // of them, moves that replaced an existing entry
  int64_t kept = 0;      // entries moved aside before a move took the name
  // Per operation: whether its move was made.
  std::vector<unsigned char> made;
};

// Makes every move of ops in order: checks it again, applies the overwrite
// mode to a target that exists now, creates missing parent directories
// (0755), and has recorder (none when null) write each move down before it
// is made. Each move is made in the directories planning recorded in its
// operation (any, where it recorded none), and never replaces an entry
// unless the mode overwrites and planning coded the move as overwriting: an
// entry that appears at the target meanwhile meets the mode as one found by
// the checks (in mode 1 the kernel's EEXIST), its record taken back. *count
// is the number of moves made, also on failure. The first failure ends the
// run (the move checks' refusals, "target already exists", a hard link of
// the source at the target, a directory at the target as EEXIST, "directory
// changed since planning: <dir>" for one that is neither planned nor made or
// moved there by this run, the system's errors, the recorder's errors);
// earlier moves stay made and the recorder holds exactly their records.
// A step onto a temporary name is made with a move that never replaces
// (refused as "target already exists" when taken) and is left out of
// *count: it is no planned rename.
// A stop asked for (setStopRequested) ends the run before the next move
// with "interrupted" (errno EINTR).
// Unless settings.Serial, or the recorder does not batch, the moves after
// the first one made go in the phases of splitIntoPhases. A phase of
// settings.ParallelMoves moves or more writes its records in batches before
// their moves: on threads when it spans several directories, each
// directory's moves on one thread in order, else on the calling thread. The
// first failure (of the move first in the plan, when several threads fail)
// stops every thread after its move and is the run's error; the [DONE] lines of
// different directories may then come in any order. Where moves written down in
// a batch were not made, the recorder is told to keep only the records of the
// moves made (keepOnly), its error added to the run's.
// *report, when asked, tells what was made, also on failure.
Status executeOperations(const ExecuteSettings& settings,
                         const std::vector<operation>& ops,
                         MoveRecorder* recorder, int64_t* count,
                         ExecuteReport* report = nullptr);

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_APPLYING_EXECUTE_H_
