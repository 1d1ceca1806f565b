// Move execution: makes the ordered moves of a rename run one by one and
// keeps the history log in step with them, so that the log lists exactly the
// moves that succeeded, in order. Used by the run driver. Main thread only:
// it changes the file system, logs, and owns its history file while it runs.
#ifndef TOLVASP_APP_RENAME_EXECUTE_H_
#define TOLVASP_APP_RENAME_EXECUTE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "app/history/historylog.h"
#include "app/rename/operation.h"
#include "app/rename/overwrite.h"
#include "base/status.h"

namespace tolvasp {

// The settings of a run that execution reads; the driver fills them from
// its options.
struct ExecuteSettings {
  bool DisableUndo = false;      // keep no history log at all
  std::string LastOpDetailFile;  // the log path
  ::tolvasp::OverwriteMode OverwriteMode = ::tolvasp::OverwriteMode::kRefuse;
  bool Quiet = false;            // log neither the banner nor each move
};

// Makes every move of ops in order: checks it again, applies the overwrite
// mode to a target that exists now, creates missing parent directories
// (0755), writes its record before the move and cuts it off when the move
// fails. *count is the number of moves made, also on failure. The first
// failure ends the run (the move checks' refusals, "target already exists",
// a hard link of the source at the target, a directory at the target as
// EEXIST, the system's errors); earlier moves stay made and the log holds
// exactly their records. With no move made the previous log is untouched and
// no temporary file is left; a temporary file that held the first record but
// could not become the log is kept and named ("; recovery log: <path>").
Status executeOperations(const ExecuteSettings& settings,
                         const std::vector<operation>& ops, int64_t* count);

// Cuts file back to position and returns err unchanged; when that fails,
// "<err>; removing pending history record: <truncation error>".
Status discardHistoryRecord(HistoryFile& file, int64_t position,
                            const Status& err);

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_EXECUTE_H_
