// Undo: reverses the moves of the last rename run recorded in the history
// log (or in the temporary log of a run that was killed), from the last to
// the first, never overwriting anything, and leaves the records not undone
// in that file for a retry. Used by the run driver and history clearing.
// Main thread only: it changes the log; the moves back of many directories
// go on threads it starts and joins.
#ifndef TOLVASP_APP_HISTORY_UNDO_UNDO_H_
#define TOLVASP_APP_HISTORY_UNDO_UNDO_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/history/log/historylog.h"
#include "base/status.h"

namespace tolvasp {

class JournalFiles;
class MoveObserver;

// What an undo tells its caller besides its error, for the advice the
// caller gives.
struct UndoOutcome {
  int64_t moved_back = 0;          // moves made
  bool stopped_at_record = false;  // a plain undo stopped at a failed record
  bool no_log = false;             // there was no log to undo
};

// The settings undo reads, filled from the options by the driver.
struct UndoSettings {
  std::string LastOpDetailFile;  // the log path
  bool DryRun = false;           // list the moves back, change nothing
  // Log no line of its own but warnings and errors; each record's line is
  // the observer's.
  bool Quiet = false;
  bool ForceUndo = false;  // go on after a failed record
  bool Serial = false;     // every move back on the calling thread
  // Threads for moves back in many directories; 0 for as many as there are
  // processors (at most 8).
  int Threads = 0;
  // The recovery log's file operations; null for the real ones. Not owned.
  JournalFiles* Files = nullptr;
  // Filled in when not null. Not owned.
  UndoOutcome* Outcome = nullptr;
  // Told how each record's move back ended; none when null. Not owned.
  MoveObserver* Observer = nullptr;
  // The caller holds lockHistoryDirectory of the log already, across this
  // undo and what it does before and after; the undo takes it then not
  // again, since a second lock of the process would refuse it.
  bool DirectoryLocked = false;
};

// Undoes the history of the last run: the temporary log a killed run left
// beside settings.LastOpDetailFile when there is one no older than the log,
// else the log. A record whose target is missing and whose source is there is a
// move not made (or already undone): "[NOT MOVED]", nothing moves. After each
// batch of records undone the file is cut back, so a killed undo leaves it
// listing what is still to do and at most a batch of records already undone,
// which a retry passes over: a batch holds no two moves back that touch one
// name in one directory. In a plain undo (not forced, not serial) a batch of
// enough records spread over several directories, each record staying in its
// own and moving back no directory or link, goes on threads, each directory's
// records in order on one; only the order of the lines of different directories
// may differ. A failure there stops every thread after its current move, and
// the file is written anew with exactly the records not undone. OK after a full
// undo (the file is removed), a dry run, or when there is nothing to undo.
// Fails before anything moves with the file's read and validation errors or
// "prepare undo history: ..."; after moves with the error of the failed record
// first in undo order (the file then holds exactly the records not undone) or
// "saving remaining undo operations: ..." (the file, or the recovery file the
// message names, still describes every record not undone). Leftover recovery
// files of killed undos, and logs that killed runs were writing anew, are
// removed first, other users' files are passed over with a warning that
// names them; in a dry run nothing is changed.
// A real undo holds lockHistoryDirectory (unless the caller does) from before
// it reads the file until after its last rewrite, and fails with its error
// when another run holds it.
// A stop asked for (setStopRequested) ends the undo before its next move back
// with "interrupted" (errno EINTR), the file listing what is still to do.
// In a tagged log an entry kept aside is moved back like any record, a
// directory the run made is removed once empty (undoPlace), and an entry
// replaced without being kept is named as lost.
Status undoOperations(const UndoSettings& settings);

// Whether undoing record depends on a failed restore: its source or target,
// or an entry its directory reaches through symbolic links, is or lies below
// one of failed_sources (compared by path key).
bool undoDependsOn(const HistoryEntry& record,
                   const std::vector<std::string>& failed_sources);

}  // namespace tolvasp

#endif  // TOLVASP_APP_HISTORY_UNDO_UNDO_H_
