// Undo: reverses the moves of the last rename run recorded in the history
// log, from the last to the first, never overwriting anything, and leaves
// the records not undone in the log for a retry. Used by the run driver.
// Main thread only: it moves entries and changes the log.
#ifndef TOLVASP_APP_HISTORY_UNDO_H_
#define TOLVASP_APP_HISTORY_UNDO_H_

#include <string>
#include <vector>

#include "app/history/historylog.h"
#include "base/status.h"

namespace tolvasp {

class JournalFiles;

// The settings undo reads, filled from the options by the driver.
struct UndoSettings {
  std::string LastOpDetailFile;  // the log path
  bool DryRun = false;           // list the moves back, change nothing
  bool Quiet = false;            // log error lines only
  bool ForceUndo = false;        // go on after a failed record
  // The recovery log's file operations; null for the real ones. Not owned.
  JournalFiles* Files = nullptr;
};

// Undoes the log at settings.LastOpDetailFile. OK after a full undo (the log
// is removed), a dry run, or when there is nothing to undo. Fails before
// anything moves with the log's read and validation errors or "prepare undo
// history: ..."; after moves with the first failed record's error (the log
// then holds exactly the records not undone) or "saving remaining undo
// operations: ..." (the log, or the recovery log the message names, still
// describes every record not undone).
Status undoOperations(const UndoSettings& settings);

// Whether undoing record depends on a failed restore: its source or target,
// or an entry its directory reaches through symbolic links, is or lies below
// one of failed_sources (compared by path key).
bool undoDependsOn(const HistoryEntry& record,
                   const std::vector<std::string>& failed_sources);

}  // namespace tolvasp

#endif  // TOLVASP_APP_HISTORY_UNDO_H_
