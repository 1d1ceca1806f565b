#include "app/rename/execute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "app/rename/movecheck.h"
#include "app/rename/pathkey.h"
#include "base/color.h"
#include "logging/logger.h"

namespace tolvasp {
namespace {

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

// One run of executeOperations: the history file, the pending temporary
// name and the count, with the finishing step that every way out takes.
class Execution {
 public:
  Execution(const ExecuteSettings& settings, bool quoted)
      : settings_(settings), quoted_(quoted) {}

  Status prepare(const std::vector<operation>& ops) {
    if (settings_.DisableUndo) {
      return Status();
    }
    if (Status s = validateHistoryPath(settings_.LastOpDetailFile, ops);
        !s.ok()) {
      return s;
    }
    if (Status s = createHistory(settings_.LastOpDetailFile, quoted_, &file_);
        !s.ok()) {
      return s;
    }
    pending_ = file_.path();
    return Status();
  }

  Status moveAll(const std::vector<operation>& ops) {
    for (const operation& op : ops) {
      if (Status s = move(op); !s.ok()) {
        return s;
      }
    }
    return Status();
  }

  // Closes the history file, and removes the temporary file when no move was
  // made or names it in the error when it could not become the log.
  Status finish(Status err) {
    if (file_.isOpen()) {
      Status s = file_.close();
      if (err.ok()) {
        err = s;
      }
    }
    if (pending_.empty()) {
      return err;
    }
    if (count_ == 0) {
      if (::unlink(pending_.c_str()) != 0 && err.ok()) {
        err = Status::fromErrno("remove " + pending_, errno);
      }
      return err;
    }
    if (!err.ok()) {
      err = err.withSuffix("recovery log: " + pending_);
    }
    return err;
  }

  int64_t count() const { return count_; }

 private:
  Status move(const operation& op) {
    const std::string& source = op.source;
    const std::string& target = op.target;
    bool exists = false;
    bool source_found = false;
    const bool free_name =
        plainMoveToFreeName(source, target, false, &source_found);
    if (!free_name) {
      if (Status s = validateDirectoryMove(source, target); !s.ok()) {
        return s;
      }
      if (Status s = targetExists(source, target, &exists); !s.ok()) {
        return s;
      }
    }
    if (exists) {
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
    if (!source_found || target_dir != rawDirectory(target) ||
        target_dir != rawDirectory(source)) {
      if (Status s = makeDirectories(target_dir); !s.ok()) {
        return s;
      }
    }
    int64_t position = 0;
    if (file_.isOpen()) {
      // This run is the log's only writer, so its end is asked only once
      // per opening and then counted.
      if (record_end_ < 0) {
        if (Status s = file_.seekEnd(&record_end_); !s.ok()) {
          record_end_ = -1;
          return s;
        }
      }
      position = record_end_;
      record_end_ = -1;  // unknown until this record is whole
      int64_t size = 0;
      if (Status s = writeHistoryRecord(file_, source, target, quoted_, &size);
          !s.ok()) {
        return discardHistoryRecord(
            file_, position,
            Status::wrap(s, "record " + source + " -> " + target));
      }
      record_end_ = position + size;
    }
    if (Status s = rename(source, target, exists, free_name); !s.ok()) {
      if (!file_.isOpen()) {
        return s;
      }
      record_end_ = -1;
      return discardHistoryRecord(file_, position, s);
    }
    ++count_;
    if (file_.isOpen() && !pending_.empty()) {
      if (Status s = replaceLog(); !s.ok()) {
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

  // After the first move: the temporary file becomes the log, which is then
  // opened again for the records of the later moves.
  Status replaceLog() {
    if (Status s = file_.close(); !s.ok()) {
      return s;
    }
    const std::string& log_path = settings_.LastOpDetailFile;
    // renameat keeps rename(2) for the moves alone, so that a trace or a
    // fault injected by system call counts moves only.
    if (::renameat(AT_FDCWD, pending_.c_str(), AT_FDCWD, log_path.c_str()) !=
        0) {
      return Status::fromErrno("rename " + pending_ + " " + log_path, errno);
    }
    pending_.clear();
    record_end_ = -1;
    return HistoryFile::openAppend(log_path, &file_);
  }

  const ExecuteSettings& settings_;
  const bool quoted_;
  HistoryFile file_;
  int64_t record_end_ = -1;  // the open file's end where known, else -1
  std::string pending_;
  int64_t count_ = 0;
};

}  // namespace

Status discardHistoryRecord(HistoryFile& file, int64_t position,
                            const Status& err) {
  Status s = file.truncate(position);
  if (!s.ok()) {
    return err.withSuffix("removing pending history record: " + s.message());
  }
  return err;
}

Status executeOperations(const ExecuteSettings& settings,
                         const std::vector<operation>& ops, int64_t* count) {
  *count = 0;
  Execution run(settings, historyNeedsQuoting(ops));
  if (Status s = run.prepare(ops); !s.ok()) {
    return s;
  }
  if (!settings.Quiet) {
    log().Infof("\n%s\n", bold("Renaming paths..."));
  }
  Status s = run.finish(run.moveAll(ops));
  *count = run.count();
  return s;
}

}  // namespace tolvasp
