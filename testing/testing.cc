/*
 * Gives tests scratch directories, file trees to build and compare, and child processes whose
 * results come back as values. Trees travel as a path-to-text map that snapshot writes and build
 * reads, so both must agree on the "d", "l:" and "f:" forms. A program run goes from run through
 * startChild, which forks and execs, to exchange, which moves the stream data, and ends in
 * waitpid. inChild forks without exec and brings back a single text through a pipe. Failed system
 * calls in the set-up mostly throw through fail, while inChild reports to gtest. The working
 * directory and the SIGPIPE setting are process-wide.
 */
#include "testing/testing.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "base/dirreader.h"
#include "base/pathtext.h"

namespace tolvasp::testing {
namespace {

// Reads errno, so call it directly after the failed call, before another call can overwrite the
// value.
void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Recurses with rel as the path below root, "" at the top. For root /t, rel "a" and an entry "b",
// the key is "a/b" and the path used on disk is /t/a/b.
void snapshotInto(const std::string& root, const std::string& rel, Tree* t) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  Status s = forEachEntry(dir, [&](const DirectoryEntry& e) {
    const std::string name(e.name);
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string full = root + "/" + r;
    struct stat st;
    // With lstat a link is recorded as a link and never entered, so a link back to a parent
    // directory cannot make the recursion endless.
    if (lstat(full.c_str(), &st) != 0) {
      fail("lstat " + full);
    }
    if (S_ISDIR(st.st_mode)) {
      (*t)[r] = "d";
      snapshotInto(root, r, t);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      // readlink writes no terminating NUL, so the text is built from the returned length. A
      // failed call leaves the bare "l:".
      ssize_t n = readlink(full.c_str(), buf, sizeof buf);
      (*t)[r] = "l:" + std::string(buf, n < 0 ? 0 : static_cast<size_t>(n));
    } else {
      (*t)[r] = "f:" + readFile(full);
    }
    return true;
  });
  if (!s.ok()) {
    throw std::runtime_error(s.message());
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/tolvasp-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    fail("mkdtemp");
  }
  // Tests compare physical paths, so resolve /tmp links once here.
  char real[PATH_MAX];
  path_ = realpath(buf.data(), real) ? real : buf.data();
  chmod(path_.c_str(), 0755);  // lets an unprivileged test user in
}

TempDir::~TempDir() {
  // Errors go into ec here because an exception leaving a destructor would end the test program.
  std::error_code ec;
  // Make every directory writable again so that removal cannot fail on a
  // test that took permissions away.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied,
           ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    // The mode changes before increment opens the directory, so one set to 000 can still be
    // entered by its owner. Links are left out because chmod follows them and would change a
    // target that may lie outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      chmod(it->path().c_str(), 0755);
    }
  }
  // The iterator yields only what is below path_, so the top directory gets its mode separately.
  chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
  if (ec) {
    // Trees deeper than PATH_MAX defeat remove_all; rm walks them by fd.
    run({"/bin/rm", "-rf", path_});
  }
}

std::string TempDir::operator/(const std::string& rel) const {
  return path_ + "/" + rel;
}

ScopedChdir::ScopedChdir(const std::string& dir) {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) {
    fail("getcwd");
  }
  old_ = buf;
  if (chdir(dir.c_str()) != 0) {
    fail("chdir " + dir);
  }
}

ScopedChdir::~ScopedChdir() {
  // A destructor cannot throw, and going on would run later tests in the wrong directory, so a
  // failed return stops the process.
  if (chdir(old_.c_str()) != 0) {
    std::abort();
  }
}

void makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    throw std::runtime_error("mkdir " + path + ": " + ec.message());
  }
}

void writeFile(const std::string& path, const std::string& content) {
  std::string_view dir = path;
  if (upOneDirectory(&dir) && dir != "/") {
    makeDirs(std::string(dir));
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) {
    fail("open " + path);
  }
  f << content;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    fail("open " + path);
  }
  std::ostringstream s;
  // For an empty file this insertion sets the failbit of s, but str() still returns "".
  s << f.rdbuf();
  return s.str();
}

void makeSymlink(const std::string& target, const std::string& link) {
  if (symlink(target.c_str(), link.c_str()) != 0) {
    fail("symlink " + link);
  }
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow the last link, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

Tree snapshot(const std::string& root) {
  Tree t;
  snapshotInto(root, "", &t);
  return t;
}

void build(const std::string& root, const Tree& tree) {
  // The map is sorted, so "a" comes before "a/b" and a listed directory is made ahead of its
  // contents.
  for (const auto& [path, what] : tree) {
    const std::string full = root + "/" + path;
    if (what == "d") {
      makeDirs(full);
    } else if (what.starts_with("l:")) {
      makeDirs(rawDirectory(full));
      makeSymlink(what.substr(2), full);
    } else {
      writeFile(full, what.substr(2));
    }
  }
}

std::string describe(const Tree& tree) {
  std::string out;
  for (const auto& [path, what] : tree) {
    out += path;
    // Only directories are marked, with a final slash; files and links look alike and their
    // contents are not shown.
    out += what == "d" ? "/" : "";
    out += '\n';
  }
  return out;
}

void asUser(int uid, const std::function<void()>& fn) {
  ChildLimits limits;
  limits.uid = uid;
  // The word "done" proves that fn ran to its end. Changes fn makes in memory stay in the child;
  // its changes to the file system remain.
  EXPECT_EQ(inChild(limits,
                    [&] {
                      fn();
                      return std::string("done");
                    }),
            "done");
}

std::string inChild(const ChildLimits& limits,
                    const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (limits.file_size) {
      // By default SIGXFSZ kills the process at the limit; ignored, it lets the write return an
      // error that fn can see.
      signal(SIGXFSZ, SIG_IGN);
      rlimit rl{*limits.file_size, *limits.file_size};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) {
        _exit(2);
      }
    }
    // The group must change first: once setuid has given up root, setgid would be refused.
    if (limits.uid >= 0 && (setgid(static_cast<gid_t>(limits.uid)) != 0 ||
                            setuid(static_cast<uid_t>(limits.uid)) != 0)) {
      _exit(3);
    }
    std::string result = fn();
    ssize_t n = ::write(fds[1], result.data(), result.size());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice. The codes 2, 3 and 4 tell the failing step; the message
    // below prints the raw wait status, so code 3 shows as 768.
    _exit(n == static_cast<ssize_t>(result.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  // Reading goes on until end of file, which comes only once the parent's own write end is closed
  // too. Waiting before reading could hang on a text larger than the pipe holds.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child status " << status;
  return out;
}

std::string withoutSeconds(std::string text) {
  // " renamed in 0.12 seconds" becomes " renamed in S seconds". The marker stays in the text, so
  // the search resumes at at + 1 to avoid finding it again. Neither marker occurs inside the
  // other.
  for (const std::string marker : {" renamed back in ", " renamed in "}) {
    for (size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1)) {
      size_t from = at + marker.size();
      size_t to = text.find(" seconds", from);
      if (to == std::string::npos) {
        break;
      }
      text.replace(from, to - from, "S");
    }
  }
  return text;
}

std::string builtBinaryFor(const std::string& exe) {
  // Each pass climbs one level, the first one dropping the file name: /b/x/t is looked for in
  // /b/x, then /b, then the root. The climb ends at the first CMakeCache.txt, whether or not the
  // tool is there.
  for (std::string_view up = exe; upOneDirectory(&up);) {
    // The root's own "/" is left to the joins below.
    const std::string dir(up == "/" ? std::string_view() : up);
    struct stat st;
    if (::stat((dir + "/CMakeCache.txt").c_str(), &st) != 0) {
      continue;
    }
    // Only the build root's tool counts: a tolvasp elsewhere in or above the
    // tree may be stale or not ours.
    const std::string tool = dir + "/tolvasp";
    if (::stat(tool.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(tool.c_str(), X_OK) == 0) {
      return tool;
    }
    return "";
  }
  return "";
}

std::string binaryPath() {
  const char* bin = std::getenv("TOLVASP_BIN");
  if (bin != nullptr && *bin != '\0') {
    return bin;
  }
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    throw std::runtime_error("read /proc/self/exe: " + ec.message());
  }
  std::string tool = builtBinaryFor(exe);
  if (tool.empty()) {
    throw std::runtime_error("no built tolvasp in the build root above " + exe +
                             "; build it or set TOLVASP_BIN");
  }
  return tool;
}

namespace {

// Starts argv[0] with a scrubbed environment (plus opts.env), its standard
// streams on the given pipe ends, in opts.cwd and as opts.uid when set.
pid_t startChild(const std::vector<std::string>& argv, const RunOptions& opts,
                 int in, int out, int err) {
  std::vector<std::string> env = {"NO_COLOR=1", "TERM=dumb",
                                  "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (const char* home = std::getenv("HOME")) {
    env.push_back(std::string("HOME=") + home);
  }
  env.insert(env.end(), opts.env.begin(), opts.env.end());
  // These arrays borrow the characters of argv and env, so neither may change before execve. The
  // null pointer ends each array, as execve requires.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) {
    cargv.push_back(const_cast<char*>(a.c_str()));
  }
  cargv.push_back(nullptr);
  for (const auto& e : env) {
    cenv.push_back(const_cast<char*>(e.c_str()));
  }
  cenv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    fail("fork");
  }
  if (pid == 0) {
    // dup2 copies do not inherit close-on-exec, so streams 0 to 2 survive execve while the
    // original pipe ends close.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // This happens before the user changes, so the directory is entered with the parent's rights.
    // Status 126 means the set-up failed, 127 that execve did.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) {
      _exit(126);
    }
    if (opts.uid >= 0) {
      gid_t gid = static_cast<gid_t>(opts.uid);
      // Supplementary groups and the group go before the user, since setuid gives up the right to
      // change them.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
          setuid(static_cast<uid_t>(opts.uid)) != 0) {
        _exit(126);
      }
    }
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  return pid;
}

// Writes input to in_fd (then closes it) while reading out_fd and err_fd to
// their ends into *r, so that neither side can block the other.
void exchange(int in_fd, int out_fd, int err_fd, const std::string& input,
              RunResult* r) {
  size_t written = 0;
  if (input.empty()) {
    // Closing at once gives a child that reads its input an immediate end of file; -1 marks the
    // stream as finished for the loop.
    close(in_fd);
    in_fd = -1;
  } else {
    // A child that fills its output before reading all its input must not
    // deadlock against a blocking write here.
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }
  // A child may exit without reading its input; the write then fails with EPIPE instead of killing
  // the test program.
  signal(SIGPIPE, SIG_IGN);
  bool out_open = true, err_open = true;
  while (out_open || err_open || in_fd >= 0) {
    // The set is rebuilt on each pass, so closed streams drop out and a reused descriptor number
    // is not polled by mistake.
    pollfd fds[3];
    int n = 0;
    if (out_open) {
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_open) {
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (in_fd >= 0) {
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("poll");
    }
    for (int i = 0; i < n; ++i) {
      // poll also reports hang-ups and errors that were not asked for; the read or write below
      // then finds the end or the error.
      if (fds[i].revents == 0) {
        continue;
      }
      if (fds[i].fd == in_fd) {
        ssize_t w =
            write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
        }
        // A short write leaves the rest for a later pass: if 65536 of 100000 bytes fit, 34464
        // remain. EAGAIN only means the pipe is full; other errors end the input.
        if ((w < 0 && errno != EAGAIN) || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_fd;
      if (got <= 0) {
        close(fds[i].fd);
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? r->out : r->err).append(buf, static_cast<size_t>(got));
      }
    }
  }
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from holding the write end of its own input, which would hide
  // the end of file from it.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    fail("pipe");
  }
  const pid_t pid = startChild(argv, opts, in[0], out[1], err[1]);
  // The parent must drop its copies of the child's ends, or the output pipes would never report
  // end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  RunResult r;
  // Drain the pipes before waiting: a child blocked on a full pipe would never exit.
  exchange(in[1], out[0], err[0], opts.input, &r);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 yields 137.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

RunResult runTool(const std::vector<std::string>& args,
                  const RunOptions& opts) {
  std::vector<std::string> argv = {binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, opts);
}

RunResult runToolIn(const std::string& cwd,
                    const std::vector<std::string>& args, int uid) {
  RunOptions o;
  o.cwd = cwd;
  o.uid = uid;
  return runTool(args, o);
}

std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return "";
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t to = text.find('\n', from);
    if (to == std::string::npos) {
      to = text.size();
    }
    lines.push_back(text.substr(from, to - from));
    // Steps over the line feed. Without a final one, from ends up past the size and the loop
    // stops: "a\n\nb" gives "a", "" and "b", and so does "a\n\nb\n".
    from = to + 1;
  }
  return lines;
}

}  // namespace tolvasp::testing
