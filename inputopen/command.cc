/*
 * Splits a command line into words, starts the program with its standard output on a pipe, and
 * serves that output through a reader that turns a failed exit into a read error. openCommand
 * splits, makes the pipe, spawns, and hands the child's id and the pipe's read end to a
 * commandReader, which then owns both. Read and Close both end in wait, which reaps the child once
 * and keeps the outcome, so the two report the same result whichever comes first.
 */
#include "inputopen/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tolvasp::inputopen {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

Status splitError(std::string_view msg) {
  return Status::error(ErrorKind::kInvalidArgument, std::string(msg));
}

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// Moves fd above the standard descriptors, so that setting up the child's
// 0, 1 and 2 cannot close it (it can sit there when one of them was closed).
Status liftFd(int* fd) {
  if (*fd > 2) {
    return Status();
  }
  int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  // Taken before close, which may overwrite errno.
  int err = errno;
  close(*fd);
  // The old descriptor is closed even when the duplication failed, so *fd becomes -1 to keep the
  // caller from closing that number again.
  if (moved < 0) {
    *fd = -1;
    return Status::fromErrno("pipe", err);
  }
  *fd = moved;
  return Status();
}

// Ties the two spawn objects to a scope, so that each return path of openCommand destroys them.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

Status splitCommand(std::string_view line, std::vector<std::string>* words) {
  enum class Quote { kNone, kSingle, kDouble };
  words->clear();
  std::string word;
  // Kept apart from word being non-empty: a pair of quotes starts a word without adding a byte, so
  // x '' gives "x" and "".
  bool started = false;
  Quote quote = Quote::kNone;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    switch (quote) {
      case Quote::kSingle:
        if (c == '\'') {
          quote = Quote::kNone;
        } else {
          word += c;
        }
        break;
      case Quote::kDouble:
        if (c == '\\') {
          // Checked before the lookahead below, which would otherwise read past the end. An open
          // double quote ending in a backslash is thus reported as a trailing escape, not as an
          // unterminated quote.
          if (i + 1 == line.size()) {
            return splitError("rudlix: trailing escape in command");
          }
          word += line[++i];
        } else if (c == '"') {
          quote = Quote::kNone;
        } else {
          word += c;
        }
        break;
      case Quote::kNone:
        if (isBlank(c)) {
          if (started) {
            words->push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word.
            word.clear();
            started = false;
          }
        } else if (c == '\'' || c == '"') {
          quote = c == '\'' ? Quote::kSingle : Quote::kDouble;
          started = true;
        } else if (c == '\\' && i + 1 < line.size() &&
                   (isBlank(line[i + 1]) || line[i + 1] == '\'' ||
                    line[i + 1] == '"')) {
          word += line[++i];
          started = true;
        } else {
          // Also a backslash before any other byte, or at the very end.
          word += c;
          started = true;
        }
        break;
    }
  }
  if (quote != Quote::kNone) {
    return splitError("rudlix: unterminated quote in command");
  }
  if (started) {
    words->push_back(std::move(word));
  }
  if (words->empty() || words->front().empty()) {
    return splitError("rudlix: empty command");
  }
  return Status();
}

Status openCommand(std::string_view line, std::unique_ptr<commandReader>* out) {
  std::vector<std::string> words;
  Status s = splitCommand(line, &words);
  if (!s.ok()) {
    return s;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return Status::fromErrno("pipe", errno);
  }
  s = liftFd(&fds[0]);
  // Both ends are lifted before either result is looked at; the cleanup then closes whichever is
  // still open and skips one set to -1.
  Status s2 = liftFd(&fds[1]);
  if (!s.ok() || !s2.ok()) {
    for (int fd : fds) {
      if (fd >= 0) {
        close(fd);
      }
    }
    return s.ok() ? s2 : s;
  }

  SpawnSetup setup;
  // Duplicating onto 1 gives the child a descriptor without close-on-exec. This relies on liftFd:
  // fds[1] is above 2, so it is never 1 itself. The original pipe ends keep the flag and vanish at
  // exec.
  int err = posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
  // From here the first failure stays in err and skips the later steps, down to the one cleanup
  // after the spawn.
  if (err == 0) {
    err = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null",
                                           O_RDONLY, 0);
  }
  if (err == 0) {
    err = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null",
                                           O_WRONLY, 0);
  }
  // The command starts with no blocked signals and with SIGPIPE at its
  // default, whatever this process has done with them.
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (err == 0) {
    err = posix_spawnattr_setsigmask(&setup.attr, &mask);
  }
  if (err == 0) {
    err = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  }
  if (err == 0) {
    err = posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  if (err == 0) {
    // The pointers lead into the strings of words, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) {
      argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    err = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(),
                       environ);
  }
  // The parent must drop its write end, also after success: while it stayed open, reads would
  // never see the end of the output.
  close(fds[1]);
  // The spawn functions return the error number instead of setting errno.
  if (err != 0) {
    close(fds[0]);
    return Status::fromErrno("start command " + quoted(words[0]), err);
  }
  out->reset(new commandReader(words[0], pid, fds[0]));
  return Status();
}

commandReader::~commandReader() {
  (void)Close();
}

Status commandReader::Read(char* buf, size_t n, size_t* got) {
  *got = 0;
  if (n == 0) {
    return Status();
  }
  // The kept results come before the check for a closed pipe, so a reader that had reached a clean
  // end still reports the end after Close, not an error.
  if (!readErr_.ok()) {
    return readErr_;
  }
  if (eof_) {
    return Status();
  }
  if (pipe_ < 0) {
    readErr_ =
        Status::error(ErrorKind::kInvalidArgument,
                      "rudlix: read from closed command " + quoted(name_));
    return readErr_;
  }
  ssize_t r;
  do {
    r = ::read(pipe_, buf, n);
  } while (r < 0 && errno == EINTR);
  if (r > 0) {
    *got = static_cast<size_t>(r);
    return Status();
  }
  if (r < 0) {
    readErr_ = Status::fromErrno("read command " + quoted(name_), errno);
    return readErr_;
  }
  // The end of the output: the command's outcome decides what it means.
  readErr_ = wait();
  // A failed command leaves eof_ false; the kept readErr_ then answers later reads.
  eof_ = readErr_.ok();
  return readErr_;
}

Status commandReader::Close() {
  if (pipe_ >= 0) {
    close(pipe_);
    pipe_ = -1;
  }
  // Only a process not yet waited for is still ours to signal: after the
  // wait its id may belong to another process.
  if (!waited_) {
    kill(cmd_, SIGKILL);
  }
  // A command that had exited unreaped keeps its own status, as SIGKILL does not change a process
  // that has already ended.
  return wait();
}

Status commandReader::wait() {
  // The kept result matters because a second waitpid would fail once the child is reaped. Exit
  // status 0 matches none of the branches below and leaves waitErr_ at its initial value.
  std::call_once(waitOnce_, [this] {
    waited_ = true;
    int ws = 0;
    pid_t r;
    do {
      r = waitpid(cmd_, &ws, 0);
    } while (r < 0 && errno == EINTR);
    std::string who = "command " + quoted(name_);
    if (r < 0) {
      waitErr_ = Status::fromErrno("wait for " + who, errno);
    } else if (WIFEXITED(ws) && WEXITSTATUS(ws) != 0) {
      waitErr_ = Status::error(
          ErrorKind::kIOError,
          who + ": exit status " + std::to_string(WEXITSTATUS(ws)));
    } else if (WIFSIGNALED(ws)) {
      int sig = WTERMSIG(ws);
      const char* name = strsignal(sig);
      waitErr_ = Status::error(
          ErrorKind::kIOError,
          who + ": killed by signal " + std::to_string(sig) +
              (name != nullptr ? std::string(" (") + name + ")" : ""));
    }
  });
  return waitErr_;
}

}  // namespace tolvasp::inputopen
