// The records of a tagged log that are no moves, as undo takes them: a
// directory the run made is removed once empty, an entry the run replaced
// without keeping it is named as lost. (An entry kept aside is a move back
// like any other.) Main thread only.
#ifndef TOLVASP_APP_HISTORY_UNDO_RESTORE_H_
#define TOLVASP_APP_HISTORY_UNDO_RESTORE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "app/history/log/historylog.h"
#include "base/status.h"

namespace tolvasp {

class JournalFiles;

// Whether undo takes record with undoPlace, not with a move back.
inline bool isPlaceRecord(const HistoryEntry& record) {
  return record.kind == HistoryKind::kMadeDirectory ||
         record.kind == HistoryKind::kLostReplaced;
}

// When a record of a directory made comes after a record of a move into
// it (a run on threads writes a batch's records before its moves, and so
// before the directories they need; a log written by hand may do anything),
// puts the records of the directories made before all others, keeping the
// order within each, so that undo, last record first, removes them after
// every move back, the deepest first (a directory is recorded after its
// parent). A run on one thread records each directory before the first move
// into it, which needs nothing. True when the order changed.
bool madeDirectoriesFirst(std::vector<HistoryEntry>* records);

// madeDirectoriesFirst for the file undo works on: when the order changes,
// the file is written anew in the new order (a recovery file renamed onto
// it, so that a kill leaves the one or the other) and read again into
// *records and *starts. Fails with "prepare undo history: <error>", the file
// as it was.
Status putMadeDirectoriesFirst(const std::string& undone, JournalFiles& files,
                               std::vector<HistoryEntry>* records,
                               std::vector<int64_t>* starts);

// Undoes a place record: removes the directory made (rmdir relative to its
// parent opened through trusted links, never what it holds), or leaves it
// with a warning when something is in it now or it cannot be removed; names
// an entry lost with a warning. A dry run only tells what it would do.
// Never fails: the moves back are what undo answers for. False when a
// directory made stays, so that an undo after failed records keeps its
// record for the retry.
bool undoPlace(const HistoryEntry& record, bool dry_run, bool quiet);

}  // namespace tolvasp

#endif  // TOLVASP_APP_HISTORY_UNDO_RESTORE_H_
