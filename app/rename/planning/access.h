// What rename(2) would refuse, found before anything moves: moves the user
// may not make (write and search permission in both directories, the sticky
// bit's rule, a directory that changes its parent) and overwriting moves of
// the wrong shape. The permission of a directory is asked once per
// directory. One MoveAccess per search thread; not thread-safe.
#ifndef TOLVASP_APP_RENAME_PLANNING_ACCESS_H_
#define TOLVASP_APP_RENAME_PLANNING_ACCESS_H_

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "app/rename/operation.h"

namespace tolvasp {

class MoveAccess {
 public:
  explicit MoveAccess(uid_t euid = ::geteuid()) : euid_(euid) {}

  // True when the user may not move source to target: either directory
  // (the deepest existing one for a target directory yet to be made) may
  // not be written or searched, as faccessat(AT_EACCESS) answers; a sticky
  // directory takes an entry out, or lets one be replaced, only for the
  // entry's owner, the directory's owner or root; a directory that goes
  // into another directory must be writable itself (its ".." changes).
  // source_dir is the directory part of source ("" for the working
  // directory, else ending in '/'). source_is_file: the source is known to
  // be no directory. target_taken: an entry at target would be replaced.
  // A question the system cannot answer (a vanished entry, say) counts as
  // allowed and is left to the move.
  bool denied(std::string_view source, std::string_view source_dir,
              std::string_view target, bool source_is_file, bool target_taken);

 private:
  struct Directory {
    bool refused = false;  // the user may not write or search it
    bool sticky = false;
    uid_t owner = 0;
  };
  // The directory dir ("" for the working directory), cached; a missing one
  // is answered by its deepest existing ancestor.
  const Directory& of(std::string_view dir);
  // Whether a sticky directory d keeps the user from taking path out of it.
  bool stickyRefuses(const Directory& d, std::string_view path) const;

  const uid_t euid_;
  std::unordered_map<std::string, Directory> dirs_;
  // The last directory asked about: a walk asks for one many times in a row.
  std::string last_dir_;
  const Directory* last_ = nullptr;
};

// The code of an overwriting move (source onto the existing entry at
// target) that is not made: one rename(2) refuses (a file onto a directory,
// a directory onto a file, a directory onto a directory that is not empty),
// or a directory onto an empty one, as a run never replaces a directory;
// else kNewPathExisted, also when either entry cannot be asked about.
code overwriteRefusal(const std::string& source, const std::string& target);

// The code of an overwriting move whose taken target is first kept aside
// (--keep-replaced), which frees a name of any kind: overwriteRefusal's
// refusal where the target holds the source (keeping it aside would take
// the source along), else kNewPathExisted.
code keptAsideRefusal(const std::string& source, const std::string& target);

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_PLANNING_ACCESS_H_
