#include "app/rename/execute.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>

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

// Creates dir and its missing ancestors with mode 0755 (before the umask);
// an existing directory, also one reached through a link, is fine.
Status makeDirectories(const std::string& dir) {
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
  std::string parent = directoryPart(dir);
  if (parent != dir) {
    if (Status s = makeDirectories(parent); !s.ok()) {
      return s;
    }
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    // Someone else may have made it in between.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Status();
    }
    return Status::fromErrno("mkdir " + dir, err);
  }
  return Status();
}

// One run of executeOperations: the recorder and the count.
class Execution {
 public:
  Execution(const ExecuteSettings& settings, MoveRecorder* recorder)
      : settings_(settings), recorder_(recorder) {}

  Status moveAll(const std::vector<operation>& ops) {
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

 private:
  Status move(const operation& op) {
    const std::string& source = op.source;
    const std::string& target = op.target;
    MoveFindings found;
    if (Status s = examineMove(source, target, {}, &found); !s.ok()) {
      return s;
    }
    if (found.target_taken) {
      switch (onTakenTarget(settings_.OverwriteMode)) {
        case TakenTarget::kLeaveOut:
          return Status();
        case TakenTarget::kReplace:
          if (Status s = refuseHardLinks(source, target); !s.ok()) {
            return s;
          }
          break;
        case TakenTarget::kRefuse:
          return Status::error(ErrorKind::kExists,
                               "target already exists: " + target, EEXIST);
      }
    }
    // A source just found names its directory, so the target's directory
    // exists when it is the same one, written the same way.
    const std::string target_dir = directoryPart(target);
    if (!found.source_found || target_dir != rawDirectory(target) ||
        target_dir != rawDirectory(source)) {
      if (Status s = makeDirectories(target_dir); !s.ok()) {
        return s;
      }
    }
    if (recorder_ != nullptr) {
      if (Status s = recorder_->record(source, target); !s.ok()) {
        return s;
      }
    }
    if (Status s = rename(source, target, found.target_taken, found.free_name);
        !s.ok()) {
      return recorder_ != nullptr ? recorder_->takeBack(s) : s;
    }
    ++count_;
    if (recorder_ != nullptr) {
      if (Status s = recorder_->made(); !s.ok()) {
        return s;
      }
    }
    if (!settings_.Quiet) {
      log().Infof("  [%s] %s -> %s", green("DONE"), source, target);
    }
    return Status();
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

  // The move itself, in one rename(2) call. rename(2) would silently replace
  // an empty directory, so a directory at the target is refused first unless
  // it is the source itself under another written form (a case-only rename).
  // The check sits right before the call to keep the window small; a target
  // found missing by the checks of this move, with only its record written
  // since, is not asked again.
  Status rename(const std::string& source, const std::string& target,
                bool exists, bool target_missing) {
    struct stat tgt;
    if (!target_missing && lstatPath(target, &tgt) == 0 &&
        S_ISDIR(tgt.st_mode)) {
      struct stat src;
      bool itself =
          !exists && lstatPath(source, &src) == 0 && sameFile(src, tgt);
      // Some case-insensitive file systems give each spelling of one name its
      // own inode number; the existence test then decides by the listing.
      if (!exists && !itself) {
        bool again = true;
        itself = targetExists(source, target, &again).ok() && !again;
      }
      if (!itself) {
        return Status::fromErrno("rename " + source + " " + target, EEXIST);
      }
    }
    if (::rename(source.c_str(), target.c_str()) != 0) {
      return Status::fromErrno("rename " + source + " " + target, errno);
    }
    return Status();
  }

  const ExecuteSettings& settings_;
  MoveRecorder* const recorder_;
  int64_t count_ = 0;
};

}  // namespace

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
  if (recorder != nullptr) {
    s = recorder->finish(std::move(s), run.count());
  }
  *count = run.count();
  return s;
}

}  // namespace tolvasp
