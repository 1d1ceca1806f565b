// The move primitive of rename runs and undo: one entry renamed so that the
// kernel itself refuses to replace another (renameat2 with RENAME_NOREPLACE),
// relative to directory descriptors that a run checks against what planning
// found. Safe on several threads at once (what it learns of file systems
// that lack the flag is guarded); MoveDirectories is one thread's.
#ifndef TOLVASP_APP_RENAME_APPLYING_MOVE_H_
#define TOLVASP_APP_RENAME_APPLYING_MOVE_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/rename/identity/pathkey.h"
#include "base/status.h"

namespace tolvasp {

// One end of a move as the kernel is handed it: a directory descriptor
// (AT_FDCWD for the working directory) and a name below it.
struct MoveEnd {
  int dir = AT_FDCWD;
  const char* name = nullptr;  // NUL-terminated; owned by the caller
  dev_t dev = 0;               // the directory's file system; 0 unknown
};

// 0 when an entry is at end (a link not followed), else the errno of
// looking.
int lookAt(const MoveEnd& end);

// The end for a whole path, relative to the working directory. The path must
// outlive the end.
MoveEnd pathEnd(const std::string& path);

// Moves from (the path source) to to (the path target) unless another entry
// than the source itself is at the target: then *taken is true and nothing is
// moved. A case-only rename on a case-insensitive file system is made. System
// errors fail as "rename <source><separator><target>: <reason>" (a path with
// a NUL byte as EINVAL), targetExists's errors as they are; nothing is moved
// then either.
Status moveWithoutReplacing(const std::string& source, const MoveEnd& from,
                            const std::string& target, const MoveEnd& to,
                            std::string_view separator, bool* taken);
// The same for two paths relative to the working directory.
Status moveWithoutReplacing(const std::string& source,
                            const std::string& target,
                            std::string_view separator, bool* taken);

// One renameat(2) that replaces what is at the target, for a target that a
// run was asked to overwrite. Errors as moveWithoutReplacing's.
Status moveReplacing(const std::string& source, const MoveEnd& from,
                     const std::string& target, const MoveEnd& to,
                     std::string_view separator);

// The directories in which the moves of one run are made. Each is opened by
// its path as written and checked against the directory planning found, so
// that one replaced meanwhile, or swapped for a link, is never moved in. The
// descriptors of the last few are kept, and reused only while their paths
// still name them. One per run and thread; not thread-safe.
class MoveDirectories {
 public:
  MoveDirectories() = default;
  ~MoveDirectories();
  MoveDirectories(const MoveDirectories&) = delete;
  MoveDirectories& operator=(const MoveDirectories&) = delete;

  // Sets *end to the directory holding the last element of path (which must
  // outlive *end) and that element. The directory must be planned (any one
  // when unknown), or one that this run made or moved there; otherwise fails
  // with "directory changed since planning: <directory>". A directory that
  // cannot be opened fails with "rename <source> <target>: <reason>", as the
  // move itself would.
  Status place(const std::string& path, const DirectoryId& planned,
               const std::string& source, const std::string& target,
               MoveEnd* end);

  // Both ends of one move, as place does them; a target written in the
  // source's directory and planned there too is checked once.
  Status placeMove(const std::string& source, const DirectoryId& source_dir,
                   const std::string& target, const DirectoryId& target_dir,
                   MoveEnd* from, MoveEnd* to);

  // The directory st describes was made or moved by this run; later moves
  // may find it where planning found another one or none.
  void madeByRun(const struct stat& st);
  // Takes over what other learnt through madeByRun, as the directories of
  // the threads of a run are merged between their phases.
  void learnFrom(const MoveDirectories& other);
  // Whether madeByRun was called for the directory st describes.
  bool wasMadeByRun(const struct stat& st) const {
    return made_.contains({st.st_dev, st.st_ino});
  }
  // The directory the last move's target went into, found there or made
  // for it: the next move into the same one does not look for it again.
  // One gone since fails that move when its directory is opened (place),
  // where every directory is checked anyway.
  bool foundLast(std::string_view dir) const {
    return have_found_ && dir == found_;
  }
  void found(std::string_view dir) {
    found_ = dir;
    have_found_ = true;
  }

 private:
  struct Open {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  static constexpr size_t kKept = 8;

  // The descriptor of dir as its path names it now; 0 or an errno.
  int openDirectory(std::string_view dir, const Open** out);

  std::vector<Open> open_;
  size_t next_ = 0;  // the slot to reuse when all are taken
  // The descriptor of a move's source end while its target end is placed,
  // which must not be closed under it; -1 for none.
  int pinned_ = -1;
  std::set<std::pair<dev_t, ino_t>> made_;
  dev_t wd_dev_ = 0;
  std::string found_;
  bool have_found_ = false;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_APPLYING_MOVE_H_
