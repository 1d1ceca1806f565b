#include "app/tolvasp/run/edit.h"

#include <fcntl.h>
#include <unistd.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/rename/identity/pathkey.h"
#include "app/tolvasp/cli/getoptions.h"
#include "app/tolvasp/run/editlist.h"
#include "app/tolvasp/run/editor.h"
#include "app/tolvasp/run/fatal.h"
#include "app/tolvasp/run/renamelist.h"
#include "app/tolvasp/search/check.h"
#include "app/tolvasp/search/walk.h"
#include "base/quote.h"
#include "logging/logger.h"

namespace tolvasp {
namespace {

logging::Logger& log() {
  static logging::Logger logger = logging::MustGetLogger("tolvasp");
  return logger;
}

// The code's word without its colour.
std::string plainText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') {
        ++i;
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

// Takes the walk's operations: the sources of the entries it selects.
class CollectSink final : public WalkSink {
 public:
  explicit CollectSink(std::vector<std::string>* paths) : paths_(paths) {}
  bool send(operation&& op) override {
    if (seen_.insert(op.source).second) {
      paths_->push_back(std::move(op.source));
    }
    return true;
  }
  void showProgress(const std::string&) override {}
  void endProgressLine() override {}

 private:
  std::vector<std::string>* paths_;
  std::unordered_set<std::string> seen_;
};

// The entries the options select in the search paths, in the walk's order
// or that of --sort.
Status selectEntries(const Options& opts, const std::vector<std::string>& args,
                     std::vector<std::string>* out) {
  std::vector<std::string> paths;
  if (Status s = getSearchPaths(opts, args, &paths); !s.ok()) {
    return s;
  }
  Options listing = opts;
  listing.ListPath = true;
  SearchState state(opts.StartNum);
  // Overlapping search paths, or a link into its own directory, reach an
  // entry twice; it gets one line.
  state.seenSources.emplace();
  CollectSink sink(out);
  {
    ScopedDirectoryCache directories;
    for (const std::string& path : paths) {
      if (Status s = walk(listing, state, sink, path, 1); !s.ok()) {
        return s;
      }
    }
  }
  if (opts.SortKey.empty()) {
    return Status();
  }
  std::vector<SelectedEntry> entries(out->size());
  for (size_t i = 0; i < out->size(); ++i) {
    entries[i].path = std::move((*out)[i]);
    entries[i].walked = i;
    if (opts.SortByAttribute) {
      resolveAttributes(opts, entries[i].path, &entries[i]);
    }
  }
  sortSelected(opts, &entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    (*out)[i] = std::move(entries[i].path);
  }
  return Status();
}

// them later: also with -q where they were refused.
void saveUnapplied(const Options& opts, const std::vector<MovePair>& pairs,
                   bool refused) {
  std::string path;
  if (Status s = saveRenameList(opts.LastOpDetailFile, pairs, &path); !s.ok()) {
    reportError(Status::wrap(s, "save the edited names"));
    return;
  }
  const std::string line = fmt::format(
      "the edited names are saved in {}; tolvasp --renames-from {} applies "
      "them",
      shown(path), shown(path));
  if (refused) {
    log().Error(line);
  } else {
    log().Warning(line);
  }
}

// What the edited list could not be read for, with the line it names (or
// the first changed one when it names none), which is returned.
size_t reportUnreadable(const EditedList& edited,
                        const std::vector<std::string>& old_paths) {
  const size_t line = edited.problem_line != 0
                          ? edited.problem_line
                          : firstChangedLine(edited, old_paths);
  log().Errorf("%s%s; nothing was renamed", edited.problem,
               edited.problem_line == 0 && line != 0
                   ? fmt::format(" (the first change is at line {})", line)
                   : std::string());
  return line;
}

// The notes that go above the lines of the entries a refused run names: its
// potential errors, and the move it failed at.
std::unordered_map<size_t, std::string> refusalNotes(
    const std::vector<std::string>& old_paths, const EditedList& edited,
    const PlannedOutcome& outcome) {
  std::unordered_map<std::string, size_t> line_of;
  for (size_t i = 0; i < old_paths.size(); ++i) {
    line_of.emplace(old_paths[i], edited.line_numbers[i]);
  }
  std::unordered_map<size_t, std::string> notes;
  for (const operation& op : outcome.faults) {
    if (auto it = line_of.find(op.source); it != line_of.end()) {
      notes[it->second] = plainText(op.String());
    }
  }
  if (auto it = line_of.find(outcome.failed_source); it != line_of.end()) {
    notes[it->second] = outcome.failure;
  }
  return notes;
}

// An edit that ends without moves: why, unless quiet, and status 0.
int nothingRenamed(const Options& opts, const char* why) {
  if (!opts.Quiet) {
    log().Info(why);
  }
  return 0;
}

}  // namespace

int runEdit(const Options& opts, const std::vector<std::string>& args,
            const PlannedRunner& run) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    return reportError(Status::fromErrno(
        "--edit runs the editor on the controlling terminal, and there is "
        "none: open /dev/tty",
        errno));
  }
  struct TtyCloser {
    int fd;
    ~TtyCloser() { ::close(fd); }
  } closer{tty};
  std::vector<std::string> old_paths;
  if (Status s = selectEntries(opts, args, &old_paths); !s.ok()) {
    return reportError(s);
  }
  if (old_paths.empty()) {
    return nothingRenamed(opts, "no paths selected; nothing to edit");
  }
  const std::string listed = editListText(old_paths);
  EditFile file;
  if (Status s = file.create(); !s.ok()) {
    return reportError(s);
  }
  // The user's editor is offered again only where the user can answer.
  const bool ask = ::isatty(STDIN_FILENO) != 0;
  std::string text = listed;
  while (true) {
    if (Status s = file.write(text); !s.ok()) {
      return reportError(s);
    }
    if (Status s = runEditor(tty, file.path()); !s.ok()) {
      return reportError(s.withSuffix("nothing was renamed"));
    }
    if (Status s = file.read(&text); !s.ok()) {
      return reportError(s);
    }
    if (text == listed) {
      return nothingRenamed(opts, "the list is unchanged; nothing was renamed");
    }
    const EditedList edited = readEditedList(text, old_paths.size());
    if (edited.emptied) {
      return nothingRenamed(opts, "the list was emptied; nothing was renamed");
    }
    std::unordered_map<size_t, std::string> notes;
    if (!edited.problem.empty()) {
      notes[reportUnreadable(edited, old_paths)] = edited.problem;
      if (ask && askAgain(tty, "edit the list again?")) {
        text = annotated(text, notes);
        continue;
      }
      file.keep();
      log().Warningf("the edited list is kept in %s", shown(file.path()));
      return 1;
    }
    const std::vector<MovePair> moves = editedMoves(old_paths, edited.names);
    if (moves.empty()) {
      return nothingRenamed(opts, "no name was changed; nothing was renamed");
    }
    const PlannedOutcome outcome = run(moves);
    if (opts.DryRun) {
      saveUnapplied(opts, moves, false);
      return outcome.status;
    }
    if (!outcome.refused) {
      return outcome.status;
    }
    notes = refusalNotes(old_paths, edited, outcome);
    if (ask && askAgain(tty, "edit the names again?")) {
      text = annotated(text, notes);
      continue;
    }
    saveUnapplied(opts, moves, true);
    return outcome.status;
  }
}

}  // namespace tolvasp
