#include "app/history/undo/restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/history/log/journal.h"
#include "app/rename/identity/trusteddir.h"
#include "base/pathtext.h"
#include "logging/log.h"
#include "logging/logger.h"

namespace tolvasp {
namespace {

logging::Logger& log() {
  static logging::Logger logger = logging::MustGetLogger("tolvasp");
  return logger;
}

// Removes the directory at path if it is empty; 0, or the errno of the
// removal (ENOTEMPTY, ENOENT, ...) or of opening its parent.
int removeEmptyDirectory(const std::string& path, Status* opened) {
  const std::string_view name = lastElement(trimTrailingSlashes(path));
  if (name.empty() || name == "." || name == "..") {
    return EINVAL;
  }
  int fd = -1;
  *opened = openTrustedDirectory(writtenDirectory(path), &fd);
  if (!opened->ok()) {
    return opened->sys_errno() != 0 ? opened->sys_errno() : EPERM;
  }
  DirectoryHandle dir(fd);
  const std::string element(name);
  // AT_REMOVEDIR removes an empty directory only, never a file or what a
  // directory holds.
  return ::unlinkat(dir.get(), element.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

namespace {

// Whether a record of a directory made comes after a record that reaches
// into it, which undo, last record first, would take after that directory.
// A path that is not clean is not compared and counts as one that may.
bool madeAfterUse(const std::vector<HistoryEntry>& records) {
  std::unordered_map<std::string_view, size_t> made;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].kind == HistoryKind::kMadeDirectory) {
      made.emplace(records[i].source, i);
    }
  }
  if (made.empty()) {
    return false;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const HistoryEntry& r = records[i];
    if (r.kind == HistoryKind::kMadeDirectory) {
      continue;
    }
    for (const std::string* path : {&r.source, &r.target}) {
      if (!isCleanPath(*path)) {
        return true;
      }
      std::string_view dir = *path;
      while (upOneDirectory(&dir)) {
        const auto it = made.find(dir);
        if (it != made.end() && it->second > i) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

bool madeDirectoriesFirst(std::vector<HistoryEntry>* records) {
  if (!madeAfterUse(*records)) {
    return false;
  }
  std::vector<HistoryEntry> ordered;
  ordered.reserve(records->size());
  for (HistoryEntry& r : *records) {
    if (r.kind == HistoryKind::kMadeDirectory) {
      ordered.push_back(std::move(r));
    }
  }
  for (HistoryEntry& r : *records) {
    if (r.kind != HistoryKind::kMadeDirectory) {
      ordered.push_back(std::move(r));
    }
  }
  *records = std::move(ordered);
  return true;
}

Status putMadeDirectoriesFirst(const std::string& undone, JournalFiles& files,
                               std::vector<HistoryEntry>* records,
                               std::vector<int64_t>* starts) {
  std::vector<HistoryEntry> ordered = *records;
  if (!madeDirectoriesFirst(&ordered)) {
    return Status();
  }
  HistoryJournal recovery(undone, files);
  recovery.tagged(true);
  Status s = recovery.startRecovery(true);
  if (s.ok()) {
    s = recovery.rewrite(ordered);
  }
  if (s.ok()) {
    s = recovery.sync();
  }
  if (s.ok()) {
    s = recovery.install(" -> ", false);
  }
  if (!s.ok()) {
    return Status::wrap(recovery.finish(s, false), "prepare undo history");
  }
  std::vector<HistoryEntry> read;
  if (s = readHistoryAt(undone, &read, starts); !s.ok()) {
    return Status::wrap(s, "prepare undo history");
  }
  *records = std::move(read);
  return Status();
}

bool undoPlace(const HistoryEntry& record, bool dry_run, bool quiet) {
  if (record.kind == HistoryKind::kLostReplaced) {
    log().Warningf(
        "  [LOST] %s: the run replaced what was there, and undo cannot bring "
        "it back",
        record.source);
    return true;
  }
  if (dry_run) {
    log().Infof("  [UNDO] remove directory %s, once empty", record.source);
    return true;
  }
  Status opened;
  const int err = removeEmptyDirectory(record.source, &opened);
  if (err == 0) {
    if (!quiet) {
      log().Infof("  [REMOVED] %s", record.source);
    }
    return true;
  }
  if (err == ENOENT && opened.ok()) {
    return true;  // gone already, as after a retry
  }
  if (err == ENOTEMPTY || err == EEXIST) {
    log().Warningf(
        "  [KEPT] %s: the run made this directory, but it holds other "
        "entries now",
        record.source);
    return false;
  }
  log().Warningf("  [KEPT] %s: the run made this directory: %s", record.source,
                 opened.ok() ? std::strerror(err) : opened.message());
  return false;
}

}  // namespace tolvasp
