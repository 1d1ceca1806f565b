// The longest name element each target directory's file system takes, read
// with pathconf once per directory, so that planning can report every name
// that is too long instead of failing on the first. One per search; not
// thread-safe.
#ifndef TOLVASP_APP_RENAME_IDENTITY_NAMELIMIT_H_
#define TOLVASP_APP_RENAME_IDENTITY_NAMELIMIT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvasp {

class NameLimits {
 public:
  // True when an element of new_name (split at '/') is longer, in bytes,
  // than NAME_MAX of the deepest existing directory of dir + new_name. dir is
  // the existing directory part of the source ("" for the working directory,
  // else ending in '/'). Never fails: a limit that cannot be read counts as
  // none, which leaves the name to the checks that follow. dir_limit, when
  // not -1, is NAME_MAX of dir as the caller read it (from the directory it
  // has open): a name of one element is then judged by it without a
  // look-up.
  bool tooLong(std::string_view dir, std::string_view new_name,
               long dir_limit = -1);

 private:
  // NAME_MAX of the directory, -1 for none or unknown; cached.
  long limitOf(std::string_view dir);
  // The deepest existing directory of dir + new_name up to its last '/'.
  static std::string deepestExisting(std::string_view dir,
                                     std::string_view new_name,
                                     size_t last_slash);

  std::unordered_map<std::string, long> limits_;
  // The deepest existing directory of each dir + new_name directory part.
  std::unordered_map<std::string, std::string> deepest_;
  // The last directory asked about: a walk asks for one many times in a row.
  std::string last_dir_;
  long last_limit_ = -1;
  bool have_last_ = false;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_IDENTITY_NAMELIMIT_H_
