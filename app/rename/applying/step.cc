#include "app/rename/applying/step.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "app/rename/identity/movecheck.h"
#include "app/rename/identity/pathkey.h"
#include "base/pathtext.h"

namespace tolvasp {
namespace {

Status changedSincePlanning(const std::string& dir) {
  return Status::error(ErrorKind::kInvalidArgument,
                       "directory changed since planning: " + dir);
}

// Makes dir (clean, its parent existing) through a descriptor of the parent,
// which must be the working directory, the deepest directory planning found
// on the way (planned, for dir's path), or one this run made; so nothing is
// made in a directory swapped in meanwhile.
Status makeDirectoryIn(const std::string& parent, const std::string& dir,
                       const DirectoryId& planned, MoveDirectories& dirs,
                       MoveRecorder* recorder) {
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
    const char* name = dir.c_str() + directoryPrefix(dir).size();
    auto make = [&](bool* made) {
      if (::mkdirat(fd, name, 0755) == 0) {
        *made = true;
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          dirs.madeByRun(st);
        }
        return Status();
      }
      const int err = errno;
      // Someone else may have made it in between.
      if (err != EEXIST || ::fstatat(fd, name, &st, 0) != 0 ||
          !S_ISDIR(st.st_mode)) {
        return Status::fromErrno("mkdir " + dir, err);
      }
      return Status();
    };
    s = recorder != nullptr ? recorder->recordDirectory(dir, make) : [&] {
      bool made = false;
      return make(&made);
    }();
  }
  ::close(fd);
  return s;
}

// Creates dir and its missing ancestors with mode 0755 (before the umask);
// an existing directory, also one reached through a link, is fine. planned
// is what planning found for dir: one found then and gone now is not made
// again. Each directory made is reported to dirs.
Status makeDirectories(const std::string& dir, const DirectoryId& planned,
                       MoveDirectories& dirs, MoveRecorder* recorder) {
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
    if (Status s = makeDirectories(parent, planned, dirs, recorder); !s.ok()) {
      return s;
    }
  }
  return makeDirectoryIn(parent, dir, planned, dirs, recorder);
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

// The move itself, in the directories planned, made so that the kernel
// refuses to replace an entry (*taken then) unless replace is set. Even
// then rename(2) would silently replace an empty directory, so a directory
// at the target is refused.
Status renameInPlace(const operation& op, const PreparedMove& ready,
                     MoveDirectories& dirs, MoveRecorder* recorder,
                     bool* taken) {
  const bool replace = ready.replace;
  MoveEnd from;
  MoveEnd to;
  Status placed = dirs.placeMove(op.source, op.source_dir, op.target,
                                 op.target_dir, &from, &to);
  if (!placed.ok() && ready.directory_unchecked) {
    // Gone or changed since the move before: looked for as it would have
    // been, and the move placed again.
    if (Status s = makeTargetDirectory(op, dirs, recorder); !s.ok()) {
      return s;
    }
    placed = dirs.placeMove(op.source, op.source_dir, op.target, op.target_dir,
                            &from, &to);
  }
  if (!placed.ok()) {
    return placed;
  }
  if (op.to_temporary) {
    return moveOntoTemporary(op, from, to, taken);
  }
  if (from.dir != to.dir) {
    // The kernel makes one rename between two directories of a file system
    // at a time, under one lock; a name looked up before it takes the lock
    // is not searched for on disk under it, while other threads wait. What
    // is found does not matter: the move itself refuses a taken name.
    struct stat st;
    (void)::fstatat(to.dir, to.name, &st, AT_SYMLINK_NOFOLLOW);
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

// A file system that refuses the new name itself (FAT or exFAT, a Windows
// share) answers EINVAL, or through FUSE ENOENT with the source and the
// target's directory both there: a name --portable would have refused
// before anything moved.
Status suggestPortable(const operation& op, Status s) {
  const int err = s.sys_errno();
  struct stat st;
  const bool refused_name =
      err == EINVAL || (err == ENOENT && lstatPath(op.source, &st) == 0 &&
                        lstatPath(directoryPart(op.target), &st) == 0);
  if (!refused_name || op.to_temporary) {
    return s;
  }
  return s.withSuffix(
      "the file system may not take this name; --portable finds the names "
      "that FAT, exFAT or Windows refuse before anything is moved");
}

}  // namespace

Status makeTargetDirectory(const operation& op, MoveDirectories& dirs,
                           MoveRecorder* recorder, bool* unchecked) {
  const std::string dir = directoryPart(op.target);
  if (unchecked != nullptr) {
    *unchecked = dirs.foundLast(dir);
    if (*unchecked) {
      return Status();
    }
  }
  Status s = makeDirectories(dir, op.target_dir, dirs, recorder);
  if (s.ok()) {
    dirs.found(dir);
  }
  return s;
}

// What the overwrite mode makes of a taken target: *leave_out, an error,
// or OK to replace it (only where may_replace).
Status MoveStep::takenTarget(const operation& op, bool may_replace,
                             bool* leave_out) const {
  // A temporary name is never taken over or passed by, whatever the mode:
  // the cycle it breaks would be left half made.
  if (op.to_temporary) {
    return Status::error(ErrorKind::kExists,
                         "target already exists: " + op.target, EEXIST);
  }
  switch (onTakenTarget(mode_)) {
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
      return Status::fromErrno("rename " + op.source + " " + op.target, EEXIST);
    case TakenTarget::kRefuse:
      break;
  }
  return Status::error(ErrorKind::kExists,
                       "target already exists: " + op.target, EEXIST);
}

Status MoveStep::prepare(const operation& op, MoveDirectories& dirs,
                         PreparedMove* ready) const {
  *ready = PreparedMove();
  const std::string& source = op.source;
  const std::string& target = op.target;
  // Only targets that the report said would be overwritten may be
  // replaced; every other move is made so that the kernel refuses to. A
  // source that planning read from its listing as no directory, moved
  // without replacing, has nothing to refuse and is not asked again: the
  // atomic move finds an entry in the way itself.
  ready->may_replace = onTakenTarget(mode_) == TakenTarget::kReplace &&
                       (op.code == code::kNewPathExisted ||
                        op.code == code::kOverwritingNewlyRenamed);
  MoveFindings found;
  if (Status s = examineMove(source, target,
                             {.listed_file = op.source_is_file,
                              .may_not_replace = !ready->may_replace,
                              .look_at_source = true},
                             &found);
      !s.ok()) {
    return s;
  }
  ready->source_is_dir = found.source_is_dir;
  ready->source_st = found.source_st;
  if (found.target_taken) {
    if (Status s = takenTarget(op, ready->may_replace, &ready->left_out);
        !s.ok() || ready->left_out) {
      return s;
    }
    ready->replace = ready->may_replace;
  }
  // A source just found names its directory, so the target's directory
  // exists when it is the same one, written the same way. A clean
  // target's directory part is the text before its last "/", so the
  // common move within one directory is told without building either.
  const bool in_place = found.source_found && isCleanPath(target) &&
                        rawDirectoryView(target) == rawDirectoryView(source);
  if (!in_place) {
    const std::string target_dir = directoryPart(target);
    if (!found.source_found || target_dir != rawDirectoryView(target) ||
        target_dir != rawDirectoryView(source)) {
      return makeTargetDirectory(op, dirs, recorder_,
                                 &ready->directory_unchecked);
    }
  }
  return Status();
}

Status MoveStep::make(const operation& op, const PreparedMove& ready,
                      MoveDirectories& dirs, MoveOutcome* out) const {
  *out = MoveOutcome();
  bool taken_now = false;
  if (Status s = renameInPlace(op, ready, dirs, recorder_, &taken_now);
      !s.ok()) {
    return suggestPortable(op, std::move(s));
  }
  if (taken_now) {
    // An entry appeared at the target after the checks; it stays, and the
    // move goes as the mode says.
    return takenTarget(op, false, &out->left_out);
  }
  out->made = true;
  out->replaced = ready.replace;
  if (ready.source_is_dir) {
    dirs.madeByRun(ready.source_st);
  }
  return Status();
}

Status setReplacedAside(const operation& op, MoveDirectories& dirs,
                        MoveRecorder& recorder, uint64_t* next,
                        std::string* hidden) {
  const std::string_view name = lastElement(op.target);
  const std::string prefix(directoryPrefix(op.target));
  for (int attempt = 0; attempt < 10000; ++attempt, ++*next) {
    std::string aside = std::string(kKeptName) + std::to_string(*next);
    // A name too long with the entry's own name in it is kept by number.
    if (aside.size() + 1 + name.size() <= NAME_MAX) {
      aside += '.';
      aside += name;
    }
    std::string path = prefix + aside;
    MoveEnd from;
    MoveEnd to;
    if (Status s = dirs.placeMove(op.target, op.target_dir, path, op.target_dir,
                                  &from, &to);
        !s.ok()) {
      return s;
    }
    if (Status s = recorder.recordKept(op.target, path); !s.ok()) {
      return s;
    }
    if (::renameat2(from.dir, from.name, to.dir, to.name, RENAME_NOREPLACE) ==
        0) {
      ++*next;
      *hidden = std::move(path);
      return Status();
    }
    const int err = errno;
    const Status why = Status::fromErrno("keep " + op.target, err);
    bool cut = false;
    Status s = recorder.takeBack(why, &cut);
    if (err != EEXIST || !cut) {
      return s;
    }
  }
  return Status::fromErrno("keep " + op.target, EEXIST);
}

}  // namespace tolvasp
