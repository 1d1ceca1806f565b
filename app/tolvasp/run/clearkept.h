// The entries that runs with --keep-replaced kept aside, as history clearing
// removes them: found through the records of the log that names them, never
// by their names alone. Main thread only.
#ifndef TOLVASP_APP_TOLVASP_RUN_CLEARKEPT_H_
#define TOLVASP_APP_TOLVASP_RUN_CLEARKEPT_H_

#include <string>
#include <vector>

#include "base/status.h"

namespace tolvasp {

// The hidden paths of the entries kept aside that the log at log_path
// records and that are there now, as seen from where the log is (its
// records are relative to its directory). A log that is not tagged, cannot
// be read or cannot be trusted names none.
std::vector<std::string> keptEntriesOf(const std::string& log_path);

// Removes the kept entry at path with whatever it holds, never following a
// symbolic link: its directory is opened through links this user or root
// owns, and each directory below it relative to its parent. A path whose
// last element is not the hidden name of a kept entry is refused. Fails
// with "remove <path>: <reason>"; what was removed stays removed.
Status removeKeptEntry(const std::string& path);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_CLEARKEPT_H_
