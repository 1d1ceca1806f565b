// The history-path check: whether a log may be written where a run puts it,
// and whether the moves it records stay clear of the log itself. It compares
// path keys, so it sits above path identity; the log's format below does not.
#ifndef TOLVASP_APP_HISTORY_LOG_HISTORYPATH_H_
#define TOLVASP_APP_HISTORY_LOG_HISTORYPATH_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "app/history/log/historylog.h"
#include "base/status.h"

namespace tolvasp {

// Whether a run could create the log at log_path, for a dry run that creates
// nothing: fails with "history log <log> cannot be created in <dir>: <reason>"
// when its directory is not writable and searchable by this user or lies on
// a read-only mount, and with "history log <log> cannot be replaced: it is
// owned by uid <n> in the sticky directory <dir>" (EPERM) where the run could
// not rename its temporary file onto the log. A log that is no regular file
// is validateHistoryPath's to report.
Status checkHistoryPlace(const std::string& log_path);

// The path_at-th of count paths of the moves a log is checked against.
using HistoryPathAt = std::function<const std::string&(size_t path_at)>;

// Fails when log_path exists and is not a regular file, or when one of the
// count paths is the log, lies below it, or is the same file (a hard link);
// a missing log is fine. System errors of looking up the log are returned.
Status validateHistoryPaths(const std::string& log_path, size_t count,
                            const HistoryPathAt& path_at);

// validateHistoryPaths over the source and the target of every record.
template <typename Records = std::vector<HistoryEntry>>
Status validateHistoryPath(const std::string& log_path,
                           const Records& records) {
  return validateHistoryPaths(log_path, 2 * records.size(),
                              [&records](size_t at) -> const std::string& {
                                const auto& record = records[at / 2];
                                return at % 2 == 0 ? record.source
                                                   : record.target;
                              });
}

}  // namespace tolvasp

#endif  // TOLVASP_APP_HISTORY_LOG_HISTORYPATH_H_
