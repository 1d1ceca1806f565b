// Path identity: the shown (normalized) form of a path, and its path key, the
// comparable identity of an entry through its directory links, built on the
// lexical path text of base/pathtext.h. Paths are byte strings with "/" as the
// only separator; nothing here folds case or assumes an encoding. Nothing is
// cached unless a ScopedDirectoryCache is alive on the calling thread, so a key
// computed before a move may differ from one computed after it. Main thread
// only by convention, but every function is reentrant.
#ifndef TOLVASP_APP_RENAME_IDENTITY_PATHKEY_H_
#define TOLVASP_APP_RENAME_IDENTITY_PATHKEY_H_

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/pathtext.h"
#include "base/status.h"

namespace tolvasp {

// Which directory a path led to when it was resolved: never asked, missing
// then (to be made), or found with its device and inode number. A missing
// one keeps those of the deepest directory that was there on its path, when
// known (0 and 0 when not).
struct DirectoryId {
  enum class State : unsigned char { kUnknown, kMissing, kFound };

  static DirectoryId missing() { return {State::kMissing, 0, 0}; }
  static DirectoryId missingBelow(const struct stat& ancestor) {
    return {State::kMissing, ancestor.st_dev, ancestor.st_ino};
  }
  static DirectoryId found(const struct stat& st) {
    return {State::kFound, st.st_dev, st.st_ino};
  }
  // Whether st describes the directory found.
  bool is(const struct stat& st) const {
    return state == State::kFound && dev == st.st_dev && ino == st.st_ino;
  }
  bool operator==(const DirectoryId&) const = default;

  State state = State::kUnknown;
  dev_t dev = 0;
  ino_t ino = 0;
};

// 0 or the errno of lstat(2) on path; EINVAL for a path holding a NUL byte,
// which the kernel would read as a shorter path.
int lstatPath(const std::string& path, struct stat* st);
// Whether two statuses describe one file (device and inode).
bool sameFile(const struct stat& a, const struct stat& b);
// The absolute clean path of the working directory.
Status workingDirectory(std::string* out);
// The key of the directory the command was started in, when it was asked
// to work in another (-C): that directory and its ancestors are kept from
// renaming as the working directory is. "" when none; set once, before
// anything is searched or moved.
void setStartingDirectoryKey(std::string key);
const std::string& startingDirectoryKey();
// The path joined to the working directory when relative, then cleaned; no
// link is resolved.
Status absolutePath(std::string_view path, std::string* out);
// Resolves every symbolic link in path; a relative path gives a relative
// result (links resolved, the result not made absolute). Every element must
// exist; at most 255 links are followed, more fail with ELOOP.
Status evalSymlinks(std::string_view path, std::string* out);
// evalSymlinks, telling also the status of the result when the last query
// of the resolution was an lstat(2) of exactly the result and found no link
// there (*have_last_st true), which then answers as stat(2) of the result
// would; else *have_last_st is false and *last_st meaningless.
Status evalSymlinks(std::string_view path, std::string* out,
                    struct stat* last_st, bool* have_last_st);

// The shown form: the clean path, or the path key when an element is "..".
Status normalizePath(std::string_view path, std::string* out);
// The path key: absolute, clean, directories resolved through their links,
// the last element as written. Missing parts are kept as written below the
// deepest existing directory. *dir, when asked, is the directory that holds
// the last element as found by the same resolution (unknown for a path whose
// last element is "." or "..").
Status pathKey(std::string_view path, std::string* out,
               DirectoryId* dir = nullptr);
// The physical path of a directory (missing trailing elements kept as
// written). Fails with "not a directory: %s" for an existing non-directory.
// *id, when asked, is the directory found, or missing below the deepest one
// found when elements were.
Status resolveDirectory(std::string_view path, std::string* out,
                        DirectoryId* id = nullptr);
// Calls visit with the key of path, of every entry reached from it through
// symbolic links (each link followed once per call), then of each ancestor
// of path as written, each with its own link chain. Returns true as soon as
// visit does. Never fails: a key that cannot be computed is replaced by the
// absolute clean path, and a link with an empty target is not followed.
bool visitDirectoryEntries(
    std::string_view path,
    const std::function<bool(const std::string&)>& visit);

// While alive, the working directory and each directory resolved on the
// constructing thread are remembered and reused, so that the entries of one
// directory share one resolution. Only for a stretch in which this process
// moves nothing (the search, one check of planned paths); never alive across
// a move, whose effect would make the remembered answers wrong. Failures are
// not remembered. Guards nest; the innermost one is used.
class ScopedDirectoryCache {
 public:
  ScopedDirectoryCache();
  ~ScopedDirectoryCache();
  ScopedDirectoryCache(const ScopedDirectoryCache&) = delete;
  ScopedDirectoryCache& operator=(const ScopedDirectoryCache&) = delete;

  // The guard in force on the calling thread, or nullptr.
  static ScopedDirectoryCache* current();

 private:
  friend Status workingDirectory(std::string* out);
  friend Status pathKey(std::string_view path, std::string* out,
                        DirectoryId* dir);
  friend Status resolveDirectory(std::string_view path, std::string* out,
                                 DirectoryId* id);
  friend Status evalSymlinks(std::string_view path, std::string* out,
                             struct stat* last_st, bool* have_last_st);

  struct Resolved {
    std::string path;  // physical
    DirectoryId id;
  };

  ScopedDirectoryCache* outer_;
  std::optional<std::string> wd_;
  // Absolute path as passed (before resolution) -> its resolution.
  std::unordered_map<std::string, Resolved> dirs_;
  // Absolute physical paths that link resolution found to be directories
  // and no links: the directories of a tree share their ancestors.
  std::unordered_set<std::string> plain_dirs_;
  // The directory part of the last path keyed, as written, and what it
  // resolved to: a search keys the entries of one directory in a row, so
  // they skip building the absolute path and the lookup above.
  bool last_valid_ = false;
  bool last_clean_ = false;  // last_.path is clean
  std::string last_dir_;
  Resolved last_;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_IDENTITY_PATHKEY_H_
