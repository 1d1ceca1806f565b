#include "app/tolvasp/run/edit.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/rename/identity/pathkey.h"
#include "app/tolvasp/cli/getoptions.h"
#include "app/tolvasp/run/fatal.h"
#include "app/tolvasp/run/renamelist.h"
#include "app/tolvasp/search/check.h"
#include "app/tolvasp/search/walk.h"
#include "base/pathtext.h"
#include "base/quote.h"
#include "logging/logger.h"

namespace tolvasp {
namespace {

logging::Logger& log() {
  static logging::Logger logger = logging::MustGetLogger("tolvasp");
  return logger;
}

Status invalid(std::string message) {
  return Status::error(ErrorKind::kInvalidArgument, std::move(message));
}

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

// A private directory with the file the user edits; both go with it.
class EditFile {
 public:
  ~EditFile() {
    if (!path_.empty() && !keep_) {
      ::unlink(path_.c_str());
    }
    if (!dir_.empty() && !keep_) {
      ::rmdir(dir_.c_str());
    }
  }

  Status create() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp");
    dir += "/tolvasp-edit-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
      return Status::fromErrno("create a directory for the list to edit",
                               errno);
    }
    dir_ = dir;
    std::string path = dir + "/names-XXXXXX";
    const int fd = ::mkstemp(path.data());  // mode 0600
    if (fd < 0) {
      return Status::fromErrno("create the list to edit in " + dir, errno);
    }
    ::close(fd);
    path_ = std::move(path);
    return Status();
  }

  Status write(std::string_view text) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
      return Status::fromErrno("write " + path_, errno);
    }
    Status s;
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        s = Status::fromErrno("write " + path_, errno);
        break;
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0 && s.ok()) {
      s = Status::fromErrno("write " + path_, errno);
    }
    return s;
  }

  // The editor may have replaced the file by another of that name.
  Status read(std::string* text) const {
    text->clear();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return Status::fromErrno("read the edited list " + path_, errno);
    }
    char buf[65536];
    Status s;
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        s = Status::fromErrno("read the edited list " + path_, errno);
      }
      if (n <= 0) {
        break;
      }
      text->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return s;
  }

  // The file stays for the user, who is told where.
  void keep() { keep_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  bool keep_ = false;
};

// The editor the user chose, as a shell would split it.
Status editorWords(std::vector<std::string>* words) {
  const char* visual = std::getenv("VISUAL");
  const char* editor = std::getenv("EDITOR");
  std::string command = visual != nullptr && *visual != '\0'   ? visual
                        : editor != nullptr && *editor != '\0' ? editor
                                                               : "vi";
  wordexp_t w;
  // No command substitution: the text is the user's setting, never run.
  const int rc = ::wordexp(command.c_str(), &w, WRDE_NOCMD);
  if (rc != 0) {
    if (rc != WRDE_NOSPACE) {
      return invalid(fmt::format(
          "cannot read the editor command {}: {}", shown(command),
          rc == WRDE_CMDSUB ? "command substitution is not taken"
                            : "it does not split as a shell's words"));
    }
    ::wordfree(&w);
    return invalid("cannot read the editor command " + shown(command));
  }
  words->assign(w.we_wordv, w.we_wordv + w.we_wordc);
  ::wordfree(&w);
  if (words->empty()) {
    return invalid("the editor command " + shown(command) + " is empty");
  }
  return Status();
}

// Runs the editor on path with the terminal tty as its standard streams and
// waits for it. SIGINT and SIGQUIT go to the editor alone meanwhile.
Status runEditor(int tty, const std::string& path) {
  std::vector<std::string> words;
  if (Status s = editorWords(&words); !s.ok()) {
    return s;
  }
  words.push_back(path);
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_int = {};
  struct sigaction old_quit = {};
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    ::dup2(tty, STDIN_FILENO);
    ::dup2(tty, STDOUT_FILENO);
    ::dup2(tty, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    const std::string message = fmt::format(
        "tolvasp: cannot run the editor {}: {}\n", words[0], strerror(errno));
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    ::_exit(127);
  }
  Status s;
  int status = 0;
  if (pid < 0) {
    s = Status::fromErrno("start the editor " + words[0], errno);
  } else {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        s = Status::fromErrno("wait for the editor " + words[0], errno);
        break;
      }
    }
  }
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  if (!s.ok()) {
    return s;
  }
  if (WIFSIGNALED(status)) {
    return Status::error(fmt::format("the editor {} was ended by signal {}",
                                     words[0], WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) {
    return Status::error(fmt::format("the editor {} exited with status {}",
                                     words[0], WEXITSTATUS(status)));
  }
  return Status();
}

// Asks on the terminal whether to open the editor again: yes by default.
bool askAgain(int tty, std::string_view question) {
  const std::string prompt = std::string(question) + " [Y/n] ";
  if (::write(tty, prompt.data(), prompt.size()) < 0) {
    return false;
  }
  std::string answer;
  char c = 0;
  while (true) {
    const ssize_t n = ::read(tty, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || c == '\n') {
      if (n <= 0) {
        return false;
      }
      break;
    }
    answer += c;
  }
  return answer.empty() || answer == "y" || answer == "Y" || answer == "yes";
}

// The user's text without the notes of an earlier round, and with a note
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

// The first line of the text's names that differs from the listed paths.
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

}  // namespace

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
    for (size_t slash = path.rfind('/');
         slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (!parents.insert(path.substr(0, slash)).second) {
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
    for (size_t slash = path.rfind('/');
         slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      auto it = named.find(path.substr(0, slash));
      if (it != named.end()) {
        return it->second + path.substr(slash);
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
    if (!opts.Quiet) {
      log().Info("no paths selected; nothing to edit");
    }
    return 0;
  }
  std::string listed(kHeader);
  for (const std::string& path : old_paths) {
    listed += editLine(path);
    listed += '\n';
  }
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
      if (!opts.Quiet) {
        log().Info("the list is unchanged; nothing was renamed");
      }
      return 0;
    }
    const EditedList edited = readEditedList(text, old_paths.size());
    if (edited.emptied) {
      if (!opts.Quiet) {
        log().Info("the list was emptied; nothing was renamed");
      }
      return 0;
    }
    std::unordered_map<size_t, std::string> notes;
    if (!edited.problem.empty()) {
      const size_t line = edited.problem_line != 0
                              ? edited.problem_line
                              : firstChangedLine(edited, old_paths);
      log().Errorf("%s%s; nothing was renamed", edited.problem,
                   edited.problem_line == 0 && line != 0
                       ? fmt::format(" (the first change is at line {})", line)
                       : std::string());
      notes[line] = edited.problem;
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
      if (!opts.Quiet) {
        log().Info("no name was changed; nothing was renamed");
      }
      return 0;
    }
    const PlannedOutcome outcome = run(moves);
    if (opts.DryRun) {
      saveUnapplied(opts, moves, false);
      return outcome.status;
    }
    if (!outcome.refused) {
      return outcome.status;
    }
    // The notes go above the lines of the entries refused.
    std::unordered_map<std::string, size_t> line_of;
    for (size_t i = 0; i < old_paths.size(); ++i) {
      line_of.emplace(old_paths[i], edited.line_numbers[i]);
    }
    for (const operation& op : outcome.faults) {
      if (auto it = line_of.find(op.source); it != line_of.end()) {
        notes[it->second] = plainText(op.String());
      }
    }
    if (auto it = line_of.find(outcome.failed_source); it != line_of.end()) {
      notes[it->second] = outcome.failure;
    }
    if (ask && askAgain(tty, "edit the names again?")) {
      text = annotated(text, notes);
      continue;
    }
    saveUnapplied(opts, moves, true);
    return outcome.status;
  }
}

}  // namespace tolvasp
