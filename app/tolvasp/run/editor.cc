/*
 * Gives the user a private temporary file to edit, runs an editor on it and asks a yes or no
 * question on the terminal. EditFile::create() has to succeed before write() and read() have a
 * path to open, and that path is what runEditor is meant to be given; runEditor gets its command
 * from editorWords. The EditFile object owns the directory and the file until its destructor
 * removes them, unless keep() was called. Failures come back as a Status, except in askAgain,
 * where a failed read or write counts as no.
 */
#include "app/tolvasp/run/editor.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/quote.h"

namespace tolvasp {
namespace {

Status invalid(std::string message) {
  return Status::error(ErrorKind::kInvalidArgument, std::move(message));
}

}  // namespace

EditFile::~EditFile() {
  // The file goes before the directory, because rmdir removes only an empty one. An empty path
  // means that create() did not get that far.
  if (!path_.empty() && !keep_) {
    ::unlink(path_.c_str());
  }
  if (!dir_.empty() && !keep_) {
    ::rmdir(dir_.c_str());
  }
}

Status EditFile::create() {
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is unset, empty or relative gives way to /tmp, so the path stays valid whatever
  // the working directory.
  std::string dir = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp");
  dir += "/tolvasp-edit-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return Status::fromErrno("create a directory for the list to edit", errno);
  }
  // Stored before the file is made, so that the destructor removes the directory even when mkstemp
  // fails.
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

Status EditFile::write(std::string_view text) const {
  // Each write replaces the whole text. Without O_CREAT a missing file is an error, not made anew.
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
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a write error that came late, but it must not hide an earlier one.
  if (::close(fd) != 0 && s.ok()) {
    s = Status::fromErrno("write " + path_, errno);
  }
  return s;
}

Status EditFile::read(std::string* text) const {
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
    // Reached at the end of the file and after an error; in the latter case text keeps what was
    // read so far.
    if (n <= 0) {
      break;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return s;
}

Status editorWords(std::vector<std::string>* words) {
  const char* visual = std::getenv("VISUAL");
  const char* editor = std::getenv("EDITOR");
  // A variable set to nothing counts as unset: with VISUAL="" and EDITOR="nano -w" the words are
  // "nano" and "-w".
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
  // A command of blanks alone passes the checks above but splits into no words, which would leave
  // nothing to execute.
  if (words->empty()) {
    return invalid("the editor command " + shown(command) + " is empty");
  }
  return Status();
}

Status runEditor(int tty, const std::string& path) {
  std::vector<std::string> words;
  if (Status s = editorWords(&words); !s.ok()) {
    return s;
  }
  // Added after the splitting, so a path with spaces stays one argument.
  words.push_back(path);
  std::vector<char*> argv;
  for (std::string& word : words) {
    // These pointers lead into the strings of words, which must not change or grow from here until
    // the exec.
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  // Ignored before the fork, so that Ctrl-C in the editor cannot end this process at any point of
  // the wait. The child puts the old handling back, since ignored signals would stay ignored
  // across exec.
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
    // Only reached when execvp failed. The child leaves through _exit, so that it neither runs the
    // parent's exit handlers nor flushes its copy of the stdio buffers; the parent then reports
    // status 127.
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
  // Checked first, as WEXITSTATUS has a meaning only for a process that exited by itself.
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
    // End of input or an error is a no, even after some characters, so a closed terminal cannot
    // make the caller ask forever; only a newline completes an answer.
    if (n <= 0 || c == '\n') {
      if (n <= 0) {
        return false;
      }
      break;
    }
    answer += c;
  }
  // A bare Enter is a yes. The match is exact, so "Yes" or "y " counts as no.
  return answer.empty() || answer == "y" || answer == "Y" || answer == "yes";
}

// The user's text without the notes of an earlier round, and with a note

}  // namespace tolvasp
