#include "app/history/undo.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "app/history/historylog.h"
#include "app/history/journal.h"
#include "app/rename/move.h"
#include "app/rename/movecheck.h"
#include "app/rename/pathkey.h"
#include "base/color.h"
#include "base/elapsed.h"
#include "logging/logger.h"

namespace tolvasp {
namespace {

logging::Logger& log() {
  static logging::Logger logger = logging::MustGetLogger("tolvasp");
  return logger;
}

// The path key of path, or its absolute clean form when the key cannot be
// computed (a directory on the way cannot be read, say).
std::string resolvedPath(const std::string& path) {
  std::string key;
  if (pathKey(path, &key).ok() || absolutePath(path, &key).ok()) {
    return key;
  }
  return cleanPath(path);
}

// The directory part as written: up to and including the last "/", or ".".
std::string writtenDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".")
                                    : path.substr(0, slash + 1);
}

// The kernel itself refuses to replace an entry that appeared at the source
// since it was checked.
Status renameBack(const HistoryEntry& record) {
  bool taken = false;
  Status s = moveWithoutReplacing(record.target, record.source, " -> ", &taken);
  if (s.ok() && taken) {
    return Status::error(ErrorKind::kExists,
                         "refusing to overwrite: " + record.source, EEXIST);
  }
  return s;
}

// Moves target back to source with one rename(2), after the checks every
// move gets; an existing source is never replaced.
Status moveBack(const HistoryEntry& record) {
  // An entry that is there and no directory, going back to a free name,
  // passes every check; they are asked only when that is not so. A run that
  // died between writing a record and making its move leaves a record
  // without a target; naming the missing target tells that apart from a
  // source that someone put back.
  MoveFindings found;
  Status s = examineMove(record.target, record.source,
                         {.stop_at_missing_source = true}, &found);
  if (!s.ok()) {
    return s;
  }
  if (found.source_missing) {
    return Status::fromErrno("rename " + record.target + " -> " + record.source,
                             ENOENT);
  }
  if (found.target_taken) {
    return Status::error(ErrorKind::kExists,
                         "refusing to overwrite: " + record.source, EEXIST);
  }
  return renameBack(record);
}

}  // namespace

bool undoDependsOn(const HistoryEntry& record,
                   const std::vector<std::string>& failed_sources) {
  if (failed_sources.empty()) {
    return false;
  }
  std::vector<std::string> failed;
  failed.reserve(failed_sources.size());
  for (const std::string& source : failed_sources) {
    failed.push_back(resolvedPath(source));
  }
  auto below_failed = [&failed](const std::string& key) {
    for (const std::string& f : failed) {
      if (containsPath(f, key)) {
        return true;
      }
    }
    return false;
  };
  for (const std::string* path : {&record.source, &record.target}) {
    if (below_failed(resolvedPath(*path))) {
      return true;
    }
    // The walk also follows links out of the directory, so a path that only
    // reaches a failed directory through a link depends on it too.
    if (visitDirectoryEntries(writtenDirectory(*path), below_failed)) {
      return true;
    }
  }
  return false;
}

Status undoOperations(const UndoSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& log_path = settings.LastOpDetailFile;

  std::vector<HistoryEntry> records;
  Status s = readHistory(log_path, &records);
  if (s.isNotFound() || (s.ok() && records.empty())) {
    if (!settings.Quiet) {
      log().Info("no tolvasp operation to undo");
    }
    return Status();
  }
  if (!s.ok()) {
    return s;
  }
  s = validateHistoryPath(log_path, records);
  if (!s.ok()) {
    return s;
  }
  // The form follows every record read, so a rewritten log keeps its form
  // even when the record that needed quoting was undone.
  const bool quoted = historyNeedsQuoting(records);

  if (settings.DryRun) {
    for (size_t k = records.size(); k-- > 0;) {
      log().Infof("  [UNDO] %s -> %s", records[k].target, records[k].source);
    }
    return Status();
  }

  // The recovery log: every record until the moves are done, then those not
  // undone. It replaces the log only once it is right.
  HistoryJournal recovery(log_path, settings.Files != nullptr
                                        ? *settings.Files
                                        : realJournalFiles());
  s = recovery.start(quoted);
  for (size_t i = 0; s.ok() && i < records.size(); ++i) {
    s = recovery.append(records[i].source, records[i].target);
  }
  if (!s.ok()) {
    return Status::wrap(recovery.finish(s, false), "prepare undo history");
  }

  std::vector<bool> restored(records.size(), false);
  std::vector<std::string> failed_sources;
  Status first_error;
  int64_t count = 0;
  for (size_t k = records.size(); k-- > 0;) {
    const HistoryEntry& record = records[k];
    if (undoDependsOn(record, failed_sources)) {
      log().Errorf(
          "  [SKIPPED] %s -> %s: an enclosing path could not be "
          "restored",
          record.target, record.source);
      failed_sources.push_back(record.source);
      continue;
    }
    Status moved = moveBack(record);
    if (!moved.ok()) {
      log().Errorf("  [ERROR] %s -> %s: %s", record.target, record.source,
                   moved.message());
      if (first_error.ok()) {
        first_error = moved;
      }
      if (!settings.ForceUndo) {
        break;
      }
      failed_sources.push_back(record.source);
      continue;
    }
    restored[k] = true;
    ++count;
    if (!settings.Quiet) {
      log().Infof("  [%s] %s -> %s", green("DONE"), record.target,
                  record.source);
    }
  }

  if (!settings.Quiet) {
    log().Infof("%d path(s) renamed back in %.3f seconds", count,
                secondsSince(start));
  }
  if (count == 0) {
    return recovery.finish(first_error, false);
  }

  std::vector<HistoryEntry> remaining;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!restored[i]) {
      remaining.push_back(std::move(records[i]));
    }
  }
  s = recovery.rewrite(remaining);
  if (!s.ok()) {
    return recovery.finish(Status::wrap(s, "saving remaining undo operations"),
                           false);
  }
  // From here the recovery log holds the only correct list of the records
  // not undone, so no failure may remove it.
  s = recovery.install(" -> ", false);
  if (!s.ok()) {
    return recovery.finish(Status::wrap(s, "saving remaining undo operations"),
                           true);
  }
  if (first_error.ok() && ::unlink(log_path.c_str()) != 0) {
    return Status::fromErrno("remove " + log_path, errno);
  }
  return first_error;
}

}  // namespace tolvasp
