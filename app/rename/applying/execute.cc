#include "app/rename/applying/execute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/rename/applying/move.h"
#include "app/rename/applying/parallel.h"
#include "app/rename/identity/movecheck.h"
#include "app/rename/identity/pathkey.h"
#include "base/color.h"
#include "base/quote.h"
#include "base/threads/lanes.h"
#include "base/unicode.h"
#include "logging/log.h"
#include "logging/logger.h"

namespace tolvasp {
namespace {

// Set from a signal handler, read between moves by every thread; a
// lock-free atomic is safe in both.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

logging::Logger& log() {
  static logging::Logger logger = logging::MustGetLogger("tolvasp");
  return logger;
}

Status changedSincePlanning(const std::string& dir) {
  return Status::error(ErrorKind::kInvalidArgument,
                       "directory changed since planning: " + dir);
}

// Makes dir (clean, its parent existing) through a descriptor of the parent,
// which must be the working directory, the deepest directory planning found
// on the way (planned, for dir's path), or one this run made; so nothing is
// made in a directory swapped in meanwhile.
Status makeDirectoryIn(const std::string& parent, const std::string& dir,
                       const DirectoryId& planned, MoveDirectories& dirs) {
  const int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Status::fromErrno("mkdir " + dir, errno);
  }
  struct stat st;
  Status s;
  if (::fstat(fd, &st) != 0) {
    s = Status::fromErrno("mkdir " + dir, errno);
  } else if (parent != "." && planned.state != DirectoryId::State::kUnknown &&
             !(planned.state == DirectoryId::State::kMissing &&
               planned.dev == st.st_dev && planned.ino == st.st_ino) &&
             !dirs.wasMadeByRun(st)) {
    s = changedSincePlanning(parent);
  } else {
    const size_t slash = dir.rfind('/');
    const char* name =
        dir.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (::mkdirat(fd, name, 0755) == 0) {
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        dirs.madeByRun(st);
      }
    } else {
      const int err = errno;
      // Someone else may have made it in between.
      if (err != EEXIST || ::fstatat(fd, name, &st, 0) != 0 ||
          !S_ISDIR(st.st_mode)) {
        s = Status::fromErrno("mkdir " + dir, err);
      }
    }
  }
  ::close(fd);
  return s;
}

// Creates dir and its missing ancestors with mode 0755 (before the umask);
// an existing directory, also one reached through a link, is fine. planned
// is what planning found for dir: one found then and gone now is not made
// again. Each directory made is told to dirs.
Status makeDirectories(const std::string& dir, const DirectoryId& planned,
                       MoveDirectories& dirs) {
  // The working directory cannot be renamed by a move, so it is not looked up
  // for every move that stays in it.
  if (dir == ".") {
    return Status();
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return Status();
    }
    return Status::fromErrno("mkdir " + dir, ENOTDIR);
  }
  if (errno != ENOENT) {
    return Status::fromErrno("mkdir " + dir, errno);
  }
  if (planned.state == DirectoryId::State::kFound) {
    return changedSincePlanning(dir);
  }
  std::string parent = directoryPart(dir);
  if (parent != dir) {
    if (Status s = makeDirectories(parent, planned, dirs); !s.ok()) {
      return s;
    }
  }
  return makeDirectoryIn(parent, dir, planned, dirs);
}

// One run of executeOperations: the recorder, the directories and the count.
class Execution {
 public:
  Execution(const ExecuteSettings& settings, MoveRecorder* recorder)
      : settings_(settings), recorder_(recorder) {}

  Status moveAll(const std::vector<operation>& ops) {
    if (settings_.Progress != nullptr) {
      for (const operation& op : ops) {
        total_ += op.to_temporary ? 0 : 1;
      }
    }
    if (!settings_.Serial && (recorder_ == nullptr || recorder_->batches())) {
      return moveInPhases(ops);
    }
    made_.assign(ops.size(), 0);
    size_t next = 0;
    return moveInOrder(ops, ops.size(), false, &next);
  }

  // After moveAll: replaces the records when moves written down in a batch
  // were not made, so that the log lists exactly the moves made.
  Status dropRecordsNotMade(const std::vector<operation>& ops, Status err) {
    bool any = false;
    for (size_t i = 0; i < recorded_.size() && !any; ++i) {
      any = recorded_[i] != 0 && made_[i] == 0;
    }
    if (recorder_ == nullptr || !any) {
      return err;
    }
    std::vector<MoveRecord> made;
    for (size_t i = 0; i < made_.size(); ++i) {
      if (made_[i] != 0) {
        made.push_back({ops[i].source, ops[i].target});
      }
    }
    Status s = recorder_->keepOnly(made);
    if (s.ok()) {
      return err;
    }
    return err.ok() ? s : err.withSuffix(s.message());
  }

  int64_t count() const { return count_; }
  int64_t completed() const { return completed_; }
  int64_t replaced() const { return replaced_; }
  std::vector<unsigned char> takeMade() { return std::move(made_); }

 private:
  static Status interrupted() {
    return Status::error(ErrorKind::kIOError, "interrupted", EINTR);
  }

  // The moves up to the first one made go one at a time, as the recorder
  // puts its log in place after that move; then phase after phase, each
  // phase with moves enough on several threads.
  Status moveInPhases(const std::vector<operation>& ops) {
    made_.assign(ops.size(), 0);
    recorded_.assign(ops.size(), 0);
    size_t next = 0;
    if (Status s = moveInOrder(ops, ops.size(), true, &next); !s.ok()) {
      return s;
    }
    const size_t threads = laneCount(settings_.Threads);
    for (const MovePhase& phase : splitIntoPhases(ops, next)) {
      Status s;
      const bool one_group = phase.groups.size() == 1;
      if (phase.barrier || phase.moves < settings_.ParallelMoves ||
          (!one_group && threads < 2)) {
        size_t at = phase.groups.front().front();
        s = moveInOrder(ops, at + phase.moves, false, &at);
      } else if (stopRequested()) {
        s = interrupted();
      } else if (one_group) {
        // One directory gains nothing from threads (the kernel makes its
        // moves one at a time), but its records still go in batches.
        s = moveOnThisThread(ops, phase.groups.front());
      } else {
        s = moveOnLanes(ops, phase, threads);
      }
      if (!s.ok()) {
        return s;
      }
    }
    return Status();
  }

  // The moves from *next up to end one after another on this thread, in
  // plan order; with until_made only until one is made. *next ends past the
  // last one tried.
  Status moveInOrder(const std::vector<operation>& ops, size_t end,
                     bool until_made, size_t* next) {
    for (; *next < end && !(until_made && count_ > 0); ++*next) {
      // A move is never cut in half: the stop comes between two of them.
      if (stopRequested()) {
        return interrupted();
      }
      bool made = false;
      Status s = move(ops[*next], dirs_, nullptr, &made);
      made_[*next] = made ? 1 : 0;
      logging::standardError().flush();
      if (!s.ok()) {
        return s;
      }
    }
    return Status();
  }

  // The moves of group in batches on this thread.
  Status moveOnThisThread(const std::vector<operation>& ops,
                          const std::vector<size_t>& group) {
    clearFailure(ops);
    moveGroup(ops, group, dirs_);
    return failure_;
  }

  // Each group of phase on one of threads threads: a batch of records
  // written, then its moves, until the group is done or any thread failed.
  Status moveOnLanes(const std::vector<operation>& ops, const MovePhase& phase,
                     size_t threads) {
    while (lanes_.size() < threads) {
      lanes_.push_back(std::make_unique<MoveDirectories>());
    }
    for (auto& lane : lanes_) {
      lane->learnFrom(dirs_);
    }
    clearFailure(ops);
    runOnLanes(threads, phase.groups.size(), [&](size_t lane, size_t g) {
      moveGroup(ops, phase.groups[g], *lanes_[lane]);
    });
    // What the threads learnt is needed by the moves of later phases.
    for (auto& lane : lanes_) {
      dirs_.learnFrom(*lane);
    }
    return failure_;
  }

  void moveGroup(const std::vector<operation>& ops,
                 const std::vector<size_t>& group, MoveDirectories& dirs) {
    std::vector<MoveRecord> batch;
    for (size_t at = 0; at < group.size();) {
      const size_t end = batchEnd(ops, group, at);
      if (recorder_ != nullptr) {
        batch.clear();
        for (size_t k = at; k < end; ++k) {
          batch.push_back({ops[group[k]].source, ops[group[k]].target});
        }
        if (stopped(group[at])) {
          return;
        }
        if (Status s = recorder_->recordBatch(batch); !s.ok()) {
          fail(group[at], s);
          return;
        }
        for (size_t k = at; k < end; ++k) {
          recorded_[group[k]] = 1;
        }
      }
      for (size_t k = at; k < end; ++k) {
        const size_t i = group[k];
        if (stopped(i)) {
          return;
        }
        bool made = false;
        Status s = move(ops[i], dirs, &output_, &made);
        made_[i] = made ? 1 : 0;
        if (!s.ok()) {
          fail(i, s);
          return;
        }
      }
      // Where standard error is held, the batch's lines go out together.
      logging::standardError().flush();
      at = end;
    }
  }

  // Where the batch that starts at group[at] ends: after kBatchMoves moves,
  // or before a move onto a name that a move of the batch vacates. A record
  // written ahead of its move and left by a kill is passed over by undo
  // because its target is missing; a target that another move of the batch
  // was still to vacate would be in place, so such a move's record waits
  // until that move is made. A group's moves share one directory, so the
  // names tell, compared in lower case in case the file system ignores it.
  // They are compared by hash: two names that merely share one only end
  // the batch early, which is always safe.
  static size_t batchEnd(const std::vector<operation>& ops,
                         const std::vector<size_t>& group, size_t at) {
    const size_t most = std::min(group.size(), at + kBatchMoves);
    thread_local std::vector<uint64_t> vacated;
    vacated.clear();
    for (size_t k = at; k < most; ++k) {
      const operation& op = ops[group[k]];
      if (k > at && std::find(vacated.begin(), vacated.end(),
                              lowerNameHash(op.target)) != vacated.end()) {
        return k;
      }
      vacated.push_back(lowerNameHash(op.source));
    }
    return most;
  }

  // The hash of the last element of path in lower case.
  static uint64_t lowerNameHash(std::string_view path) {
    thread_local std::string lowered;
    const size_t slash = path.rfind('/');
    toLowerInto(slash == std::string_view::npos ? path : path.substr(slash + 1),
                &lowered);
    return std::hash<std::string_view>()(lowered);
  }

  // Whether this thread is to stop before move i: another failed, or a stop
  // was asked for (which then fails move i as interrupted).
  bool stopped(size_t i) {
    if (failed_.load(std::memory_order_relaxed)) {
      return true;
    }
    if (stopRequested()) {
      fail(i, interrupted());
      return true;
    }
    return false;
  }

  void clearFailure(const std::vector<operation>& ops) {
    failed_.store(false);
    failure_ = Status();
    failure_at_ = ops.size();
  }

  // Of the failures of one phase, the run reports that of the move that
  // comes first in the plan: the one a serial run would have met.
  void fail(size_t i, const Status& s) {
    std::lock_guard<std::mutex> hold(output_);
    if (failure_.ok() || i < failure_at_) {
      failure_ = s;
      failure_at_ = i;
    }
    failed_.store(true, std::memory_order_relaxed);
  }

  // What the checks before a move found out.
  struct Examined {
    bool source_found = false;   // the source is there (or planned so)
    bool source_is_dir = false;  // and is a directory; src holds its status
    struct stat src = {};
    bool target_taken = false;  // another entry is at the target
  };

  // One move in dirs. With output (a move of a batch, its record already
  // written) the log and progress are written under that lock, and nothing
  // is recorded or taken back here. *made tells whether it was made.
  Status move(const operation& op, MoveDirectories& dirs, std::mutex* output,
              bool* made = nullptr) {
    const bool batched = output != nullptr;
    const std::string& source = op.source;
    const std::string& target = op.target;
    // Only targets that the report said would be overwritten may be
    // replaced; every other move is made so that the kernel refuses to.
    const bool may_replace =
        onTakenTarget(settings_.OverwriteMode) == TakenTarget::kReplace &&
        (op.code == code::kNewPathExisted ||
         op.code == code::kOverwritingNewlyRenamed);
    Examined ex;
    if (Status s = examine(op, may_replace, &ex); !s.ok()) {
      return s;
    }
    if (ex.target_taken) {
      bool leave_out = false;
      if (Status s = takenTarget(op, may_replace, &leave_out); !s.ok()) {
        return s;
      }
      if (leave_out) {
        return Status();
      }
    }
    // A source just found names its directory, so the target's directory
    // exists when it is the same one, written the same way. A clean
    // target's directory part is the text before its last "/", so the
    // common move within one directory is told without building either.
    const bool in_place = ex.source_found && isCleanPath(target) &&
                          rawDirectoryView(target) == rawDirectoryView(source);
    if (!in_place) {
      const std::string target_dir = directoryPart(target);
      if (!ex.source_found || target_dir != rawDirectoryView(target) ||
          target_dir != rawDirectoryView(source)) {
        if (Status s = makeDirectories(target_dir, op.target_dir, dirs);
            !s.ok()) {
          return s;
        }
      }
    }
    const bool records = recorder_ != nullptr && !batched;
    if (records) {
      if (Status s = recorder_->record(source, target); !s.ok()) {
        return s;
      }
    }
    bool taken_now = false;
    if (Status s = rename(op, may_replace && ex.target_taken, dirs, &taken_now);
        !s.ok()) {
      return records ? recorder_->takeBack(s) : s;
    }
    if (taken_now) {
      // An entry appeared at the target after the checks; it stays, and
      // the move goes as the mode says, its record taken back.
      bool leave_out = false;
      Status s = takenTarget(op, false, &leave_out);
      if (!leave_out) {
        return records ? recorder_->takeBack(s) : s;
      }
      return batched ? Status() : takeBackLeftOut(target);
    }
    ++count_;
    if (may_replace && ex.target_taken) {
      ++replaced_;
    }
    if (made != nullptr) {
      *made = true;
    }
    std::unique_lock<std::mutex> hold;
    if (batched) {
      hold = std::unique_lock<std::mutex>(*output);
    }
    if (!op.to_temporary) {
      const int64_t completed = ++completed_;
      if (settings_.Progress != nullptr) {
        settings_.Progress->moved(completed, total_);
      }
    }
    if (ex.source_is_dir) {
      dirs.madeByRun(ex.src);
    }
    if (records) {
      if (Status s = recorder_->made(); !s.ok()) {
        return s;
      }
    }
    if (!settings_.Quiet) {
      if (settings_.Progress != nullptr) {
        settings_.Progress->hide();
      }
      log().Infof("  [%s] %s -> %s", green("DONE"), shown(source),
                  shown(target));
      if (settings_.Progress != nullptr) {
        settings_.Progress->show();
      }
    }
    return Status();
  }

  // The checks before a move. A source that planning read from its listing
  // as no directory, moved without replacing, has nothing to refuse and is
  // not asked again: the atomic move finds an entry in the way itself. A
  // directory, a target that may be replaced, or a source that cannot be
  // looked up gets both questions.
  Status examine(const operation& op, bool may_replace, Examined* ex) {
    MoveFindings found;
    Status s = examineMove(op.source, op.target,
                           {.listed_file = op.source_is_file,
                            .may_not_replace = !may_replace,
                            .look_at_source = true},
                           &found);
    ex->source_found = found.source_found;
    ex->source_is_dir = found.source_is_dir;
    ex->src = found.source_st;
    ex->target_taken = found.target_taken;
    return s;
  }

  // What the overwrite mode makes of a taken target: *leave_out, an error,
  // or OK to replace it (only where may_replace).
  Status takenTarget(const operation& op, bool may_replace, bool* leave_out) {
    // A temporary name is never taken over or passed by, whatever the mode:
    // the cycle it breaks would be left half made.
    if (op.to_temporary) {
      return Status::error(ErrorKind::kExists,
                           "target already exists: " + op.target, EEXIST);
    }
    switch (onTakenTarget(settings_.OverwriteMode)) {
      case TakenTarget::kLeaveOut:
        *leave_out = true;
        return Status();
      case TakenTarget::kReplace:
        if (Status s = refuseHardLinks(op.source, op.target); !s.ok()) {
          return s;
        }
        if (may_replace) {
          return Status();
        }
        // Not one the report said would be overwritten: refused the way the
        // kernel refuses it.
        return Status::fromErrno("rename " + op.source + " " + op.target,
                                 EEXIST);
      case TakenTarget::kRefuse:
        break;
    }
    return Status::error(ErrorKind::kExists,
                         "target already exists: " + op.target, EEXIST);
  }

  // Takes back the record of a move left out; only a record that stays is
  // an error.
  Status takeBackLeftOut(const std::string& target) {
    if (recorder_ == nullptr) {
      return Status();
    }
    const Status why = Status::error(
        ErrorKind::kExists, "target already exists: " + target, EEXIST);
    bool cut = false;
    Status s = recorder_->takeBack(why, &cut);
    return cut ? Status() : s;
  }

  // Overwriting one name of a file by another name of it would only remove
  // a name, so it is refused.
  Status refuseHardLinks(const std::string& source, const std::string& target) {
    struct stat src, tgt;
    if (int err = lstatPath(source, &src); err != 0) {
      return Status::fromErrno("lstat " + source, err);
    }
    if (int err = lstatPath(target, &tgt); err != 0) {
      return Status::fromErrno("lstat " + target, err);
    }
    if (sameFile(src, tgt)) {
      return Status::error(ErrorKind::kExists,
                           "source and target are distinct hard links to the "
                           "same file: " +
                               source + " -> " + target,
                           EEXIST);
    }
    return Status();
  }

  // The move itself, in the directories planned, made so that the kernel
  // refuses to replace an entry (*taken then) unless replace is set. Even
  // then rename(2) would silently replace an empty directory, so a directory
  // at the target is refused.
  Status rename(const operation& op, bool replace, MoveDirectories& dirs,
                bool* taken) {
    MoveEnd from;
    MoveEnd to;
    if (Status s = dirs.placeMove(op.source, op.source_dir, op.target,
                                  op.target_dir, &from, &to);
        !s.ok()) {
      return s;
    }
    if (op.to_temporary) {
      return moveOntoTemporary(op, from, to, taken);
    }
    if (!replace) {
      return moveWithoutReplacing(op.source, from, op.target, to, " ", taken);
    }
    struct stat tgt;
    if (::fstatat(to.dir, to.name, &tgt, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(tgt.st_mode)) {
      return Status::fromErrno("rename " + op.source + " " + op.target, EEXIST);
    }
    return moveReplacing(op.source, from, op.target, to, " ");
  }

  // The step onto a temporary name is made only where the kernel itself
  // refuses to replace. Without that flag the look before a plain rename may
  // be answered from a stale entry (a case-insensitive FUSE file system keeps
  // the name the source was just moved away from), which would leave the
  // cycle half made, so the step is refused before anything moves.
  Status moveOntoTemporary(const operation& op, const MoveEnd& from,
                           const MoveEnd& to, bool* taken) {
    if (::renameat2(from.dir, from.name, to.dir, to.name, RENAME_NOREPLACE) ==
        0) {
      return Status();
    }
    const int err = errno;
    if (err == EEXIST) {
      *taken = true;
      return Status();
    }
    if (err == EINVAL || err == ENOSYS) {
      return Status::error(ErrorKind::kInvalidArgument,
                           "rename " + op.source + " " + op.target +
                               ": the file system cannot move without "
                               "overwriting, so the cycle is not broken",
                           err);
    }
    return Status::fromErrno("rename " + op.source + " " + op.target, err);
  }

  // Moves one thread takes from its group before it writes their records.
  static constexpr size_t kBatchMoves = 128;
  // Threads at most by default: more hardly pay on one file system.

  const ExecuteSettings& settings_;
  MoveRecorder* const recorder_;
  MoveDirectories dirs_;                // this thread's
  std::atomic<int64_t> count_ = 0;      // moves made, temporary steps too
  std::atomic<int64_t> completed_ = 0;  // planned renames completed
  std::atomic<int64_t> replaced_ = 0;   // moves that replaced an entry
  int64_t total_ = 0;  // planned renames to make, counted for progress
  // Per move of a run in phases: made, and written down in a batch. Each
  // element is written by one thread only.
  std::vector<unsigned char> made_;
  std::vector<unsigned char> recorded_;
  // The threads of parallel phases, each with its own directories.
  std::vector<std::unique_ptr<MoveDirectories>> lanes_;
  std::mutex output_;  // the logger, progress and failure_ of the threads
  std::atomic<bool> failed_ = false;
  Status failure_;
  size_t failure_at_ = 0;
};

}  // namespace

Status MoveRecorder::recordBatch(const std::vector<MoveRecord>&) {
  return Status::error(ErrorKind::kInvalidArgument,
                       "this recorder writes one move at a time");
}

Status MoveRecorder::keepOnly(const std::vector<MoveRecord>&) {
  return Status::error(ErrorKind::kInvalidArgument,
                       "this recorder writes one move at a time");
}

void setStopRequested(bool stop) {
  g_stop_requested.store(stop, std::memory_order_relaxed);
}

bool stopRequested() {
  return g_stop_requested.load(std::memory_order_relaxed);
}

Status executeOperations(const ExecuteSettings& settings,
                         const std::vector<operation>& ops,
                         MoveRecorder* recorder, int64_t* count,
                         ExecuteReport* report) {
  *count = 0;
  if (recorder != nullptr) {
    if (Status s = recorder->begin(ops); !s.ok()) {
      return s;
    }
  }
  if (!settings.Quiet) {
    log().Infof("\n%s\n", bold("Renaming paths..."));
  }
  Execution run(settings, recorder);
  Status s = run.dropRecordsNotMade(ops, run.moveAll(ops));
  if (settings.Progress != nullptr) {
    settings.Progress->finish();
  }
  if (recorder != nullptr) {
    s = recorder->finish(std::move(s), run.count());
  }
  *count = run.completed();
  if (report != nullptr) {
    report->moves = run.count();
    report->replaced = run.replaced();
    report->made = run.takeMade();
    report->made.resize(ops.size(), 0);
  }
  return s;
}

}  // namespace tolvasp
