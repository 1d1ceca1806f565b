// --edit: the selected entries' paths in a file, one per line, new names
// typed in an editor, and every changed line a planned move. Lines that the
// plain form would not read back as the same name are written in the quoted
// form of the history log, and read back the same way.
#ifndef TOLVASP_APP_TOLVASP_RUN_EDIT_H_
#define TOLVASP_APP_TOLVASP_RUN_EDIT_H_

#include <string>
#include <string_view>
#include <vector>

#include "app/tolvasp/run/plannedmoves.h"
#include "app/tolvasp/search/options.h"
#include "base/status.h"

namespace tolvasp {

// The line of path in the file: path itself, or its quoted form where the
// plain one would not read back as path (a control character, bytes that are
// not UTF-8, a space at either end, or a first character that is "#", a
// quote or a backquote).
std::string editLine(std::string_view path);

// The path a line of the file names; false when a quoted line does not
// read back. A plain line loses a carriage return at its end, which an
// editor may have added.
bool readEditLine(std::string_view line, std::string* path);

// What the user's text says, read against the listed paths.
struct EditedList {
  // The text's lines that hold names (not comments): their names and their
  // line numbers (1-based).
  std::vector<std::string> names;
  std::vector<size_t> line_numbers;
  bool emptied = false;  // no names at all
  // Where the text cannot be used: the message, and the line it names (0
  // for none).
  std::string problem;
  size_t problem_line = 0;
};

// Reads the user's text against the count of listed paths.
EditedList readEditedList(std::string_view text, size_t listed);

// The moves an edited list asks for: a changed line's entry goes to its new
// path, read in the tree as it is before any directory moves; a line under
// a renamed directory's new name is read against its old one, so that an
// entry keeps moving with its directory unless its own line changes.
// old_paths are the listed (normalized) paths, names the lines read back.
std::vector<MovePair> editedMoves(const std::vector<std::string>& old_paths,
                                  const std::vector<std::string>& names);

// --edit: selects the entries of the search paths args, lets the user edit
// them and hands the moves to run; on a terminal, offers the editor again
// while the edits cannot be applied. Returns the exit status.
int runEdit(const Options& opts, const std::vector<std::string>& args,
            const PlannedRunner& run);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_EDIT_H_
