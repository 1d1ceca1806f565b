#include "app/tolvasp/run/editlist.h"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/rename/identity/pathkey.h"
#include "base/pathtext.h"
#include "base/quote.h"

namespace tolvasp {
namespace {

constexpr std::string_view kHeader =
    "# tolvasp --edit: each line below is the path of one entry.\n"
    "# Change a line to rename its entry; a new directory part moves it "
    "there.\n"
    "# Keep the number of lines: delete or add none. Lines starting with # "
    "are\n"
    "# ignored; a name is written in double quotes with backslash escapes "
    "where\n"
    "# it holds a tab, a line feed or bytes that are not UTF-8, and may be "
    "typed so.\n"
    "# Save and quit to rename. Quitting with the file unchanged, or emptied,"
    "\n"
    "# renames nothing.\n";

// The mark of a comment tolvasp puts above a line it cannot use.
constexpr std::string_view kNoteMark = "# tolvasp: ";

// The text's lines, the last one without its line feed if it has none.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

bool isComment(std::string_view line) {
  return !line.empty() && line.front() == '#';
}

}  // namespace

std::string editListText(const std::vector<std::string>& paths) {
  std::string text(kHeader);
  for (const std::string& path : paths) {
    text += editLine(path);
    text += '\n';
  }
  return text;
}

// above each line of notes (by line number, 1-based, in text).
std::string annotated(std::string_view text,
                      const std::unordered_map<size_t, std::string>& notes) {
  std::string out;
  std::vector<std::string_view> lines = linesOf(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].substr(0, kNoteMark.size()) == kNoteMark) {
      continue;
    }
    if (auto it = notes.find(i + 1); it != notes.end()) {
      out += kNoteMark;
      out += it->second;
      out += '\n';
    }
    out += lines[i];
    out += '\n';
  }
  return out;
}

size_t firstChangedLine(const EditedList& edited,
                        const std::vector<std::string>& old_paths) {
  for (size_t i = 0; i < edited.names.size(); ++i) {
    if (i >= old_paths.size() || edited.names[i] != old_paths[i]) {
      return edited.line_numbers[i];
    }
  }
  return edited.line_numbers.empty() ? 0 : edited.line_numbers.back();
}

// Saves the moves of edits that were not applied, and says how to apply
std::string editLine(std::string_view path) {
  const bool plain = !path.empty() && showsPlain(path) && path.front() != ' ' &&
                     path.back() != ' ' && path.front() != '#' &&
                     path.front() != '"' && path.front() != '\'' &&
                     path.front() != '`';
  return plain ? std::string(path) : quote(path);
}

bool readEditLine(std::string_view line, std::string* path) {
  if (!line.empty() &&
      (line.front() == '"' || line.front() == '\'' || line.front() == '`')) {
    std::string_view literal = line;
    while (!literal.empty() &&
           (literal.back() == '\r' || literal.back() == ' ')) {
      literal.remove_suffix(1);
    }
    return unquote(literal, path);
  }
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  path->assign(line);
  return true;
}

EditedList readEditedList(std::string_view text, size_t listed) {
  EditedList out;
  const std::vector<std::string_view> lines = linesOf(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (isComment(lines[i])) {
      continue;
    }
    std::string name;
    if (!readEditLine(lines[i], &name) && out.problem.empty()) {
      out.problem = fmt::format(
          "line {} does not read back as a name: a line that begins with a "
          "quote is one quoted name",
          i + 1);
      out.problem_line = i + 1;
    }
    out.names.push_back(std::move(name));
    out.line_numbers.push_back(i + 1);
  }
  // Blank lines after the last name are no names.
  while (out.names.size() > listed && !out.names.empty() &&
         out.names.back().empty()) {
    out.names.pop_back();
    out.line_numbers.pop_back();
  }
  bool blank = true;
  for (const std::string& name : out.names) {
    blank = blank && name.find_first_not_of(" \t\r") == std::string::npos;
  }
  out.emptied = blank;
  if (out.emptied || !out.problem.empty()) {
    return out;
  }
  if (out.names.size() != listed) {
    out.problem = fmt::format(
        "the list has {} name(s) for {} path(s): keep one line per path, in "
        "the order given",
        out.names.size(), listed);
  }
  return out;
}

std::vector<MovePair> editedMoves(const std::vector<std::string>& old_paths,
                                  const std::vector<std::string>& names) {
  // The final paths, clean; a name that does not normalize is left as
  // typed, for the check to refuse.
  std::vector<std::string> finals(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty() || !normalizePath(names[i], &finals[i]).ok()) {
      finals[i] = names[i];
    }
  }
  // The directories (entries others lie below) whose line changed: old to
  // new path and back.
  std::unordered_set<std::string> parents;
  for (const std::string& path : old_paths) {
    std::string_view dir = path;
    while (upOneDirectory(&dir)) {
      if (!parents.emplace(dir).second) {
        break;
      }
    }
  }
  std::unordered_map<std::string, std::string> renamed;  // old -> new
  std::unordered_map<std::string, std::string> named;    // new -> old
  for (size_t i = 0; i < old_paths.size(); ++i) {
    if (finals[i] != old_paths[i] && parents.count(old_paths[i]) > 0 &&
        !finals[i].empty()) {
      renamed.emplace(old_paths[i], finals[i]);
      named.emplace(finals[i], old_paths[i]);
    }
  }
  // A path written below a renamed directory's new name, read in the tree
  // before that directory moves: the deepest such directory counts.
  auto before = [&named](const std::string& path) -> std::string {
    std::string_view dir = path;
    while (upOneDirectory(&dir)) {
      auto it = named.find(std::string(dir));
      if (it != named.end()) {
        return it->second + path.substr(dir.size());
      }
    }
    return path;
  };
  std::vector<MovePair> moves;
  for (size_t i = 0; i < old_paths.size() && i < finals.size(); ++i) {
    const std::string& old_path = old_paths[i];
    if (finals[i] == old_path || names[i] == old_path) {
      continue;  // unchanged, or still under its directory's old name
    }
    std::string target = finals[i].empty() ? "" : before(finals[i]);
    if (target == old_path) {
      continue;  // shown under its directory's new name
    }
    moves.push_back({old_path, std::move(target)});
  }
  return moves;
}

}  // namespace tolvasp
