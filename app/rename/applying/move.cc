#include "app/rename/applying/move.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "app/rename/identity/movecheck.h"
#include "base/pathtext.h"
#include "base/threads/mutex.h"

namespace tolvasp {
namespace {

// How often an entry that was in the way but then gone is tried again
// before the move counts as refused.
constexpr int kAttempts = 3;

// File systems on which a rename refused the flag but a plain one worked.
// Moves run on several threads, so what was learnt is guarded; the flag
// spares every move the lock until a file system lacks the flag.
struct Flagless {
  Mutex mu;
  std::vector<dev_t> devices GUARDED_BY(mu);
};
Flagless& flagless() {
  static Flagless known;
  return known;
}
std::atomic<bool> g_any_flagless{false};

// The kernel has no renameat2 at all.
std::atomic<bool> g_kernel_lacks_renameat2{false};

bool flagMissing(dev_t dev) {
  if (g_kernel_lacks_renameat2.load(std::memory_order_relaxed)) {
    return true;
  }
  if (dev == 0 || !g_any_flagless.load(std::memory_order_acquire)) {
    return false;
  }
  Flagless& known = flagless();
  MutexLock hold(&known.mu);
  return std::find(known.devices.begin(), known.devices.end(), dev) !=
         known.devices.end();
}

void markFlagless(dev_t dev) {
  Flagless& known = flagless();
  MutexLock hold(&known.mu);
  known.devices.push_back(dev);
  g_any_flagless.store(true, std::memory_order_release);
}

bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

int renameAt(const MoveEnd& from, const MoveEnd& to, unsigned int flags) {
  return ::renameat2(from.dir, from.name, to.dir, to.name, flags) == 0 ? 0
                                                                       : errno;
}

// Renames unless an entry is at the target; then *present is set and
// nothing is done. 0 or the errno of the rename.
int renameUnlessPresent(const MoveEnd& from, const MoveEnd& to, bool* present) {
  *present = false;
  int refused = 0;
  if (!flagMissing(to.dev)) {
    const int err = renameAt(from, to, RENAME_NOREPLACE);
    if (err == EEXIST) {
      *present = true;
      return 0;
    }
    if (err != EINVAL && err != ENOSYS) {
      return err;
    }
    refused = err;
  }
  // Some network and FUSE file systems refuse the flag with EINVAL, and a
  // kernel without renameat2 answers ENOSYS. There the move falls back to a
  // look at the target and a plain rename, which leaves a window for an
  // entry made in between. EINVAL also answers a move the kernel refuses in
  // any case (a directory into itself); the plain rename then refuses it
  // again, so only one that works marks the file system.
  if (lookAt(to) == 0) {
    *present = true;
    return 0;
  }
  const int err = renameAt(from, to, 0);
  if (err == 0 && refused == ENOSYS) {
    g_kernel_lacks_renameat2.store(true, std::memory_order_relaxed);
  } else if (err == 0 && refused == EINVAL && to.dev != 0) {
    markFlagless(to.dev);
  }
  return err;
}

Status renameFailed(const std::string& source, std::string_view separator,
                    const std::string& target, int err) {
  std::string context = "rename " + source;
  context += separator;
  context += target;
  return Status::fromErrno(context, err);
}

// The directory part of path as the kernel walks it ("." without a "/",
// "/" for "/a") and the last element.
void splitPath(const std::string& path, std::string_view* dir,
               std::string_view* name) {
  *name = lastElement(path);
  *dir = rawDirectoryView(path);
}

bool isDotName(std::string_view name) {
  return name.empty() || name == "." || name == "..";
}

}  // namespace

int lookAt(const MoveEnd& end) {
  struct stat st;
  return ::fstatat(end.dir, end.name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                     : errno;
}

MoveEnd pathEnd(const std::string& path) {
  return MoveEnd{AT_FDCWD, path.c_str(), 0};
}

Status moveWithoutReplacing(const std::string& source, const MoveEnd& from,
                            const std::string& target, const MoveEnd& to,
                            std::string_view separator, bool* taken) {
  *taken = false;
  // The kernel would read such a path as a shorter one.
  if (hasNul(source) || hasNul(target)) {
    return renameFailed(source, separator, target, EINVAL);
  }
  for (int attempt = 1;; ++attempt) {
    bool present = false;
    if (int err = renameUnlessPresent(from, to, &present); err != 0) {
      return renameFailed(source, separator, target, err);
    }
    if (!present) {
      return Status();
    }
    bool exists = true;
    if (Status s = targetExists(source, target, &exists); !s.ok()) {
      return s;
    }
    if (exists) {
      *taken = true;
      return Status();
    }
    if (lookAt(to) == ENOENT) {
      // Gone again since the kernel saw it: try the safe way once more.
      if (attempt < kAttempts) {
        continue;
      }
      *taken = true;
      return Status();
    }
    // The entry at the target is the source itself under another spelling:
    // a case-only rename on a case-insensitive file system, which only a
    // plain rename can make. The window between the answer above and this
    // rename exists only for case-only renames.
    if (int err = renameAt(from, to, 0); err != 0) {
      return renameFailed(source, separator, target, err);
    }
    return Status();
  }
}

Status moveWithoutReplacing(const std::string& source,
                            const std::string& target,
                            std::string_view separator, bool* taken) {
  return moveWithoutReplacing(source, pathEnd(source), target, pathEnd(target),
                              separator, taken);
}

Status moveReplacing(const std::string& source, const MoveEnd& from,
                     const std::string& target, const MoveEnd& to,
                     std::string_view separator) {
  if (hasNul(source) || hasNul(target)) {
    return renameFailed(source, separator, target, EINVAL);
  }
  if (int err = renameAt(from, to, 0); err != 0) {
    return renameFailed(source, separator, target, err);
  }
  return Status();
}

MoveDirectories::~MoveDirectories() {
  for (const Open& o : open_) {
    if (o.fd >= 0) {
      ::close(o.fd);
    }
  }
}

int MoveDirectories::openDirectory(std::string_view dir, const Open** out) {
  Open* slot = nullptr;
  for (Open& o : open_) {
    if (o.fd >= 0 && o.path == dir) {
      // Kept descriptors are trusted only while the path still names them.
      struct stat st;
      if (::stat(o.path.c_str(), &st) == 0 && st.st_dev == o.dev &&
          st.st_ino == o.ino) {
        *out = &o;
        return 0;
      }
      // A stale one is opened anew, unless a source's end stands on it.
      if (o.fd != pinned_) {
        slot = &o;
      }
      break;
    }
  }
  if (slot == nullptr) {
    for (Open& o : open_) {
      if (o.fd < 0) {
        slot = &o;
        break;
      }
    }
  }
  if (slot == nullptr && open_.size() < kKept) {
    slot = &open_.emplace_back();
  }
  if (slot == nullptr) {
    // The source's end of the move being placed stays open under it.
    if (open_[next_].fd >= 0 && open_[next_].fd == pinned_) {
      next_ = (next_ + 1) % kKept;
    }
    slot = &open_[next_];
    next_ = (next_ + 1) % kKept;
  }
  if (slot->fd >= 0) {
    ::close(slot->fd);
    slot->fd = -1;
  }
  slot->path = dir;
  if (hasNul(slot->path)) {
    return EINVAL;
  }
  const int fd = ::open(slot->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  slot->fd = fd;
  slot->dev = st.st_dev;
  slot->ino = st.st_ino;
  *out = slot;
  return 0;
}

Status MoveDirectories::place(const std::string& path,
                              const DirectoryId& planned,
                              const std::string& source,
                              const std::string& target, MoveEnd* end) {
  std::string_view dir;
  std::string_view name;
  splitPath(path, &dir, &name);
  if (isDotName(name)) {
    // Not an entry in a directory; the kernel refuses it as written.
    *end = pathEnd(path);
    return Status();
  }
  if (dir == ".") {
    // The working directory is held by the process and never changes.
    if (wd_dev_ == 0) {
      struct stat st;
      if (::stat(".", &st) == 0) {
        wd_dev_ = st.st_dev;
      }
    }
    *end = MoveEnd{AT_FDCWD, path.c_str() + path.size() - name.size(), wd_dev_};
    return Status();
  }
  const Open* open = nullptr;
  if (int err = openDirectory(dir, &open); err != 0) {
    return Status::fromErrno("rename " + source + " " + target, err);
  }
  const bool planned_one =
      planned.state == DirectoryId::State::kUnknown ||
      (planned.state == DirectoryId::State::kFound &&
       planned.dev == open->dev && planned.ino == open->ino);
  if (!planned_one && !made_.contains({open->dev, open->ino})) {
    return Status::error(
        ErrorKind::kInvalidArgument,
        "directory changed since planning: " + std::string(dir));
  }
  *end = MoveEnd{open->fd, path.c_str() + path.size() - name.size(), open->dev};
  return Status();
}

Status MoveDirectories::placeMove(const std::string& source,
                                  const DirectoryId& source_dir,
                                  const std::string& target,
                                  const DirectoryId& target_dir, MoveEnd* from,
                                  MoveEnd* to) {
  if (Status s = place(source, source_dir, source, target, from); !s.ok()) {
    return s;
  }
  std::string_view from_dir;
  std::string_view from_name;
  std::string_view to_dir;
  std::string_view to_name;
  splitPath(source, &from_dir, &from_name);
  splitPath(target, &to_dir, &to_name);
  if (from_dir == to_dir && source_dir == target_dir && !isDotName(from_name) &&
      !isDotName(to_name)) {
    *to = MoveEnd{from->dir, target.c_str() + target.size() - to_name.size(),
                  from->dev};
    return Status();
  }
  pinned_ = from->dir;
  Status s = place(target, target_dir, source, target, to);
  pinned_ = -1;
  return s;
}

void MoveDirectories::madeByRun(const struct stat& st) {
  made_.emplace(st.st_dev, st.st_ino);
}

void MoveDirectories::learnFrom(const MoveDirectories& other) {
  made_.insert(other.made_.begin(), other.made_.end());
}

}  // namespace tolvasp
