// History clearing: removes the history logs found under a search path, in
// it and, with Recursive, in its subdirectories down to MaxDepth. Used by the
// run driver in its history-clearing mode. Main thread only.
#ifndef TOLVASP_APP_TOLVASP_RUN_CLEAR_H_
#define TOLVASP_APP_TOLVASP_RUN_CLEAR_H_

#include <cstdint>
#include <string>

#include "app/tolvasp/search/options.h"
#include "base/status.h"

namespace tolvasp {

// Removes every non-directory named exactly opts.LastOpDetailFile at or
// below path (depth 1 for a search path; a symbolic link is removed, never
// followed), the logs of earlier runs beside such a name (those this user
// may trust), and the temporary logs and recovery files beside such a name
// that killed runs and undos left (those no live process holds), or only
// lists them in a dry run. Paths that vanish meanwhile
// are passed over. Fails with the first other file-system error; what was
// removed before it stays removed. A path named like the log that is a
// directory is entered; when nothing in it is removed, a warning says so
// and why (not with Quiet).
Status clear(const Options& opts, const std::string& path, int64_t depth);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_CLEAR_H_
