#include "app/rename/planning/access.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "app/rename/identity/pathkey.h"
#include "base/dirreader.h"
#include "base/pathtext.h"

namespace tolvasp {
namespace {

// The answers that mean the user may not change the directory; anything
// else (a missing or odd entry) is for the move itself to find.
bool refuses(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

// The errno of faccessat for the effective user, 0 when allowed.
int accessErrno(const std::string& path, int mode) {
  return ::faccessat(AT_FDCWD, path.empty() ? "." : path.c_str(), mode,
                     AT_EACCESS) == 0
             ? 0
             : errno;
}

// dir without its last element ("a/b/" gives "a/", "a/" gives ""), or
// false when nothing is above it.
bool parentOf(std::string* dir) {
  while (dir->size() > 1 && dir->back() == '/') {
    dir->pop_back();
  }
  if (dir->empty() || *dir == "/" || *dir == "." || *dir == "..") {
    return false;
  }
  dir->resize(directoryPrefix(*dir).size());
  return true;
}

// A directory that cannot be read is not known to hold anything; the move
// will tell.
bool isEmptyDirectory(const std::string& path) {
  bool empty = true;
  (void)forEachEntry(path, [&empty](const DirectoryEntry&) {
    empty = false;
    return false;
  });
  return empty;
}

}  // namespace

const MoveAccess::Directory& MoveAccess::of(std::string_view dir) {
  if (last_ != nullptr && dir == last_dir_) {
    return *last_;
  }
  std::string key(dir);
  auto it = dirs_.find(key);
  if (it == dirs_.end()) {
    Directory d;
    std::string at = key;
    int err = accessErrno(at, W_OK | X_OK);
    // A directory yet to be made is made in the deepest one that exists.
    while (err == ENOENT && parentOf(&at)) {
      err = accessErrno(at, W_OK | X_OK);
    }
    d.refused = refuses(err);
    struct stat st;
    if (err == 0 && ::stat(at.empty() ? "." : at.c_str(), &st) == 0) {
      d.sticky = (st.st_mode & S_ISVTX) != 0;
      d.owner = st.st_uid;
    }
    it = dirs_.emplace(key, d).first;
  }
  last_dir_ = std::move(key);
  last_ = &it->second;
  return it->second;
}

bool MoveAccess::stickyRefuses(const Directory& d,
                               std::string_view path) const {
  if (!d.sticky || euid_ == 0 || euid_ == d.owner) {
    return false;
  }
  struct stat st;
  return lstatPath(std::string(path), &st) == 0 && st.st_uid != euid_;
}

bool MoveAccess::denied(std::string_view source, std::string_view source_dir,
                        std::string_view target, bool source_is_file,
                        bool target_taken) {
  const Directory& from = of(source_dir);
  if (from.refused || stickyRefuses(from, source)) {
    return true;
  }
  const std::string_view target_dir = directoryPrefix(target);
  if (target_dir != source_dir) {
    // The directory a directory leaves rewrites its "..".
    struct stat st;
    if (!source_is_file && lstatPath(std::string(source), &st) == 0 &&
        S_ISDIR(st.st_mode) &&
        refuses(accessErrno(std::string(source), W_OK))) {
      return true;
    }
    const Directory& to = of(target_dir);
    return to.refused || (target_taken && stickyRefuses(to, target));
  }
  return target_taken && stickyRefuses(from, target);
}

code overwriteRefusal(const std::string& source, const std::string& target) {
  struct stat from;
  struct stat to;
  if (lstatPath(source, &from) != 0 || lstatPath(target, &to) != 0) {
    return code::kNewPathExisted;
  }
  const bool from_dir = S_ISDIR(from.st_mode);
  const bool to_dir = S_ISDIR(to.st_mode);
  if (!from_dir && to_dir) {
    return code::kFileOntoDirectory;
  }
  if (from_dir && !to_dir) {
    return code::kDirectoryOntoFile;
  }
  if (from_dir && to_dir && !sameFile(from, to)) {
    return isEmptyDirectory(target) ? code::kDirectoryOntoDirectory
                                    : code::kTargetNotEmptyDirectory;
  }
  return code::kNewPathExisted;
}

code keptAsideRefusal(const std::string& source, const std::string& target) {
  std::string from;
  std::string to;
  if (pathKey(source, &from).ok() && pathKey(target, &to).ok() &&
      !containsPath(to, from)) {
    return code::kNewPathExisted;
  }
  return overwriteRefusal(source, target);
}

}  // namespace tolvasp
