/*
 * Reads a directory by path or by descriptor and hands its entries to a callback. Both ways end in
 * readEntries, which runs the loop, while a unique_ptr closes the stream on return.
 */
#include "base/dirreader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tolvasp {
namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Every entry of d but "." and "..", to fn.
Status readEntries(DIR* d, std::string_view shown, const EntryFn& fn) {
  for (;;) {
    // readdir(3) tells the end from a failure only by errno.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (!fn(DirectoryEntry{name, e->d_type})) {
      // An early stop by fn counts as success.
      return Status();
    }
  }
  // Clearing errno before each readdir keeps a value left behind by fn from looking like a read
  // failure here.
  if (const int err = errno; err != 0) {
    return Status::fromErrno("read " + std::string(shown), err);
  }
  return Status();
}

}  // namespace

Status forEachEntry(const std::string& dir, const EntryFn& fn) {
  return forEachEntry(dir, dir, fn);
}

Status forEachEntry(const std::string& dir, std::string_view shown,
                    const EntryFn& fn) {
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (d == nullptr) {
    return Status::fromErrno("open " + std::string(shown), errno);
  }
  return readEntries(d.get(), shown, fn);
}

Status forEachEntryAt(int dirfd, std::string_view shown, const EntryFn& fn) {
  // Opening "." anew gives a separate read position; a dup would share the caller's offset.
  const int own = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) {
    return Status::fromErrno("open " + std::string(shown), errno);
  }
  std::unique_ptr<DIR, CloseDir> d(::fdopendir(own));
  if (d == nullptr) {
    // A failed fdopendir leaves own to be closed here, and close may overwrite errno, so it is
    // saved first. After success, closedir closes own.
    const int err = errno;
    ::close(own);
    return Status::fromErrno("open " + std::string(shown), err);
  }
  return readEntries(d.get(), shown, fn);
}

}  // namespace tolvasp
