// The logs of earlier runs, kept beside a log: "<log>.1" holds the run before
// the log's, "<log>.2" the one before that, and so on. Only their order
// counts: after a kill the numbers may have a gap. A run shifts them up by
// one as its own log is put in place, and a complete undo brings the newest
// one down into the log's place. Each step renames one file onto a free
// name, in an order that keeps the runs in order at every step, so a kill
// anywhere leaves the stack in order. A file that may not be trusted (as a
// log may not) is never read, moved or removed. Callers hold the lock of
// the log's directory; not thread-safe.
#ifndef TOLVASP_APP_HISTORY_LOG_OLDERLOGS_H_
#define TOLVASP_APP_HISTORY_LOG_OLDERLOGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace tolvasp {

// Logs kept when nothing else is asked: the log and 19 earlier ones.
inline constexpr int64_t kDefaultKeptRuns = 20;

// One log of the stack: the log itself has number 0.
struct StackedLog {
  std::string path;
  int64_t number = 0;
};

// "<log>.<number>"; the log itself for 0.
std::string olderLogPath(const std::string& log_path, int64_t number);

// Whether name is that of an older log beside a log named log_name:
// "<log_name>.<n>", n a decimal number from 1 without leading zeros.
bool isOlderLogName(std::string_view name, std::string_view log_name);

// The older logs beside log_path, whatever their type, by number. A
// missing directory has none; other errors are the directory reader's.
Status findOlderLogs(const std::string& log_path, std::vector<StackedLog>* out);

// What a run that keeps at most keep logs does once its first move is
// made: removes the logs beyond the limit (oldest first), then moves each
// kept one, the log included, one place down the stack.
struct StackShift {
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> renames;  // made in order
};

// Plans the shift for a run that keeps at most keep logs (at least 1). With
// keep 1, or in a directory this user may not read (which cannot be locked),
// the log is replaced as it is, and only older logs are removed.
// Refuses before anything is changed when a file to be moved or removed may
// not be trusted: "cannot keep the earlier runs' logs: <trust error>".
Status planStackShift(const std::string& log_path, int64_t keep,
                      StackShift* out);

// Makes the removals and renames of shift in order; the first failure ends
// it: "remove <path>: ..." or "rename <from> <to>: ...".
Status makeStackShift(const StackShift& shift);

// When there is no log at log_path, makes the newest older log the log and
// moves the others up one place; *promoted tells whether a log came down.
// With a log, only closes the gaps a kill left in the numbers. Those that may
// not be trusted stay where they are, and so do the ones after them. The
// older log that would become the log is refused as a log is
// (checkHistoryTrusted's error) and then nothing moves.
Status promoteOlderLog(const std::string& log_path, bool* promoted);

}  // namespace tolvasp

#endif  // TOLVASP_APP_HISTORY_LOG_OLDERLOGS_H_
