/*
 * Checks how a failure is reported and how the process ends, running each case in a child process
 * because exitNow does not return. Each child calls startUp() first, and the parent then compares
 * its exit status and standard error.
 */
#include "app/tolvasp/run/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/tolvasp/cli/cli.h"

namespace tolvasp {
namespace {

using ::testing::ExitedWithCode;

// Aborts when destroyed: a static one turns an exit that runs static
// destructors into a crash.
struct AbortOnDestroy {
  ~AbortOnDestroy() { std::abort(); }
};

// The 7 tells this exit apart from a failure's 1, and adding status makes any result but 0 show.
TEST(ReportErrorDeathTest, OkDoesNothing) {
  EXPECT_EXIT(
      {
        startUp();
        const int status = reportError(Status());
        std::fputs("still running\n", stderr);
        std::_Exit(7 + status);
      },
      ExitedWithCode(7), "^still running\n$");
}

TEST(ReportErrorDeathTest, LogsTheMessageAndGivesStatusOne) {
  EXPECT_EXIT(
      {
        startUp();
        const int status = reportError(Status::fromErrno("open a", 13));
        std::fputs("still running\n", stderr);
        exitNow(status);
      },
      ExitedWithCode(1), "^open a: Permission denied\nstill running\n$");
}

// With full buffering "pending" stays in buf, so it comes before "boom" only if reportError
// flushes first.
TEST(ReportErrorDeathTest, FlushesBufferedOutputFirst) {
  EXPECT_EXIT(
      {
        startUp();
        static char buf[256];
        std::setvbuf(stderr, buf, _IOFBF, sizeof buf);
        std::fputs("pending\n", stderr);
        exitNow(reportError(Status::error("boom")));
      },
      ExitedWithCode(1), "^pending\nboom\n$");
}

// The consumer never ends and is never joined, so exitNow must stop the process without unwinding.
// Ticks may surround the message, hence the loose pattern.
TEST(ExitNowDeathTest, EndsAtOnceWhileAnotherThreadLogs) {
  EXPECT_EXIT(
      {
        startUp();
        static AbortOnDestroy guard;
        std::atomic<bool> started{false};
        std::thread consumer([&] {
          started = true;
          for (;;) {
            logger().Info("tick");
          }
        });
        while (!started) {
        }
        exitNow(reportError(Status::error("boom")));
      },
      ExitedWithCode(1), "(^|\n)boom\n");
}

TEST(ExitNowDeathTest, FlushesWhatStdioHoldsAndRunsNoDestructor) {
  EXPECT_EXIT(
      {
        startUp();
        static AbortOnDestroy guard;
        static char buf[256];
        std::setvbuf(stderr, buf, _IOFBF, sizeof buf);
        std::fputs("pending\n", stderr);
        exitNow(0);
      },
      ExitedWithCode(0), "^pending\n$");
}

}  // namespace
}  // namespace tolvasp
