// The operation check: decides whether a candidate found by the path search
// takes part in the run, computes its new path and classifies the planned
// rename with a code. Main (search) thread only: it advances the number,
// fills the seen sources and the planned targets of the SearchState, without
// locks.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_CHECK_H_
#define TOLVASP_APP_TOLVASP_SEARCH_CHECK_H_

#include <string>

#include "app/rename/operation.h"
#include "app/tolvasp/search/listing.h"
#include "app/tolvasp/search/options.h"
#include "app/tolvasp/search/searchstate.h"
#include "base/status.h"

namespace tolvasp {

// Checks the candidate path. *ok false: the candidate takes no part (no
// match, already seen, or a key without value); *op is then meaningless.
// *ok true: *op holds the normalized source, the target and the code, and
// for a move the directories of both ends as the keys resolved them (the
// target's missing when it is yet to be made) and source_is_file. A
// non-OK Status is fatal for the run (a path that cannot be normalized or
// keyed, {nr} overflow, a forbidden move, an undecidable target, a bad key
// capture index); the number, the seen sources and the planned targets of
// state may have grown by then. source_is_file: the walk has just read from
// the directory listing that path is there and no directory (the search
// moves nothing meanwhile). listing: that walk's complete listing of the
// directory holding path, which may answer for the target instead of a
// status query.
Status checkOperation(const Options& opts, SearchState& state, std::string path,
                      operation* op, bool* ok, bool source_is_file = false,
                      const DirectoryListing* listing = nullptr);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_CHECK_H_
