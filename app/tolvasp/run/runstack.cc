/*
 * Handles the stack formed by the history log at log_path and the older, numbered logs behind it.
 * Listing walks the stack from the current log on and gives each log one line; a log that fails
 * the trust check or cannot be read gets its reason there, so it does not end the listing. The
 * other two entry points bring an older log down into place and report which logs a planned shift
 * would remove.
 */
#include "app/tolvasp/run/runstack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "app/history/log/leftovers.h"
#include "app/history/log/olderlogs.h"
#include "base/quote.h"

namespace tolvasp {
namespace {

std::string runTime(const std::string& path) {
  int64_t seconds = 0;
  if (!historyRunTime(path, &seconds)) {
    return "time unknown";
  }
  const auto t = static_cast<std::time_t>(seconds);
  struct tm local;
  char text[32];
  if (::localtime_r(&t, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return "time unknown";
  }
  return text;
}

// The line of one log of the stack.
std::string runLine(int64_t number, const std::string& path) {
  // Trust is checked before the time or any record is read, so a refused log adds only its number
  // and the reason.
  if (Status s = checkHistoryTrusted(path); !s.ok()) {
    return fmt::format("{}  not read: {}", number, s.message());
  }
  std::vector<HistoryEntry> records;
  if (Status s = readHistory(path, &records); !s.ok()) {
    return fmt::format("{}  not read: {}", number, s.message());
  }
  std::string line = fmt::format("{}  {}  {} rename(s)", number, runTime(path),
                                 renamesOf(records));
  // A log may begin with a directory or kept record, so the example shown is the first actual
  // move; without one the line ends after the count.
  const auto first = std::find_if(
      records.begin(), records.end(),
      [](const HistoryEntry& r) { return r.kind == HistoryKind::kMove; });
  if (first != records.end()) {
    line +=
        fmt::format("  {} -> {}", shown(first->source), shown(first->target));
  }
  return line;
}

}  // namespace

// Counts paths, not moves: a move whose source is an earlier target continues a rename already
// counted. The swap a -> t, b -> a, t -> b gives 2, since t is already a target. This relies on
// records being in the order they were made.
int64_t renamesOf(const std::vector<HistoryEntry>& records) {
  std::unordered_set<std::string> targets;
  int64_t renames = 0;
  for (const HistoryEntry& record : records) {
    if (record.kind != HistoryKind::kMove) {
      continue;  // a directory made, an entry kept aside or replaced
    }
    if (targets.count(record.source) == 0) {
      ++renames;
    }
    targets.insert(record.target);
  }
  return renames;
}

Status listRuns(const std::string& log_path, std::FILE* out, int64_t* listed) {
  *listed = 0;
  std::vector<StackedLog> stack;
  if (Status s = findOlderLogs(log_path, &stack); !s.ok()) {
    return s;
  }
  struct stat st;
  if (::lstat(log_path.c_str(), &st) == 0) {
    stack.insert(stack.begin(), StackedLog{log_path, 0});
  }
  std::string text;
  for (const StackedLog& log : stack) {
    // The number printed is the position in this listing, not the log's own number, so gaps in the
    // stack do not show.
    text += runLine(++*listed, log.path) + "\n";
  }
  // Flushing here makes a write error that buffering would hide come back as a status.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
      std::fflush(out) != 0) {
    return Status::fromErrno("write standard output", errno);
  }
  return Status();
}

Status bringDownOlderLog(const std::string& log_path, bool* settled_only) {
  bool killed_run = false;
  std::vector<LeftoverHistory> leftovers;
  if (findLeftoverHistory(log_path, &leftovers).ok()) {
    for (const LeftoverHistory& f : leftovers) {
      killed_run = killed_run || (!f.recovery && !f.foreign);
    }
  }
  // A log with no ".1" behind it but older ones further down is one that
  // an undo's last step had just brought down when a kill came; a run's
  // shift leaves that only with its temporary log beside it.
  std::vector<StackedLog> older;
  struct stat st;
  // Both this and killed_run are worked out before the promotion, which can change what they look
  // at. With the log and only ".2" behind it, front().number is 2 and this is true; with ".1"
  // present it is false.
  const bool brought_down = ::lstat(log_path.c_str(), &st) == 0 &&
                            findOlderLogs(log_path, &older).ok() &&
                            !older.empty() && older.front().number > 1;
  bool promoted = false;
  Status s = promoteOlderLog(log_path, &promoted);
  if (settled_only != nullptr) {
    *settled_only = s.ok() && (promoted || brought_down) && !killed_run;
  }
  return s;
}

// The removed list is overwritten even when planning fails, so callers must check the status
// first.
Status checkStackShift(const std::string& log_path, int64_t keep,
                       std::vector<std::string>* removed) {
  StackShift shift;
  Status s = planStackShift(log_path, keep, &shift);
  *removed = shift.removed;
  return s;
}

}  // namespace tolvasp
