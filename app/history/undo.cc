#include "app/history/undo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "app/history/historylog.h"
#include "app/history/journal.h"
#include "app/rename/move.h"
#include "app/rename/movecheck.h"
#include "app/rename/pathkey.h"
#include "base/color.h"
#include "base/elapsed.h"
#include "base/unicode.h"
#include "logging/log.h"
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

enum class MovedBack { kDone, kNotMoved };

// The elements of the working directory's key. A key keeps its last element
// as written, so only an entry whose last element is one of these can be
// the working directory or an ancestor of it: the one refusal that a
// directory going back to a free name can meet and that the kernel would
// not make itself (it refuses a move into itself). Asked once per undo.
class WorkingDirectoryNames {
 public:
  // Whether the entry at path may be the working directory or an ancestor
  // of it; true as well when that cannot be told.
  bool mayName(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
      return true;
    }
    if (!asked_) {
      asked_ = true;
      std::string key;
      known_ = pathKey(".", &key).ok();
      for (size_t at = 0; known_ && at < key.size();) {
        size_t end = key.find('/', at);
        end = end == std::string::npos ? key.size() : end;
        if (end > at) {
          names_.emplace_back(key, at, end - at);
        }
        at = end + 1;
      }
    }
    return !known_ ||
           std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  bool asked_ = false;
  bool known_ = false;
  std::vector<std::string> names_;
};

// Moves target back to source with one rename(2), with the checks every
// move gets wherever the move alone cannot answer them (wd tells where); an
// existing source is never replaced. A missing target with its source there
// is a move that was never made (a run killed between its record and its
// move) or one already undone (an undo killed before it cut its file):
// nothing moves, *result is kNotMoved.
Status moveBack(const HistoryEntry& record, bool dry_run,
                WorkingDirectoryNames& wd, MovedBack* result) {
  *result = MovedBack::kDone;
  struct stat st;
  if (dry_run) {
    if (::lstat(record.target.c_str(), &st) != 0 && errno == ENOENT &&
        ::lstat(record.source.c_str(), &st) == 0) {
      *result = MovedBack::kNotMoved;
    }
    return Status();
  }
  // Going back to a free name, an entry that cannot be the working directory
  // or an ancestor of it has nothing to refuse, and the atomic move itself
  // answers whether it is there. Only when it does not simply succeed are
  // the checks asked, which word the outcome as they always have.
  std::optional<Status> moved;
  if (lstatPath(record.source, &st) == ENOENT && !wd.mayName(record.target)) {
    moved = renameBack(record);
    if (moved->ok()) {
      return Status();
    }
  }
  MoveFindings found;
  Status s = examineMove(record.target, record.source,
                         {.stop_at_missing_source = true}, &found);
  if (!s.ok()) {
    return s;
  }
  if (found.source_missing) {
    if (::lstat(record.source.c_str(), &st) == 0) {
      *result = MovedBack::kNotMoved;
      return Status();
    }
    return Status::fromErrno("rename " + record.target + " -> " + record.source,
                             ENOENT);
  }
  if (found.target_taken) {
    return Status::error(ErrorKind::kExists,
                         "refusing to overwrite: " + record.source, EEXIST);
  }
  // A move already tried and refused is not tried again: the checks passing
  // leave its answer standing.
  return moved ? *moved : renameBack(record);
}

// The keys of the sources whose restore failed. A key depends on them when
// it or one of its ancestors is one, so each question costs the depth of
// the key, not the number of failures.
class FailedRestores {
 public:
  // Keys are clean (resolvedPath gives clean paths), so ancestors are found
  // by cutting at each "/".
  void add(const std::string& source) { keys_.insert(resolvedPath(source)); }
  bool empty() const { return keys_.empty(); }

  bool covers(const std::string& key) const {
    if (key.empty()) {
      return false;
    }
    const bool absolute = key[0] == '/';
    if (keys_.contains(absolute ? "/" : ".") &&
        (absolute || !(key == ".." || key.starts_with("../")))) {
      return true;
    }
    std::string_view k = key;
    for (;;) {
      if (keys_.contains(std::string(k))) {
        return true;
      }
      const size_t slash = k.rfind('/');
      if (slash == std::string_view::npos || slash == 0) {
        return false;
      }
      k = k.substr(0, slash);
    }
  }

  bool dependsOn(const HistoryEntry& record) const {
    if (keys_.empty()) {
      return false;
    }
    auto below_failed = [this](const std::string& key) { return covers(key); };
    for (const std::string* path : {&record.source, &record.target}) {
      if (covers(resolvedPath(*path))) {
        return true;
      }
      // The walk also follows links out of the directory, so a path that
      // only reaches a failed directory through a link depends on it too.
      if (visitDirectoryEntries(writtenDirectory(*path), below_failed)) {
        return true;
      }
    }
    return false;
  }

 private:
  std::unordered_set<std::string> keys_;
};

// The last element of path.
std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The records undone since the file was last cut back, which it still
// lists. A kill leaves them for the next undo to pass over as moves already
// undone: target missing, source there. That holds only while no later move
// back of the batch brought back a name an earlier one vacated or took away
// one it created, so a move back that touches such a name waits for the cut.
// Last elements are compared in lower case: conservative, and it covers a
// file system that ignores case and one entry reached through two links.
class UncutBatch {
 public:
  bool empty() const { return size_ == 0; }

  // Whether the file must be cut back before record is moved back.
  bool mustCutBefore(const HistoryEntry& record) const {
    return size_ > 0 && (size_ >= limit_ || touches(record.target) ||
                         touches(record.source));
  }
  void add(const HistoryEntry& record) {
    names_.insert(toLower(baseName(record.target)));
    names_.insert(toLower(baseName(record.source)));
    ++size_;
  }
  // After a cut. Batches start at one record and double: an undo of a few
  // records is cut back after each, and a kill soon after the start leaves
  // a retry little to pass over.
  void clear() {
    names_.clear();
    size_ = 0;
    limit_ = std::min(limit_ * 2, kMostRecords);
  }

 private:
  static constexpr size_t kMostRecords = 128;

  bool touches(std::string_view path) const {
    return names_.contains(toLower(baseName(path)));
  }

  std::unordered_set<std::string> names_;
  size_t size_ = 0;
  size_t limit_ = 1;
};

// Consumes "<infix><digits>" at the front of *rest.
bool takeNumbered(std::string_view* rest, std::string_view infix) {
  if (!rest->starts_with(infix)) {
    return false;
  }
  rest->remove_prefix(infix.size());
  size_t digits = 0;
  while (digits < rest->size() && (*rest)[digits] >= '0' &&
         (*rest)[digits] <= '9') {
    ++digits;
  }
  rest->remove_prefix(digits);
  return digits > 0;
}

// What name is beside a log named base: 0 none of its files, 1 a run's
// temporary log, 2 an undo's recovery file.
int historyFileKind(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) {
    return 0;
  }
  std::string_view rest = name.substr(base.size());
  const bool run = takeNumbered(&rest, kHistoryTempInfix);
  if (run && rest.empty()) {
    return 1;
  }
  if (!takeNumbered(&rest, kHistoryRecoveryInfix) || !rest.empty()) {
    return 0;
  }
  return 2;
}

// The file undo works on: the newest temporary log a killed run left, when
// it is no older than the log (that run came after the log's), else the
// log. An older log is never undone in place of a killed run's.
std::string fileToUndo(const std::string& log_path,
                       const std::vector<LeftoverHistory>& leftovers) {
  const LeftoverHistory* newest = nullptr;
  for (const LeftoverHistory& f : leftovers) {
    if (!f.recovery && (newest == nullptr || f.mtime_ns >= newest->mtime_ns)) {
      newest = &f;
    }
  }
  if (newest == nullptr) {
    return log_path;
  }
  struct stat st;
  if (::lstat(log_path.c_str(), &st) == 0 &&
      st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec >
          newest->mtime_ns) {
    return log_path;
  }
  return newest->path;
}

}  // namespace

bool isTemporaryHistoryName(std::string_view name, std::string_view log_name) {
  return historyFileKind(name, log_name) != 0;
}

Status findLeftoverHistory(const std::string& log_path,
                           std::vector<LeftoverHistory>* out) {
  out->clear();
  const size_t slash = log_path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : log_path.substr(0, slash + 1);
  const std::string prefix =
      slash == std::string::npos ? "./" : log_path.substr(0, slash + 1);
  const std::string_view base = baseName(log_path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return Status::fromErrno("open " + dir, errno);
  }
  std::vector<LeftoverHistory> found;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const int kind = historyFileKind(e->d_name, base);
    if (kind == 0) {
      continue;
    }
    LeftoverHistory f;
    f.path = prefix + e->d_name;
    f.recovery = kind == 2;
    struct stat st;
    if (::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        heldByAnother(f.path)) {
      continue;
    }
    f.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    found.push_back(std::move(f));
  }
  ::closedir(d);
  if (err != 0) {
    return Status::fromErrno("read " + dir, err);
  }
  std::sort(found.begin(), found.end(),
            [](const LeftoverHistory& a, const LeftoverHistory& b) {
              return a.path < b.path;
            });
  *out = std::move(found);
  return Status();
}

bool undoDependsOn(const HistoryEntry& record,
                   const std::vector<std::string>& failed_sources) {
  FailedRestores failed;
  for (const std::string& source : failed_sources) {
    failed.add(source);
  }
  return failed.dependsOn(record);
}

namespace {

// Which file an undo works on: the log, or the log of a killed run that no
// live process holds and that is no older than the log. Refuses while a run
// is at work; in a real undo the recovery files a killed undo left go.
Status chooseFileToUndo(const UndoSettings& settings, JournalFiles& files,
                        std::string* undone) {
  // A run at work holds the log or a temporary file beside it: nothing is
  // undone under it, and its files are no leftovers of a killed run.
  if (heldByAnother(settings.LastOpDetailFile)) {
    return Status::error(
        ErrorKind::kExists,
        "another tolvasp run is using " + settings.LastOpDetailFile,
        EWOULDBLOCK);
  }
  if (Status s = checkNoOtherRun(settings.LastOpDetailFile, "");
      !s.ok() && !s.isNotFound()) {
    return s;
  }

  std::vector<LeftoverHistory> leftovers;
  if (Status s = findLeftoverHistory(settings.LastOpDetailFile, &leftovers);
      !s.ok() && !s.isNotFound()) {
    return s;
  }
  *undone = fileToUndo(settings.LastOpDetailFile, leftovers);
  if (!settings.DryRun) {
    // The file a killed undo worked on was cut back as it went, so its
    // recovery file, which only ever replaces it whole, holds nothing more.
    for (const LeftoverHistory& f : leftovers) {
      if (int e = f.recovery ? files.remove(f.path) : 0;
          e != 0 && e != ENOENT) {
        return Status::fromErrno("remove " + f.path, e);
      }
    }
  }

  return Status();
}

// The dry run's lines: each record, last first, as undo would take it.
void listUndo(const std::vector<HistoryEntry>& records) {
  WorkingDirectoryNames wd;
  for (size_t k = records.size(); k-- > 0;) {
    MovedBack result;
    (void)moveBack(records[k], true, wd, &result);
    log().Infof(result == MovedBack::kNotMoved ? "  [NOT MOVED] %s -> %s"
                                               : "  [UNDO] %s -> %s",
                records[k].target, records[k].source);
  }
}

// After a forced undo went on past a failure, records before it in the file
// are undone, so the file is written anew with the records not restored and
// replaces the old one once it is right.
Status saveRemaining(const std::string& undone, JournalFiles& files,
                     std::vector<HistoryEntry> records,
                     const std::vector<bool>& restored, bool quoted) {
  std::vector<HistoryEntry> remaining;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!restored[i]) {
      remaining.push_back(std::move(records[i]));
    }
  }
  HistoryJournal recovery(undone, files);
  Status s = recovery.startRecovery(quoted);
  if (s.ok()) {
    s = recovery.rewrite(remaining);
  }
  if (!s.ok()) {
    return recovery.finish(Status::wrap(s, "saving remaining undo operations"),
                           false);
  }
  // From here the recovery file holds the only correct list of the records
  // not undone, so no failure may remove it.
  s = recovery.install(" -> ", false);
  if (!s.ok()) {
    return recovery.finish(Status::wrap(s, "saving remaining undo operations"),
                           true);
  }
  return Status();
}

}  // namespace

Status undoOperations(const UndoSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  JournalFiles& files =
      settings.Files != nullptr ? *settings.Files : realJournalFiles();

  std::string undone;
  if (Status s = chooseFileToUndo(settings, files, &undone); !s.ok()) {
    return s;
  }
  const bool killed_run = undone != settings.LastOpDetailFile;

  std::vector<HistoryEntry> records;
  std::vector<int64_t> starts;
  Status s = readHistoryAt(undone, &records, &starts);
  if (s.isNotFound() || (s.ok() && records.empty())) {
    // A killed run that wrote no record leaves nothing to undo.
    if (s.ok() && killed_run && !settings.DryRun) {
      if (int e = files.remove(undone); e != 0) {
        return Status::fromErrno("remove " + undone, e);
      }
    }
    if (!settings.Quiet) {
      log().Info("no tolvasp operation to undo");
    }
    return Status();
  }
  if (!s.ok()) {
    return s;
  }
  s = validateHistoryPath(undone, records);
  if (!s.ok()) {
    return s;
  }
  // The form follows every record read, so a rewritten log keeps its form
  // even when the record that needed quoting was undone.
  const bool quoted = historyNeedsQuoting(records);
  if (killed_run && (settings.DryRun || !settings.Quiet)) {
    log().Infof("%s the log of an interrupted run: %s",
                settings.DryRun ? "would undo" : "undoing", undone);
  }

  if (settings.DryRun) {
    listUndo(records);
    return Status();
  }

  // The file is cut back after each batch of records undone, so whenever
  // the undo stops, killed or not, it lists what is still to do, and at
  // most the batch's records besides, which a retry passes over.
  HistoryFile progress;
  s = files.openAppend(undone, &progress);
  if (!s.ok()) {
    return Status::wrap(s, "prepare undo history");
  }

  std::vector<bool> restored(records.size(), false);
  FailedRestores failed;
  Status first_error;
  Status cut;
  bool cutting = true;  // the file ends where the batch of records begins
  UncutBatch batch;
  size_t batch_first = 0;  // the batch's first record in the file
  // Where standard error is held, the lines of a batch go out with its cut,
  // and once the file is no longer cut, a record at a time.
  auto cutBatch = [&] {
    if (!batch.empty()) {
      cut = files.truncate(progress, starts[batch_first]);
      batch.clear();
    }
    logging::standardError().flush();
    return cut.ok();
  };
  bool restored_uncut = false;  // a record undone that the file still lists
  int64_t count = 0;
  // Once restores failed, every record is checked against them through its
  // directories. Records that fail move nothing, so a run of them shares one
  // resolution of each directory; the first move made ends it.
  std::optional<ScopedDirectoryCache> directories;
  WorkingDirectoryNames wd;
  for (size_t k = records.size(); k-- > 0;) {
    const HistoryEntry& record = records[k];
    if (!cutting) {
      logging::standardError().flush();
    }
    if (!failed.empty() && !directories) {
      directories.emplace();
    }
    if (failed.dependsOn(record)) {
      log().Errorf(
          "  [SKIPPED] %s -> %s: an enclosing path could not be "
          "restored",
          record.target, record.source);
      failed.add(record.source);
      cutting = false;
      continue;
    }
    if (cutting && batch.mustCutBefore(record) && !cutBatch()) {
      break;
    }
    MovedBack result;
    Status moved = moveBack(record, false, wd, &result);
    if (!moved.ok()) {
      log().Errorf("  [ERROR] %s -> %s: %s", record.target, record.source,
                   moved.message());
      if (first_error.ok()) {
        first_error = moved;
      }
      if (!settings.ForceUndo) {
        break;
      }
      // From here the file is not cut but rewritten at the end.
      if (cutting && !cutBatch()) {
        break;
      }
      cutting = false;
      failed.add(record.source);
      continue;
    }
    restored[k] = true;
    if (result == MovedBack::kNotMoved) {
      if (!settings.Quiet) {
        log().Infof("  [NOT MOVED] %s -> %s", record.target, record.source);
      }
    } else {
      directories.reset();
      ++count;
      if (!settings.Quiet) {
        log().Infof("  [%s] %s -> %s", green("DONE"), record.target,
                    record.source);
      }
    }
    if (!cutting) {
      restored_uncut = true;
      continue;
    }
    // After the first record the log is removed, never left empty, so a
    // kill in between leaves that record for the next undo to pass over.
    if (k == 0) {
      continue;
    }
    batch.add(record);
    batch_first = k;
  }
  // A plain undo stopped at a failure: the file must end before the record
  // that failed. When everything is undone the file goes instead.
  if (cutting && !first_error.ok() && cut.ok()) {
    (void)cutBatch();
  }
  Status closed = files.close(progress);

  if (!settings.Quiet) {
    log().Infof("%d path(s) renamed back in %.3f seconds", count,
                secondsSince(start));
  }
  if (!cut.ok() || !closed.ok()) {
    return Status::wrap(cut.ok() ? closed : cut,
                        "saving remaining undo operations");
  }
  if (cutting) {
    // Every record is undone, or a plain undo stopped at one: the file
    // already holds exactly the records not undone.
    if (int e = first_error.ok() ? files.remove(undone) : 0; e != 0) {
      return Status::fromErrno("remove " + undone, e);
    }
    return first_error;
  }

  if (!restored_uncut) {
    return first_error;
  }
  if (Status saved =
          saveRemaining(undone, files, std::move(records), restored, quoted);
      !saved.ok()) {
    return saved;
  }
  return first_error;
}

}  // namespace tolvasp
