// The two questions asked of every move when it is planned, just before it
// is made, and when undo puts an entry back: is it forbidden, and does
// another entry already exist at its target (also on case-insensitive file
// systems). Stateless; reentrant.
#ifndef TOLVASP_APP_RENAME_IDENTITY_MOVECHECK_H_
#define TOLVASP_APP_RENAME_IDENTITY_MOVECHECK_H_

#include <string_view>

#include "base/status.h"

namespace tolvasp {

// Refuses renaming the working directory or an ancestor of it ("cannot
// rename the working directory or its ancestor: %s") at either end, and
// moving a directory into itself ("cannot move a directory into itself: %s ->
// %s"). Other errors are the file system's.
Status validateDirectoryMove(std::string_view source, std::string_view target);

// *exists is true when another entry than the source itself is at the
// target. A case-only rename of one entry on a case-insensitive file system
// is not an overwrite; two hard links whose names differ in case are.
Status targetExists(std::string_view source, std::string_view target,
                    bool* exists);

// Whether both questions are known to pass without asking them: the target
// is missing and the source is missing or no directory, so there is nothing
// to refuse and nothing in the way. Anything else is left to them, so their
// answers and messages stay theirs. *source_found tells whether the source
// was there. A caller that has just read the source's type from its
// directory listing passes source_is_file (there and no directory), and the
// source is not asked again.
bool plainMoveToFreeName(std::string_view source, std::string_view target,
                         bool source_is_file, bool* source_found);

// How examineMove is asked.
struct MoveQuestions {
  // The caller has just read from a listing that the source is there and no
  // directory (see plainMoveToFreeName).
  bool source_is_file = false;
  // Ask both questions even where the free-name shortcut would pass.
  bool always_ask = false;
  // A missing source ends the examination after the refusals, before the
  // target is asked about (for undo, which names that case itself).
  bool stop_at_missing_source = false;
};

// What examineMove found out.
struct MoveFindings {
  bool free_name = false;       // the shortcut passed: nothing was asked
  bool source_found = false;    // the shortcut saw the source there
  bool source_missing = false;  // stopped at a missing source
  bool target_taken = false;    // targetExists said so
};

// The examination every move gets when it is planned, made and undone: the
// free-name shortcut, else validateDirectoryMove's refusals and then
// targetExists. Fails with their errors; *found is filled as far as it got.
Status examineMove(std::string_view source, std::string_view target,
                   const MoveQuestions& questions, MoveFindings* found);

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_IDENTITY_MOVECHECK_H_
