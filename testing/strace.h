// Running the tool under strace in end-to-end tests: whether strace can
// trace a child here at all, and the tool's own lines of a traced run's
// standard error. Used by the fault and race tests; one test at a time.
#ifndef TOLVASP_TESTING_STRACE_H_
#define TOLVASP_TESTING_STRACE_H_

#include <unistd.h>

#include <string>

#include "testing/testing.h"

namespace tolvasp::testing {

inline constexpr char kStrace[] = "/usr/bin/strace";

// "" when strace can trace a child here, else why not (ptrace may be
// forbidden, or strace missing), for a test to skip with.
inline const std::string& ptraceProblem() {
  static const std::string problem = [] {
    if (::access(kStrace, X_OK) != 0) {
      return std::string(kStrace) + " is not installed";
    }
    RunResult r = run({kStrace, "-f", "-o", "/dev/null", "/bin/true"});
    if (r.status != 0) {
      return "ptrace is not allowed here (strace -f true failed: " + r.err +
             ")";
    }
    return std::string();
  }();
  return problem;
}

// err without the lines strace writes itself ("strace: Requested path ...").
inline std::string toolLines(const std::string& err) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, 8, "strace: ") != 0 &&
        err.compare(at, 17, "/usr/bin/strace: ") != 0) {
      out.append(err, at, end - at);
    }
    at = end;
  }
  return out;
}

}  // namespace tolvasp::testing

#endif  // TOLVASP_TESTING_STRACE_H_
