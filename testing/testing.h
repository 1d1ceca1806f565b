// Shared helpers for unit and end-to-end tests: a scratch directory removed
// by RAII, running the built binary with a scrubbed environment, tree
// snapshots, and small file helpers. Not thread-safe; one test at a time.
#ifndef TOLVASP_TESTING_TESTING_H_
#define TOLVASP_TESTING_TESTING_H_

#include <sys/resource.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/status.h"

#define EXPECT_OK(expr)                                    \
  do {                                                     \
    const ::tolvasp::Status _s = (expr);                   \
    EXPECT_TRUE(_s.ok()) << #expr << ": " << _s.message(); \
  } while (0)
#define ASSERT_OK(expr)                                    \
  do {                                                     \
    const ::tolvasp::Status _s = (expr);                   \
    ASSERT_TRUE(_s.ok()) << #expr << ": " << _s.message(); \
  } while (0)

namespace tolvasp::testing {

// A fresh directory under $TMPDIR (or /tmp); removed with everything in it
// when the object goes away, also after a failed assertion.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string operator/(const std::string& rel) const;

 private:
  std::string path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();

 private:
  std::string old_;
};

// Writes a file, creating missing parent directories (mode 0755).
void writeFile(const std::string& path, const std::string& content = "");
std::string readFile(const std::string& path);
void makeDirs(const std::string& path);
void makeSymlink(const std::string& target, const std::string& link);
bool exists(const std::string& path);  // lstat succeeds

// Every entry below root: relative path -> "d" for a directory,
// "l:<target>" for a link, "f:<content>" for a file.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::string& root);
// Makes the entries of tree below root (the inverse of snapshot): "d" a
// directory, "f:<content>" a file, "l:<target>" a link; parents as needed.
void build(const std::string& root, const Tree& tree);
// Relative paths of the snapshot, sorted, one per line (for messages).
std::string describe(const Tree& tree);

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;               // working directory; empty keeps ours
  std::string input;             // fed to standard input
  std::vector<std::string> env;  // extra NAME=value entries
  int uid = -1;                  // run as this user (and gid) when >= 0
};

// What a forked child runs under (see inChild).
struct ChildLimits {
  std::optional<rlim_t> file_size;  // RLIMIT_FSIZE, SIGXFSZ ignored
  int uid = -1;                     // run as this user and group
};

// Runs fn in a forked child under limits and returns the text it returned;
// a write past the file size limit then fails with EFBIG or comes up short.
// A child that cannot set its limits, or whose text does not arrive whole,
// fails the test.
std::string inChild(const ChildLimits& limits,
                    const std::function<std::string()>& fn);
// Runs fn in a forked child as uid (and its group), so that the user owns
// what fn makes; the test fails when the child does not come back whole.
void asUser(int uid, const std::function<void()>& fn);

// text with the seconds of every summary line ("... renamed in N seconds",
// "... renamed back in N seconds") replaced by "S", for whole-output checks.
std::string withoutSeconds(std::string text);

// The path of a program in /usr/local/bin, /usr/bin or /bin (the PATH that
// run gives), or "" when it is not installed.
std::string findProgram(const std::string& name);

// text split at line feeds, without them; a final line feed ends the last
// line and starts none.
std::vector<std::string> splitLines(const std::string& text);

// The tool built with the test binary at the path exe: the executable
// regular file tolvasp in the build root, the nearest directory above exe
// that holds a CMakeCache.txt. "" when there is no build root or it holds no
// such file.
std::string builtBinaryFor(const std::string& exe);

// The binary under test: $TOLVASP_BIN when set and not empty, else the tool
// built with this test binary (builtBinaryFor of /proc/self/exe), so a test
// binary runs the same from ctest or by hand from any directory. Throws
// std::runtime_error when neither names one.
std::string binaryPath();

// Runs argv[0] (a path) with argv, environment NO_COLOR=1, TERM=dumb, PATH,
// HOME plus opts.env, and captures both output streams.
RunResult run(const std::vector<std::string>& argv,
              const RunOptions& opts = {});
// Runs the binary under test with args.
RunResult runTool(const std::vector<std::string>& args,
                  const RunOptions& opts = {});
// Runs the binary under test with args in the directory cwd, as uid when
// uid >= 0.
RunResult runToolIn(const std::string& cwd,
                    const std::vector<std::string>& args, int uid = -1);

}  // namespace tolvasp::testing

#endif  // TOLVASP_TESTING_TESTING_H_
