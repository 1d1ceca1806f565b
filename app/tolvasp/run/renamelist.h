// Rename lists: old and new paths in pairs, each path ended by a NUL byte
// ("old\0new\0..."), as other programs hand them to --renames-from and as an
// edit that was not applied is saved for later.
#ifndef TOLVASP_APP_TOLVASP_RUN_RENAMELIST_H_
#define TOLVASP_APP_TOLVASP_RUN_RENAMELIST_H_

#include <string>
#include <string_view>
#include <vector>

#include "app/tolvasp/run/plannedmoves.h"
#include "app/tolvasp/search/options.h"
#include "base/status.h"

namespace tolvasp {

// The pairs of data; the last path may lack its NUL byte. name is the
// list's name for messages. Fails on an odd number of paths or an empty old
// path, naming the pair.
Status parseRenameList(std::string_view name, std::string_view data,
                       std::vector<MovePair>* out);

// The pairs of the file name, or of standard input for "-".
Status readRenameList(const std::string& name, std::vector<MovePair>* out);

// pairs as a rename list.
std::string renameListText(const std::vector<MovePair>& pairs);

// Writes pairs to a new file ".tolvasp_renames_XXXXXX" (mode 0600) in the
// directory of log_path; *path gets its name.
Status saveRenameList(const std::string& log_path,
                      const std::vector<MovePair>& pairs, std::string* path);

// --renames-from: reads the list and hands it to run. Returns the exit
// status.
int runRenameList(const Options& opts, const PlannedRunner& run);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_RENAMELIST_H_
