// One planned rename and its outcome code, shared by the operation check,
// ordering, execution and undo. Plain values; thread-compatible.
#ifndef TOLVASP_APP_RENAME_OPERATION_H_
#define TOLVASP_APP_RENAME_OPERATION_H_

#include <string>

#include "app/rename/identity/pathkey.h"

namespace tolvasp {

// The outcome of checking a planned rename.
enum class code : int {
  kOK = 0,
  kUnchanged = 1,
  kNewPathExisted = 2,
  kOverwritingNewlyRenamed = 3,
  kMissingTarget = 4,
  kEndingWithSpace = 5,
  kEndingWithPeriod = 6,
  kNameTooLong = 7,
  // A value of the key-value file with a ".." element or a leading "/".
  kValueLeavesSearchPath = 8,
  // The user may not change the source's or the target's directory.
  kPermissionDenied = 9,
  // Overwriting moves that rename(2) refuses.
  kTargetNotEmptyDirectory = 10,
  kFileOntoDirectory = 11,
  kDirectoryOntoFile = 12,
  // An empty directory, which rename(2) would replace but a run never does.
  kDirectoryOntoDirectory = 13,
  // A variable of the replacement has no value for the entry (nor does any
  // fallback); the operation's target then holds why, not a path.
  kMissingValue = 14,
  // A move given as a pair of paths (an edited list, a rename list) whose
  // source is not there.
  kSourceMissing = 15,
  // --portable: a name another file system (FAT, exFAT, Windows) refuses.
  kNotPortable = 16,
};

// The code's word in its colour ("OK" green, "unchanged" yellow, the rest
// red); "undefined code", uncoloured, for any other value.
std::string codeString(code c);

struct operation {
  std::string source;  // normalized path of the entry
  std::string target;  // normalized new path
  ::tolvasp::code code = ::tolvasp::code::kOK;
  // What planning found where the move happens, for execution to make it in
  // the same directories; unknown in an operation that was not planned (a
  // record read back, say). Facts about the file system, so not part of the
  // operation's value: == ignores them.
  DirectoryId source_dir = {};  // the directory holding the source
  DirectoryId target_dir = {};  // the directory the target goes into
  bool source_is_file = false;  // the source was there and no directory
  // A step onto a temporary name that breaks a cycle: made without ever
  // replacing anything, and not a planned rename of its own.
  bool to_temporary = false;

  // "[<code>] <source> -> <target>", a path that does not show plain (a
  // control character, bytes that are not UTF-8) in its quoted form.
  std::string String() const;

  bool operator==(const operation& o) const {
    return source == o.source && target == o.target && code == o.code;
  }
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_OPERATION_H_
