#include "app/tolvasp/run/clear.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "app/history/log/historylog.h"
#include "app/history/log/leftovers.h"
#include "app/history/log/olderlogs.h"
#include "app/rename/identity/pathkey.h"
#include "app/tolvasp/run/clearkept.h"
#include "base/dirreader.h"
#include "base/pathtext.h"
#include "logging/logger.h"

namespace tolvasp {
namespace {

logging::Logger& log() {
  static logging::Logger logger = logging::MustGetLogger("tolvasp");
  return logger;
}

struct Entry {
  std::string name;
  bool is_dir = false;
};

// The entries of dir sorted by name, typed without following links.
Status listDirectory(const std::string& dir, std::vector<Entry>* out) {
  std::vector<Entry> entries;
  Status s = forEachEntry(dir, cleanPath(dir), [&](const DirectoryEntry& e) {
    Entry entry{std::string(e.name), e.type == DT_DIR};
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      entry.is_dir = ::lstat(joinPath(dir, e.name).c_str(), &st) == 0 &&
                     S_ISDIR(st.st_mode);
    }
    entries.push_back(std::move(entry));
    return true;
  });
  if (!s.ok()) {
    return s;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  *out = std::move(entries);
  return Status();
}

// The log itself, the logs of earlier runs kept beside it, or a temporary
// log or recovery file that a killed run or undo left beside it.
bool isClearedName(const Options& opts, std::string_view name) {
  return name == opts.LastOpDetailFile ||
         isOlderLogName(name, opts.LastOpDetailFile) ||
         isTemporaryHistoryName(name, opts.LastOpDetailFile);
}

// Whether a file beside a log (an earlier run's log, a temporary or
// recovery file) is this user's to clear now.
bool mayClearBesideLog(const Options& opts, const std::string& path,
                       const std::string& shown, const struct stat& st) {
  // Another user's file is not this user's to clear, whoever may.
  if (!ownHistoryFile(st.st_uid)) {
    log().Warningf("skipping %s: it is owned by uid %d, not by you or root",
                   shown, static_cast<int64_t>(st.st_uid));
    return false;
  }
  // A temporary file that a live run or undo holds is still being written.
  if (heldByAnother(path)) {
    return false;
  }
  // An earlier run's log that may not be trusted is left as it is.
  if (isOlderLogName(lastElement(shown), opts.LastOpDetailFile)) {
    if (Status trust = checkHistoryTrusted(path); !trust.ok()) {
      log().Warningf("skipping %s: %s", shown, trust.message());
      return false;
    }
  }
  return true;
}

// The entries kept aside that the log at path names (listed in a dry run).
// They go before the log, so that a failure leaves it naming those still
// there.
Status removeKeptEntries(const Options& opts, const std::string& path) {
  for (const std::string& kept : keptEntriesOf(path)) {
    const std::string kept_shown = cleanPath(kept);
    if (opts.DryRun) {
      log().Infof("would remove: %s", kept_shown);
      continue;
    }
    if (Status s = removeKeptEntry(kept); !s.ok()) {
      return s;
    }
    if (!opts.Quiet) {
      log().Infof("removed: %s", kept_shown);
    }
  }
  return Status();
}

// clear(), counting in *removed the logs removed (or listed in a dry run).
Status clearCounting(const Options& opts, const std::string& path,
                     int64_t depth, int64_t* removed) {
  if (opts.MaxDepth > 0 && depth > opts.MaxDepth) {
    return Status();
  }
  const std::string shown = cleanPath(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Status();
    }
    return Status::fromErrno("lstat " + shown, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    std::vector<Entry> entries;
    Status s = listDirectory(path, &entries);
    if (s.isNotFound()) {
      return Status();  // removed since it was looked up
    }
    if (!s.ok()) {
      return s;
    }
    for (const Entry& e : entries) {
      const bool taken =
          e.is_dir ? opts.Recursive : isClearedName(opts, e.name);
      if (!taken) {
        continue;
      }
      s = clearCounting(opts, joinPath(path, e.name),
                        e.is_dir ? depth + 1 : depth, removed);
      if (!s.ok()) {
        return s;
      }
    }
    return Status();
  }
  if (!isClearedName(opts, lastElement(shown))) {
    return Status();
  }
  // A run or an undo at work in the directory owns its logs and the entries
  // they keep until it ends; taken anew per file, as clearing goes on.
  HistoryFile lock;
  if (!opts.DryRun) {
    if (Status s = lockHistoryDirectory(path, &lock); !s.ok()) {
      return s;
    }
  }
  if (lastElement(shown) != opts.LastOpDetailFile &&
      !mayClearBesideLog(opts, path, shown, st)) {
    return Status();
  }
  if (Status s = removeKeptEntries(opts, path); !s.ok()) {
    return s;
  }
  if (opts.DryRun) {
    log().Infof("would remove: %s", shown);
    ++*removed;
    return Status();
  }
  // unlink(2) removes a symbolic link itself, never what it points at.
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) {
      return Status();
    }
    return Status::fromErrno("remove " + shown, errno);
  }
  ++*removed;
  if (!opts.Quiet) {
    log().Infof("removed: %s", shown);
  }
  return Status();
}

}  // namespace

Status clear(const Options& opts, const std::string& path, int64_t depth) {
  int64_t removed = 0;
  Status s = clearCounting(opts, path, depth, &removed);
  if (!s.ok() || removed != 0 || opts.Quiet) {
    return s;
  }
  // A log path given by name that turns out to be a directory would
  // otherwise end in silence, as if the log had been removed.
  const std::string shown = cleanPath(path);
  struct stat st;
  if (lastElement(shown) == opts.LastOpDetailFile &&
      ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    log().Warningf("%s nothing: %s is a directory, not a history log",
                   opts.DryRun ? "would remove" : "removed", shown);
  }
  return s;
}

}  // namespace tolvasp
