// Moves onto a taken name made to go ahead (--fix-conflicts): once the whole
// search is in, a move whose new name is taken by an entry that stays, or
// planned by an earlier move of the run, gets the first free name with the
// numbered suffix before its extension. Free means no entry there (case
// folded on a case-insensitive file system) and no planned target, so the
// planned targets of the search decide between names that any step of the
// new name made equal. Main thread; moves nothing.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_CONFLICTS_H_
#define TOLVASP_APP_TOLVASP_SEARCH_CONFLICTS_H_

#include "app/rename/operation.h"
#include "app/tolvasp/search/options.h"
#include "app/tolvasp/search/searchstate.h"
#include "base/status.h"

namespace tolvasp {

// Whether --fix-conflicts gives op another name: its code is "new path
// existed" or "overwriting newly renamed path".
bool conflictToFix(const operation& op);

// Enters the target of op, a move onto a name that another move of the run
// vacates, into state.plannedTargets: no suffix may take that name. Fails
// with the key's error.
Status claimVacatedTarget(const Options& opts, SearchState& state,
                          const operation& op);

// Gives op (conflictToFix) the first free suffixed name from number 2 on,
// enters it into state.plannedTargets and makes it OK. A suffix that would
// make the name too long shortens the stem at a UTF-8 boundary; where no
// stem is left, or the name would end with a space or a period, op gets
// that code instead; where the first free name is the entry's own, it is
// unchanged. Fails with the keys' and the file system's errors.
Status fixConflict(const Options& opts, SearchState& state, operation* op);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_CONFLICTS_H_
