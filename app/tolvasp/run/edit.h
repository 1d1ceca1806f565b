// --edit: the selected entries' paths in a file, one per line, new names
// typed in the user's editor, and every changed line a planned move made
// with every check of a search. Edits that are not applied are saved as a
// rename list.
#ifndef TOLVASP_APP_TOLVASP_RUN_EDIT_H_
#define TOLVASP_APP_TOLVASP_RUN_EDIT_H_

#include <string>
#include <vector>

#include "app/tolvasp/run/plannedmoves.h"

namespace tolvasp {

// Selects the entries of the search paths args, lets the user edit them and
// hands the moves to run; on a terminal, offers the editor again while the
// edits cannot be applied. Returns the exit status.
int runEdit(const Options& opts, const std::vector<std::string>& args,
            const PlannedRunner& run);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_EDIT_H_
