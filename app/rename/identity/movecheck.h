// The two questions asked of every move when it is planned, just before it
// is made, and when undo puts an entry back: is it forbidden, and does
// another entry already exist at its target (also on case-insensitive file
// systems). Stateless; reentrant.
#ifndef TOLVASP_APP_RENAME_IDENTITY_MOVECHECK_H_
#define TOLVASP_APP_RENAME_IDENTITY_MOVECHECK_H_

#include <sys/stat.h>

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

// What a caller knows of a move before it is examined. Each fact lets
// examineMove leave out system calls whose answer it already holds, never
// change what it decides; a fact not known is left false.
struct MoveFacts {
  // The source was just seen there as no directory: read from its
  // directory's listing, or looked at relative to the directory it is moved
  // in (see plainMoveToFreeName).
  bool listed_file = false;
  // That listing also proves nothing is at the target's name
  // (DirectoryListing::saysFree); only with listed_file.
  bool listing_says_free = false;
  // The target's directory was just found missing, so nothing is at the
  // target either; only with listed_file.
  bool target_directory_missing = false;
  // The source's last element is none of the working directory's key, so
  // it cannot be the working directory or an ancestor of it: the one refusal
  // a move without replacing can meet that the kernel would not make itself.
  bool cannot_be_working_directory = false;
  // The move is made so that the kernel refuses to replace an entry: it
  // answers itself whether the target is free, so a move that nothing can
  // refuse is left to it without a look at the target.
  bool may_not_replace = false;
  // The path keys of both ends as planning worked them out ("" for not
  // known), so a taken target is told from the source without them again.
  std::string_view source_key = {};
  std::string_view target_key = {};
  // Believe no fact and take no shortcut: ask both questions (a file system
  // that may ignore case, where a free-looking name may be another's).
  bool always_ask = false;
  // A missing source ends the examination after the refusals, before the
  // target is asked about (for undo, which names that case itself).
  bool stop_at_missing_source = false;
  // The mover must know whether it moves a directory: the source is looked
  // at first (lstat), and its status kept in the findings.
  bool look_at_source = false;
};

// What examineMove found out.
struct MoveFindings {
  // Nothing can be refused: the move, made without replacing, answers
  // whether the target is free (it needs may_not_replace).
  bool left_to_move = false;
  bool free_name = false;       // the free-name shortcut passed
  bool source_found = false;    // the source is there (seen or known so)
  bool source_missing = false;  // stopped at a missing source
  bool target_taken = false;    // targetExists said so
  // With look_at_source: the source is a directory, source_st its status.
  bool source_is_dir = false;
  struct stat source_st = {};
};

// The one examination every move gets when it is planned, made and undone,
// and what alone decides what a move may do: a move left to the kernel, the
// free-name shortcut, else validateDirectoryMove's refusals and then
// targetExists, each taken only as far as facts leave something to ask.
// Fails with their errors; *found is filled as far as it got.
Status examineMove(std::string_view source, std::string_view target,
                   const MoveFacts& facts, MoveFindings* found);

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_IDENTITY_MOVECHECK_H_
