#include "app/history/undo/undo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/history/log/historylog.h"
#include "app/history/log/historypath.h"
#include "app/history/log/journal.h"
#include "app/history/log/leftovers.h"
#include "app/history/undo/restore.h"
#include "app/rename/applying/execute.h"
#include "app/rename/applying/move.h"
#include "app/rename/applying/observer.h"
#include "app/rename/applying/parallel.h"
#include "app/rename/identity/movecheck.h"
#include "app/rename/identity/pathkey.h"
#include "app/rename/identity/trusteddir.h"
#include "base/color.h"
#include "base/elapsed.h"
#include "base/pathtext.h"
#include "base/quote.h"
#include "base/threads/batching.h"
#include "base/threads/lanes.h"
#include "base/threads/mutex.h"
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

// The kernel itself refuses to replace an entry that appeared at the source
// since it was checked.
Status renameBack(const HistoryEntry& record, const MoveEnd& from,
                  const MoveEnd& to) {
  bool taken = false;
  Status s = moveWithoutReplacing(record.target, from, record.source, to,
                                  " -> ", &taken);
  if (s.ok() && taken) {
    return Status::error(ErrorKind::kExists,
                         "refusing to overwrite: " + record.source, EEXIST);
  }
  return s;
}

enum class MovedBack { kDone, kNotMoved };

// The last element of path, ended by path's own terminator, as the *at
// calls take it.
const char* nameOf(const std::string& path) {
  return path.c_str() + directoryPrefix(path).size();
}

// The directories that moves back are made in, each opened through links
// that this user or root owns only, as the records' paths name them now.
// The last one is kept while moves back stay in it: such a move renames an
// entry of the directory, never one its path goes through.
class BackDirectories {
 public:
  // Both ends of record's move back: *from its target, *to its source,
  // each the descriptor of its directory and its last element. *failed
  // tells which end could not be placed (the target's is tried first).
  Status place(const HistoryEntry& record, MoveEnd* from, MoveEnd* to,
               const std::string** failed) {
    const std::string_view from_dir = writtenDirectory(record.target);
    const std::string_view to_dir = writtenDirectory(record.source);
    // A move between directories may rename one that a kept path goes
    // through, so nothing is kept across one.
    if (crossed_ || from_dir != to_dir) {
      forget();
    }
    crossed_ = from_dir != to_dir;
    *failed = &record.target;
    if (Status s = open(from_dir, &kept_, &kept_dir_); !s.ok()) {
      return s;
    }
    *from = MoveEnd{kept_.dir, nameOf(record.target), kept_.dev};
    if (from_dir == to_dir) {
      *to = MoveEnd{kept_.dir, nameOf(record.source), kept_.dev};
      return Status();
    }
    *failed = &record.source;
    std::string other_dir;
    if (Status s = open(to_dir, &other_, &other_dir); !s.ok()) {
      return s;
    }
    *to = MoveEnd{other_.dir, nameOf(record.source), other_.dev};
    return Status();
  }
  // After a move between directories.
  void forget() {
    kept_.reset();
    kept_dir_.clear();
    other_.reset();
  }

 private:
  struct Opened {
    DirectoryHandle handle;
    int dir = -1;  // handle's descriptor, or AT_FDCWD
    dev_t dev = 0;
    void reset() {
      handle.reset();
      dir = -1;
      dev = 0;
    }
  };

  // Opens dir into *slot unless *slot_dir says it holds it already.
  static Status open(std::string_view dir, Opened* slot,
                     std::string* slot_dir) {
    if (slot->dir != -1 && *slot_dir == dir) {
      return Status();
    }
    slot->reset();
    slot_dir->clear();
    struct stat st;
    if (dir == ".") {
      // The working directory is held by the process and never changes.
      if (::stat(".", &st) != 0) {
        return Status::fromErrno("stat .", errno);
      }
      slot->dir = AT_FDCWD;
    } else {
      int fd = -1;
      if (Status s = openTrustedDirectory(dir, &fd); !s.ok()) {
        return s;
      }
      slot->handle.reset(fd);
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        slot->reset();
        return Status::fromErrno("stat " + std::string(dir), err);
      }
      slot->dir = fd;
    }
    slot->dev = st.st_dev;
    slot_dir->assign(dir);
    return Status();
  }

  Opened kept_;
  std::string kept_dir_;
  Opened other_;
  bool crossed_ = false;  // the last move placed left its directory
};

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
    const std::string_view name = lastElement(path);
    if (name.empty() || name == "." || name == "..") {
      return true;
    }
    if (!asked_) {
      asked_ = true;
      std::string key;
      known_ = pathKey(".", &key).ok();
      // The directory the command was started in is kept as well.
      key += "/" + startingDirectoryKey();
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

// Whether an entry is at path now, looked up as a move back reaches it:
// in its directory opened through trusted links only. *there is false when
// that directory cannot be opened; the refusal of an untrusted link, or the
// error of opening, is returned.
Status entryThere(const std::string& path, bool* there) {
  BackDirectories dirs;
  const HistoryEntry at{path, path};
  MoveEnd unused;
  MoveEnd end;
  const std::string* failed = nullptr;
  Status s = dirs.place(at, &unused, &end, &failed);
  *there = s.ok() && lookAt(end) == 0;
  return s;
}

// The rest of a move back once the rename alone did not simply succeed
// (moved holds its outcome) or was not tried, from what the checks found:
// they word the outcome as they always have, and a rename not yet tried is
// made when they pass. What
// decides that nothing is to move is asked where the move is made, from and
// to, not by path: a path may reach elsewhere by now.
Status answerMoveBack(const HistoryEntry& record, const MoveEnd& from,
                      const MoveEnd& to, const MoveFindings& found,
                      std::optional<Status> moved, MovedBack* result) {
  if (found.source_missing && lookAt(from) == ENOENT) {
    if (lookAt(to) == 0) {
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
  return moved ? *moved : renameBack(record, from, to);
}

// answerMoveBack after the checks, asked in full.
Status checkMoveBack(const HistoryEntry& record, const MoveEnd& from,
                     const MoveEnd& to, std::optional<Status> moved,
                     MovedBack* result) {
  MoveFindings found;
  Status s = examineMove(record.target, record.source,
                         {.stop_at_missing_source = true}, &found);
  if (!s.ok()) {
    return s;
  }
  return answerMoveBack(record, from, to, found, std::move(moved), result);
}

// A move back whose directories could not be opened. A link of another
// user on the way refuses it; otherwise the target's directory being gone
// with the source there is a move never made, and anything else fails as
// the rename would.
Status unplacedMoveBack(const HistoryEntry& record, const Status& placed,
                        const std::string& failed, MovedBack* result) {
  if (isUntrustedLink(placed)) {
    return placed;
  }
  if (&failed == &record.target) {
    bool there = false;
    Status s = entryThere(record.source, &there);
    if (isUntrustedLink(s)) {
      return s;
    }
    if (there) {
      *result = MovedBack::kNotMoved;
      return Status();
    }
  }
  return Status::fromErrno("rename " + record.target + " -> " + record.source,
                           placed.sys_errno());
}

// Moves target back to source with one rename(2), relative to the
// directories as dirs opens them, with the checks every move gets wherever
// the move alone cannot answer them (wd tells where); an existing source is
// never replaced. A missing target with its source there is a move that was
// never made (a run killed between its record and its move) or one already
// undone (an undo killed before it cut its file): nothing moves, *result is
// kNotMoved. A dry run only tells which.
Status moveBack(const HistoryEntry& record, bool dry_run,
                WorkingDirectoryNames& wd, BackDirectories& dirs,
                MovedBack* result) {
  *result = MovedBack::kDone;
  MoveEnd from;
  MoveEnd to;
  const std::string* failed = nullptr;
  if (Status placed = dirs.place(record, &from, &to, &failed); !placed.ok()) {
    Status s = unplacedMoveBack(record, placed, *failed, result);
    return dry_run && !isUntrustedLink(s) ? Status() : s;
  }
  if (dry_run) {
    if (lookAt(from) == ENOENT && lookAt(to) == 0) {
      *result = MovedBack::kNotMoved;
    }
    return Status();
  }
  // An entry that cannot be the working directory or an ancestor of it has
  // nothing to refuse that the no-overwrite move would not refuse itself:
  // it answers whether the name back is free (a case-only rename included),
  // so nothing is looked at first. Only when it does not simply succeed are
  // the checks asked, which word the outcome as they always have.
  MoveFindings found;
  if (Status s = examineMove(
          record.target, record.source,
          {.cannot_be_working_directory = !wd.mayName(record.target),
           .may_not_replace = true,
           .stop_at_missing_source = true},
          &found);
      !s.ok()) {
    return s;
  }
  if (!found.left_to_move) {
    return answerMoveBack(record, from, to, found, std::nullopt, result);
  }
  Status moved = renameBack(record, from, to);
  if (moved.ok()) {
    return Status();
  }
  return checkMoveBack(record, from, to, std::move(moved), result);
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
      // The root is asked about above, with the rule for "..".
      if (!upOneDirectory(&k) || k == "/") {
        return false;
      }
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

// Whether record may join a phase: it stays in its directory as written,
// and its names are ones the kernel reads as written, relative to it.
bool movesWithinItsDirectory(const HistoryEntry& record) {
  if (isPlaceRecord(record)) {
    return false;
  }
  const std::string_view name = lastElement(record.target);
  const std::string_view back = lastElement(record.source);
  return writtenDirectory(record.target) == writtenDirectory(record.source) &&
         !name.empty() && !back.empty() && name != "." && name != ".." &&
         back != "." && back != ".." &&
         record.source.find('\0') == std::string::npos &&
         record.target.find('\0') == std::string::npos;
}

// A phase of records planned by the phase engine: records [first, end) of
// the file, handed to it in undo order, so that the record at place p of
// the phase's order is end - 1 - p. Each stays in one directory, known by
// identity, and its moves keep undo order on one thread; it ends before a
// record that leaves its directory as written, one in a directory that
// cannot be found, a name the kernel would read otherwise, or a name (in
// lower case) that an earlier record of the phase touched in the same
// directory; so after a kill every record of it is either done or not, as a
// retry tells.
struct UndoPhase {
  const size_t end;
  const PlannedPathPhase planned;
  const size_t first = end - planned.end;
  size_t record(size_t place) const { return end - 1 - place; }
};

// Plans the phase whose last record is records[end - 1], its directories
// looked up now, after every later record was moved back.
UndoPhase planPhase(const std::vector<HistoryEntry>& records, size_t end) {
  auto move_at = [&](size_t place, std::string_view* dir,
                     std::string_view* from, std::string_view* to) {
    const HistoryEntry& r = records[end - 1 - place];
    if (!movesWithinItsDirectory(r)) {
      return false;
    }
    *dir = writtenDirectory(r.target);
    *from = r.target;
    *to = r.source;
    return true;
  };
  return UndoPhase{end, planPathPhase(move_at, end, 0, kLeastUndoPhaseRecords,
                                      kUndoPhaseRecords)};
}

// Tells seen how the move back of record ended.
void tellMovedBack(const HistoryEntry& record, const Status& moved,
                   MovedBack result, LockedObserver& seen) {
  if (!moved.ok()) {
    seen.failed(record.target, record.source, moved);
  } else if (result == MovedBack::kNotMoved) {
    seen.notMoved(record.target, record.source);
  } else {
    seen.made(record.target, record.source, true);
  }
}

// Undoes phase on threads, through the phase engine: each entry is first
// looked at relative to its directory, and only when none is a directory or
// a link is each renamed back relative to it (kNotTried: the serial loop
// does them). Marks each record undone, or found undone already, in
// *restored and adds the moves made to *count. On kFailed, *error is the
// failure of the record first in undo order.
PhaseRun undoOnThreads(const std::vector<HistoryEntry>& records,
                       const UndoPhase& phase, size_t threads,
                       LockedObserver& seen, std::vector<bool>* restored,
                       int64_t* count, Status* error) {
  enum State : unsigned char { kUntried, kPresent, kMissing, kDone, kNotMoved };
  // Per record of the phase; each element is written by one thread only.
  std::vector<unsigned char> states(phase.end - phase.first, kUntried);
  auto fits = [&](int dir, size_t place) {
    const size_t k = phase.record(place);
    struct stat st;
    const int err =
        ::fstatat(dir, nameOf(records[k].target), &st, AT_SYMLINK_NOFOLLOW) == 0
            ? 0
            : errno;
    if (err == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      states[k - phase.first] = kPresent;
    } else if (err == ENOENT) {
      states[k - phase.first] = kMissing;
    } else {
      return false;
    }
    return true;
  };
  auto step = [&](int dir, dev_t dev, size_t place) {
    const size_t k = phase.record(place);
    const HistoryEntry& record = records[k];
    unsigned char& state = states[k - phase.first];
    MovedBack result = MovedBack::kDone;
    Status s;
    // Where the fast rename does not simply succeed, the checks word the
    // outcome as the serial loop's would; none renames by path again. An
    // entry just looked at as no directory is a listed file to the checks.
    const MoveEnd from{dir, nameOf(record.target), dev};
    const MoveEnd to{dir, nameOf(record.source), dev};
    MoveFindings found;
    if (state == kPresent &&
        examineMove(record.target, record.source,
                    {.listed_file = true, .may_not_replace = true}, &found)
            .ok() &&
        found.left_to_move) {
      if (Status moved = renameBack(record, from, to); !moved.ok()) {
        s = checkMoveBack(record, from, to, std::move(moved), &result);
      }
    } else {
      s = checkMoveBack(
          record, from, to,
          Status::fromErrno("rename " + record.target + " -> " + record.source,
                            ENOENT),
          &result);
    }
    tellMovedBack(record, s, result, seen);
    if (s.ok()) {
      state = result == MovedBack::kDone ? kDone : kNotMoved;
    }
    return s;
  };
  Status moved;
  const PhaseRun ran =
      runPathPhase(phase.planned.moves, threads, fits, step, &moved);
  if (ran == PhaseRun::kNotTried) {
    return ran;
  }
  for (size_t i = phase.first; i < phase.end; ++i) {
    const unsigned char state = states[i - phase.first];
    *count += state == kDone ? 1 : 0;
    (*restored)[i] = state == kDone || state == kNotMoved;
  }
  if (ran == PhaseRun::kFailed) {
    *error = moved;
  }
  return ran;
}

// The file undo works on: the newest temporary log a killed run left, when
// it is no older than the log (that run came after the log's), else the
// log. An older log is never undone in place of a killed run's.
std::string fileToUndo(const std::string& log_path,
                       const std::vector<LeftoverHistory>& leftovers) {
  const LeftoverHistory* newest = nullptr;
  for (const LeftoverHistory& f : leftovers) {
    if (!f.recovery && !f.foreign &&
        (newest == nullptr || f.mtime_ns >= newest->mtime_ns)) {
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
  for (const LeftoverHistory& f : leftovers) {
    if (f.foreign) {
      log().Warningf("skipping %s: it is owned by uid %d, not by you or root",
                     shown(f.path), static_cast<int64_t>(f.owner));
    }
  }
  *undone = fileToUndo(settings.LastOpDetailFile, leftovers);
  if (!settings.DryRun) {
    // The file a killed undo worked on was cut back as it went, and the log
    // a killed run was writing anew still lists every record, so the file
    // that was to replace either of them whole holds nothing more.
    for (const LeftoverHistory& f : leftovers) {
      if (int e = f.recovery && !f.foreign ? files.remove(f.path) : 0;
          e != 0 && e != ENOENT) {
        return Status::fromErrno("remove " + f.path, e);
      }
    }
  }

  return Status();
}

// A last line that a kill cut short, with the source of its record still
// there, is a record whose move was never made: it is reported and taken
// off the records, whether or not it reads as one. One whose source is gone
// stays a record, so that a log written by hand without its last line feed
// is undone whole.
void passOverCutRecord(const std::string& undone, const CutRecord& cut,
                       const UndoSettings& settings,
                       std::vector<HistoryEntry>* records,
                       std::vector<int64_t>* starts) {
  if (!cut.present) {
    return;
  }
  const bool show = settings.DryRun || !settings.Quiet;
  if (!cut.parsed) {
    if (show) {
      log().Infof("  [NOT MOVED] line %d of %s: a record cut short", cut.line,
                  undone);
    }
    return;
  }
  const HistoryEntry& last = records->back();
  bool there = false;
  (void)entryThere(last.source, &there);
  if (!there) {
    return;
  }
  if (show) {
    log().Infof("  [NOT MOVED] %s -> %s", shown(last.target),
                shown(last.source));
  }
  records->pop_back();
  starts->pop_back();
}

// The tree as it would be after the moves back that a dry run has listed so
// far, told without moving anything: the entry at a path is traced back
// through those moves, last first, to where it is now. A move back of a
// directory takes the paths below it along. Paths are compared clean, as
// written.
class PreviewTree {
 public:
  // Whether an entry would be at path.
  bool present(std::string_view path) const {
    std::string at = cleanPath(path);
    size_t bound = moves_.size();
    for (;;) {
      // The last listed move before bound that reached at or an ancestor.
      size_t latest = bound;
      std::string_view prefix;
      forEachPrefix(at, [&](std::string_view p) {
        auto found = touched_.find(std::string(p));
        if (found == touched_.end()) {
          return;
        }
        const std::vector<size_t>& moves = found->second;
        auto before = std::lower_bound(moves.begin(), moves.end(), bound);
        if (before != moves.begin() &&
            (latest == bound || *(before - 1) > latest)) {
          latest = *(before - 1);
          prefix = p;
        }
      });
      if (latest == bound) {
        return existsNow(at);
      }
      const Move& m = moves_[latest];
      if (prefix != m.to) {
        return false;  // moved away from there
      }
      at = m.from + at.substr(prefix.size());
      bound = latest;
    }
  }
  // The entry at from would be moved to to.
  void moved(std::string_view from, std::string_view to) {
    const size_t n = moves_.size();
    moves_.push_back({cleanPath(from), cleanPath(to)});
    touched_[moves_.back().from].push_back(n);
    if (moves_.back().to != moves_.back().from) {
      touched_[moves_.back().to].push_back(n);
    }
  }

 private:
  struct Move {
    std::string from;
    std::string to;
  };
  template <typename Fn>
  static void forEachPrefix(std::string_view path, Fn fn) {
    for (size_t at = path.find('/', 1); at != std::string_view::npos;
         at = path.find('/', at + 1)) {
      fn(path.substr(0, at));
    }
    fn(path);
  }
  // Whether path names an entry now, looked up as the undo would.
  static bool existsNow(const std::string& path) {
    bool there = false;
    (void)entryThere(path, &there);
    return there;
  }

  std::vector<Move> moves_;
  std::unordered_map<std::string, std::vector<size_t>> touched_;
};

// The dry run's lines: each record, last first, as undo would take it, in
// the tree as the moves back listed before it would leave it. A record that
// undo would refuse for a link on its way is listed as the error it would
// be, and the first such error is returned.
Status listUndo(const std::vector<HistoryEntry>& records,
                LockedObserver& seen) {
  WorkingDirectoryNames wd;
  BackDirectories dirs;
  PreviewTree tree;
  Status first;
  for (size_t k = records.size(); k-- > 0;) {
    const HistoryEntry& record = records[k];
    if (isPlaceRecord(record)) {
      undoPlace(record, true, false);
      continue;
    }
    MovedBack result;
    if (Status s = moveBack(record, true, wd, dirs, &result); !s.ok()) {
      tellMovedBack(record, s, result, seen);
      if (first.ok()) {
        first = s;
      }
      continue;
    }
    const bool not_moved =
        !tree.present(record.target) && tree.present(record.source);
    log().Infof(not_moved ? "  [NOT MOVED] %s -> %s" : "  [UNDO] %s -> %s",
                shown(record.target), shown(record.source));
    if (!not_moved) {
      tree.moved(record.target, record.source);
    }
  }
  return first;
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
  recovery.tagged(historyNeedsTags(remaining));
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

// How the moves back of an undo ended.
struct UndoEnd {
  int64_t count = 0;  // moves made
  Status first_error;
  Status cut;           // the last cut of the file; an error stopped the undo
  bool cutting = true;  // the file ends where the records undone begin
  bool restored_uncut = false;  // a record undone that the file still lists
  bool interrupted = false;     // a stop ended the moves back
  std::vector<bool> restored;   // per record: undone, or found undone
};

// The moves back of one undo, last record first, with the file cut back
// after each batch of them, so that whenever the undo stops, killed or not,
// it lists what is still to do, and at most the batch's records besides,
// which a retry passes over. Past the first record, a phase of records in
// many directories goes on threads.
class UndoLoop {
 public:
  UndoLoop(const UndoSettings& settings, JournalFiles& files,
           HistoryFile& progress, const std::vector<HistoryEntry>& records,
           const std::vector<int64_t>& starts, LockedObserver& seen)
      : settings_(settings),
        seen_(seen),
        files_(files),
        progress_(progress),
        records_(records),
        starts_(starts),
        threads_(settings.Serial || settings.ForceUndo
                     ? 1
                     : laneCount(settings.Threads)),
        phase_from_(records.size() - 1) {
    end_.restored.assign(records.size(), false);
  }

  // Moves every record back; a plain undo stops at the first failure, any
  // undo at a failed cut.
  UndoEnd run() {
    for (size_t k = records_.size(); k-- > 0;) {
      if (threads_ > 1 && k < phase_from_) {
        const Step step = tryPhase(&k);
        if (step == Step::kStop) {
          break;
        }
        if (step == Step::kDone) {
          continue;
        }
      }
      if (!undoRecord(k)) {
        break;
      }
    }
    // A plain undo stopped at a failure: the file must end before the record
    // that failed. When everything is undone the file goes instead.
    if (end_.cutting && !end_.first_error.ok() && end_.cut.ok()) {
      (void)cutBatch();
    }
    return std::move(end_);
  }

 private:
  enum class Step {
    kSerial,  // the record is undone by the serial loop
    kDone,    // a phase undone on threads; *k is its first record
    kStop,
  };

  // Cuts the file back to the batch's first record. Where standard error is
  // held, the lines of a batch go out with its cut.
  bool cutBatch() {
    if (!batch_.empty()) {
      end_.cut = files_.truncate(progress_, starts_[batch_first_]);
      batch_.clear();
    }
    seen_.batchOver();
    return end_.cut.ok();
  }

  // Plans the phase that ends with record *k and undoes it on threads when
  // it is worth it.
  Step tryPhase(size_t* k) {
    const UndoPhase phase = planPhase(records_, *k + 1);
    // A record below phase_from_ starts the next phase tried.
    phase_from_ = phase.first;
    if (!phase.planned.on_threads) {
      return Step::kSerial;
    }
    // The file must end where the phase begins: a kill on the threads leaves
    // each of its records done or not, and nothing else undone.
    if (!cutBatch()) {
      return Step::kStop;
    }
    switch (undoOnThreads(records_, phase, threads_, seen_, &end_.restored,
                          &end_.count, &end_.first_error)) {
      case PhaseRun::kNotTried:
        return Step::kSerial;
      case PhaseRun::kFailed: {
        // The records undone are no longer a suffix of the file: it is
        // written anew with exactly those not undone.
        end_.interrupted = isInterruption(end_.first_error);
        end_.cutting = false;
        const auto from = end_.restored.begin() + phase.first;
        const auto to = end_.restored.begin() + phase.end;
        end_.restored_uncut = std::find(from, to, true) != to;
        return Step::kStop;
      }
      case PhaseRun::kDone:
        if (phase.first > 0) {
          end_.cut = files_.truncate(progress_, starts_[phase.first]);
        }
        seen_.batchOver();
        if (!end_.cut.ok()) {
          return Step::kStop;
        }
        *k = phase.first;
        return Step::kDone;
    }
    return Step::kSerial;
  }

  // Undoes record k, or skips it when it depends on a failed restore.
  // False: the undo stops here.
  bool undoRecord(size_t k) {
    const HistoryEntry& record = records_[k];
    if (stopRequested()) {
      end_.interrupted = true;
      if (end_.first_error.ok()) {
        end_.first_error = interruptedStatus();
      }
      return false;
    }
    // Once the file is no longer cut, the lines go out a record at a time.
    if (!end_.cutting) {
      seen_.batchOver();
    }
    if (isPlaceRecord(record)) {
      return undoPlaceRecord(k);
    }
    if (!failed_.empty() && !directories_) {
      directories_.emplace();
    }
    if (failed_.dependsOn(record)) {
      seen_.skipped(record.target, record.source);
      failed_.add(record.source);
      end_.cutting = false;
      return true;
    }
    if (end_.cutting && batch_.mustCutBefore(record.target, record.source) &&
        !cutBatch()) {
      return false;
    }
    MovedBack result;
    Status moved = moveBack(record, false, wd_, dirs_, &result);
    tellMovedBack(record, moved, result, seen_);
    if (!moved.ok()) {
      if (end_.first_error.ok()) {
        end_.first_error = moved;
      }
      if (!settings_.ForceUndo) {
        return false;
      }
      // From here the file is not cut but rewritten at the end.
      if (end_.cutting && !cutBatch()) {
        return false;
      }
      end_.cutting = false;
      failed_.add(record.source);
      return true;
    }
    end_.restored[k] = true;
    if (result == MovedBack::kDone) {
      directories_.reset();
      ++end_.count;
    }
    if (!end_.cutting) {
      end_.restored_uncut = true;
      return true;
    }
    // After the first record the log is removed, never left empty, so a
    // kill in between leaves that record for the next undo to pass over.
    if (k > 0) {
      batch_.add(record.target, record.source);
      batch_first_ = k;
    }
    return true;
  }

  // A record of a directory made or an entry lost, which moves nothing
  // back and never fails: it is done, and cut off with the batch.
  bool undoPlaceRecord(size_t k) {
    const HistoryEntry& record = records_[k];
    if (end_.cutting && batch_.mustCutBefore(record.target, record.source) &&
        !cutBatch()) {
      return false;
    }
    // A folder that stays after records failed may still hold one of
    // them: its record stays for the retry, which is not cut past.
    if (!undoPlace(record, false, settings_.Quiet) && !end_.first_error.ok()) {
      end_.cutting = false;
      return true;
    }
    end_.restored[k] = true;
    if (!end_.cutting) {
      end_.restored_uncut = true;
    } else if (k > 0) {
      batch_.add(record.target, record.source);
      batch_first_ = k;
    }
    return true;
  }

  const UndoSettings& settings_;
  LockedObserver& seen_;
  JournalFiles& files_;
  HistoryFile& progress_;
  const std::vector<HistoryEntry>& records_;
  const std::vector<int64_t>& starts_;
  const size_t threads_;
  size_t phase_from_;
  UndoEnd end_;
  FailedRestores failed_;
  CutBatch batch_{/*first_limit=*/1, /*most=*/128};
  size_t batch_first_ = 0;  // the batch's first record in the file
  // Once restores failed, every record is checked against them through its
  // directories. Records that fail move nothing, so a run of them shares one
  // resolution of each directory; the first move made ends it.
  std::optional<ScopedDirectoryCache> directories_;
  WorkingDirectoryNames wd_;
  BackDirectories dirs_;
};

}  // namespace

namespace {

// The records of the file undo works on, read and checked. Sets *nothing
// when there is nothing to undo (said so; a killed run's log that holds no
// record is removed).
Status readUndone(const UndoSettings& settings, JournalFiles& files,
                  const std::string& undone, bool killed_run,
                  UndoOutcome& outcome, std::vector<HistoryEntry>* records,
                  std::vector<int64_t>* starts, CutRecord* cut, bool* nothing) {
  *nothing = false;
  Status s = readHistoryAt(undone, records, starts, cut);
  if (s.isNotFound() || (s.ok() && records->empty() && !cut->present)) {
    *nothing = true;
    outcome.no_log = s.isNotFound() && !killed_run;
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
  return validateHistoryPath(undone, *records);
}

// After the moves back: the outcome told, the last line, and the file
// removed, left as it is or written anew with the records not undone.
Status endUndo(const UndoSettings& settings, JournalFiles& files,
               const std::string& undone, std::vector<HistoryEntry> records,
               bool quoted, UndoEnd end, const Status& closed,
               std::chrono::steady_clock::time_point start,
               UndoOutcome& outcome) {
  outcome.moved_back = end.count;
  // Told only where the failed record's error is the one returned.
  outcome.stopped_at_record = !settings.ForceUndo && !end.interrupted &&
                              !end.first_error.ok() && end.cut.ok() &&
                              closed.ok();

  if (!settings.Quiet) {
    log().Infof("%d path(s) renamed back in %.3f seconds", end.count,
                secondsSince(start));
  }
  if (!end.cut.ok() || !closed.ok()) {
    return Status::wrap(end.cut.ok() ? closed : end.cut,
                        "saving remaining undo operations");
  }
  // A stop, even after a failed record, is what the caller is told of.
  if (end.interrupted) {
    end.first_error = interruptedStatus();
  }
  if (end.cutting) {
    // Every record is undone, or a plain undo stopped at one: the file
    // already holds exactly the records not undone.
    if (int e = end.first_error.ok() ? files.remove(undone) : 0; e != 0) {
      return Status::fromErrno("remove " + undone, e);
    }
    return end.first_error;
  }
  if (!end.restored_uncut) {
    return end.first_error;
  }
  if (Status saved = saveRemaining(undone, files, std::move(records),
                                   end.restored, quoted);
      !saved.ok()) {
    outcome.stopped_at_record = false;
    return saved;
  }
  return end.first_error;
}

}  // namespace

Status undoOperations(const UndoSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  JournalFiles& files =
      settings.Files != nullptr ? *settings.Files : realJournalFiles();
  UndoOutcome unasked;
  UndoOutcome& outcome =
      settings.Outcome != nullptr ? *settings.Outcome : unasked;
  outcome = UndoOutcome();
  LockedObserver seen(settings.Observer);

  // Held until the last rewrite is done: no run, and no other undo, starts
  // on these files meanwhile, and none is at work when they are read.
  HistoryFile lock;
  if (!settings.DryRun && !settings.DirectoryLocked) {
    if (Status s = lockHistoryDirectory(settings.LastOpDetailFile, &lock);
        !s.ok()) {
      return s;
    }
  }

  std::string undone;
  if (Status s = chooseFileToUndo(settings, files, &undone); !s.ok()) {
    return s;
  }
  const bool killed_run = undone != settings.LastOpDetailFile;

  std::vector<HistoryEntry> records;
  std::vector<int64_t> starts;
  CutRecord cut;
  bool nothing = false;
  if (Status s = readUndone(settings, files, undone, killed_run, outcome,
                            &records, &starts, &cut, &nothing);
      !s.ok() || nothing) {
    return s;
  }
  // The form follows every record read, so a rewritten log keeps its form
  // even when the record that needed quoting was undone.
  const bool quoted = historyNeedsQuoting(records);
  if (killed_run && (settings.DryRun || !settings.Quiet)) {
    log().Infof("%s the log of an interrupted run: %s",
                settings.DryRun ? "would undo" : "undoing", undone);
  }
  passOverCutRecord(undone, cut, settings, &records, &starts);

  if (settings.DryRun) {
    madeDirectoriesFirst(&records);
    return listUndo(records, seen);
  }
  if (records.empty()) {
    // All the file held was the record of a move never made.
    if (int e = files.remove(undone); e != 0) {
      return Status::fromErrno("remove " + undone, e);
    }
    if (!settings.Quiet) {
      log().Infof("%d path(s) renamed back in %.3f seconds", 0,
                  secondsSince(start));
    }
    return Status();
  }

  // A folder recorded after moves into it is to go after them.
  if (Status s = putMadeDirectoriesFirst(undone, files, &records, &starts);
      !s.ok()) {
    return s;
  }
  // The loop cuts the file back as it goes.
  HistoryFile progress;
  if (Status s = files.openAppend(undone, &progress); !s.ok()) {
    return Status::wrap(s, "prepare undo history");
  }
  UndoLoop loop(settings, files, progress, records, starts, seen);
  UndoEnd end = loop.run();
  const Status closed = files.close(progress);
  return endUndo(settings, files, undone, std::move(records), quoted,
                 std::move(end), closed, start, outcome);
}

}  // namespace tolvasp
