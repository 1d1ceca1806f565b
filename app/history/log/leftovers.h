// Leftovers: the history files a killed run or undo left beside a log, known
// from other names by their patterns. Used by undo, which finishes or removes
// them, and by history clearing.
#ifndef TOLVASP_APP_HISTORY_LOG_LEFTOVERS_H_
#define TOLVASP_APP_HISTORY_LOG_LEFTOVERS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tolvasp {

// A history file beside a log that a killed run or undo left: no live
// process holds it. Or one that another user owns, held or not: that is
// never undone, removed or waited for, only named.
struct LeftoverHistory {
  std::string path;  // beside the log, written as the log's directory
  // A file that was to replace another whole (an undo's recovery file, a
  // run's log written anew), which that other still makes good; else a
  // run's log.
  bool recovery = false;
  int64_t mtime_ns = 0;  // its last change, for telling the newest
  bool foreign = false;  // owned by neither this user nor root
  uid_t owner = 0;
};

// The leftover history files beside log_path ("<log>.tmp-<n>" and
// "<log>.rewrite-<n>" of runs, "<log>.undo-<n>" and "<log>.tmp-<n>.undo-<m>"
// of undos), regular files only, sorted by name; other users' files among
// them are marked foreign. Fails with the error of reading the directory.
Status findLeftoverHistory(const std::string& log_path,
                           std::vector<LeftoverHistory>* out);

// Whether name is that of a temporary log or recovery file made beside a
// log named log_name (the patterns of findLeftoverHistory).
bool isTemporaryHistoryName(std::string_view name, std::string_view log_name);

}  // namespace tolvasp

#endif  // TOLVASP_APP_HISTORY_LOG_LEFTOVERS_H_
