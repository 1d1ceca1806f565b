// The file of names that --edit hands to the editor: one path per line
// under a header of comment lines, in the quoted form of the history log
// where a plain line would not read back as the same name, and the moves
// that the edited text asks for.
#ifndef TOLVASP_APP_TOLVASP_RUN_EDITLIST_H_
#define TOLVASP_APP_TOLVASP_RUN_EDITLIST_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/tolvasp/run/plannedmoves.h"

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

// The file for paths: the header and a line for each.
std::string editListText(const std::vector<std::string>& paths);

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

// The line of the first name of edited that differs from the listed paths
// (the last name's when none does; 0 for no names).
size_t firstChangedLine(const EditedList& edited,
                        const std::vector<std::string>& old_paths);

// The user's text without the notes of an earlier round, and with a note
// above each line of notes (by line number, 1-based, in text).
std::string annotated(std::string_view text,
                      const std::unordered_map<size_t, std::string>& notes);

// The moves an edited list asks for: a changed line's entry goes to its new
// path, read in the tree as it is before any directory moves; a line under
// a renamed directory's new name is read against its old one, so that an
// entry keeps moving with its directory unless its own line changes.
// old_paths are the listed (normalized) paths, names the lines read back.
std::vector<MovePair> editedMoves(const std::vector<std::string>& old_paths,
                                  const std::vector<std::string>& names);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_EDITLIST_H_
