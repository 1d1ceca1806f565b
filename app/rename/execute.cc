#include "app/rename/execute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>

#include "app/rename/move.h"
#include "app/rename/movecheck.h"
#include "app/rename/pathkey.h"
#include "base/color.h"
#include "logging/logger.h"

namespace tolvasp {
namespace {

// Set from a signal handler, read between moves.
volatile std::sig_atomic_t g_stop_requested = 0;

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
    for (const operation& op : ops) {
      // A move is never cut in half: the stop comes between two of them.
      if (stopRequested()) {
        return Status::error(ErrorKind::kIOError, "interrupted", EINTR);
      }
      if (Status s = move(op); !s.ok()) {
        return s;
      }
    }
    return Status();
  }

  int64_t count() const { return count_; }
  int64_t completed() const { return completed_; }

 private:
  // What the checks before a move found out.
  struct Examined {
    bool source_found = false;   // the source is there (or planned so)
    bool source_is_dir = false;  // and is a directory; src holds its status
    struct stat src = {};
    bool target_taken = false;  // another entry is at the target
  };

  Status move(const operation& op) {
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
    // exists when it is the same one, written the same way.
    const std::string target_dir = directoryPart(target);
    if (!ex.source_found || target_dir != rawDirectory(target) ||
        target_dir != rawDirectory(source)) {
      if (Status s = makeDirectories(target_dir, op.target_dir, dirs_);
          !s.ok()) {
        return s;
      }
    }
    if (recorder_ != nullptr) {
      if (Status s = recorder_->record(source, target); !s.ok()) {
        return s;
      }
    }
    bool taken_now = false;
    if (Status s = rename(op, may_replace && ex.target_taken, &taken_now);
        !s.ok()) {
      return recorder_ != nullptr ? recorder_->takeBack(s) : s;
    }
    if (taken_now) {
      // An entry appeared at the target after the checks; it stays, and
      // the move goes as the mode says, its record taken back.
      bool leave_out = false;
      Status s = takenTarget(op, false, &leave_out);
      if (!leave_out) {
        return recorder_ != nullptr ? recorder_->takeBack(s) : s;
      }
      return takeBackLeftOut(target);
    }
    ++count_;
    if (!op.to_temporary) {
      ++completed_;
      if (settings_.Progress != nullptr) {
        settings_.Progress->moved(completed_, total_);
      }
    }
    if (ex.source_is_dir) {
      dirs_.madeByRun(ex.src);
    }
    if (recorder_ != nullptr) {
      if (Status s = recorder_->made(); !s.ok()) {
        return s;
      }
    }
    if (!settings_.Quiet) {
      if (settings_.Progress != nullptr) {
        settings_.Progress->hide();
      }
      log().Infof("  [%s] %s -> %s", green("DONE"), source, target);
      if (settings_.Progress != nullptr) {
        settings_.Progress->show();
      }
    }
    return Status();
  }

  // The checks before a move. A source that planning read from its listing
  // as no directory has nothing to refuse and is not asked again: the atomic
  // move finds an entry in the way itself. A directory, a target that may be
  // replaced, or a source that cannot be looked up gets both questions.
  Status examine(const operation& op, bool may_replace, Examined* ex) {
    if (op.source_is_file && !may_replace) {
      ex->source_found = true;
      return Status();
    }
    const int err = lstatPath(op.source, &ex->src);
    ex->source_found = err == 0;
    ex->source_is_dir = err == 0 && S_ISDIR(ex->src.st_mode);
    if (!may_replace && !ex->source_is_dir && (err == 0 || err == ENOENT)) {
      return Status();
    }
    MoveFindings found;
    if (Status s =
            examineMove(op.source, op.target, {.always_ask = true}, &found);
        !s.ok()) {
      return s;
    }
    ex->target_taken = found.target_taken;
    return Status();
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
  Status rename(const operation& op, bool replace, bool* taken) {
    MoveEnd from;
    MoveEnd to;
    if (Status s = dirs_.placeMove(op.source, op.source_dir, op.target,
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

  const ExecuteSettings& settings_;
  MoveRecorder* const recorder_;
  MoveDirectories dirs_;
  int64_t count_ = 0;      // moves made, temporary steps included
  int64_t completed_ = 0;  // planned renames completed
  int64_t total_ = 0;      // planned renames to make, counted for progress
};

}  // namespace

Status MoveRecorder::recordBatch(const std::vector<MoveRecord>&, bool) {
  return Status::error(ErrorKind::kInvalidArgument,
                       "this recorder writes one move at a time");
}

Status MoveRecorder::keepOnly(const std::vector<MoveRecord>&) {
  return Status::error(ErrorKind::kInvalidArgument,
                       "this recorder writes one move at a time");
}

void setStopRequested(bool stop) {
  g_stop_requested = stop ? 1 : 0;
}

bool stopRequested() {
  return g_stop_requested != 0;
}

Status executeOperations(const ExecuteSettings& settings,
                         const std::vector<operation>& ops,
                         MoveRecorder* recorder, int64_t* count) {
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
  Status s = run.moveAll(ops);
  if (settings.Progress != nullptr) {
    settings.Progress->finish();
  }
  if (recorder != nullptr) {
    s = recorder->finish(std::move(s), run.count());
  }
  *count = run.completed();
  return s;
}

}  // namespace tolvasp
