// The general directory reader: every entry of a directory but "." and "..",
// in the order the file system gives them, with one wording for its errors.
#ifndef TOLVASP_BASE_DIRREADER_H_
#define TOLVASP_BASE_DIRREADER_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvasp {

struct DirectoryEntry {
  std::string_view name;  // valid during the call only
  unsigned char type;     // d_type: DT_UNKNOWN where the file system is silent
};

// Returns false to stop the reading early.
using EntryFn = std::function<bool(const DirectoryEntry& entry)>;

// Calls fn with each entry of dir. Fails with "open <dir>: <reason>" when dir
// cannot be opened and "read <dir>: <reason>" when reading it fails part way
// (fn may have been called for some entries then), the kind taken from the
// errno. shown, when given, names dir in these messages instead.
Status forEachEntry(const std::string& dir, const EntryFn& fn);
Status forEachEntry(const std::string& dir, std::string_view shown,
                    const EntryFn& fn);
// forEachEntry of the directory open as dirfd, read through a descriptor of
// its own, so that dirfd stays open and where it was; shown names it.
Status forEachEntryAt(int dirfd, std::string_view shown, const EntryFn& fn);

}  // namespace tolvasp

#endif  // TOLVASP_BASE_DIRREADER_H_
