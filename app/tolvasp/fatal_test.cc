/*
 * Death tests for the fatal-error functions: each body runs in a child process, whose exit status
 * and standard error are then matched. Together they check that OK returns, that an error exits
 * with 1, that buffered text comes out before the message, and that a busy second thread does not
 * disturb the exit.
 */
#include "app/tolvasp/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/tolvasp/cli.h"

namespace tolvasp {
namespace {

using ::testing::ExitedWithCode;

// Aborts when destroyed: a static one turns an exit that runs static
// destructors into a crash.
struct AbortOnDestroy {
  ~AbortOnDestroy() { std::abort(); }
};

// Status 7 can come only from the _Exit call, so it proves that checkError returned.
TEST(CheckErrorDeathTest, OkDoesNothing) {
  EXPECT_EXIT(
      {
        startUp();
        checkError(Status());
        std::fputs("still running\n", stderr);
        std::_Exit(7);
      },
      ExitedWithCode(7), "^still running\n$");
}

TEST(CheckErrorDeathTest, LogsTheMessageAndExitsWithOne) {
  EXPECT_EXIT(
      {
        startUp();
        checkError(Status::fromErrno("open a", 13));
      },
      ExitedWithCode(1), "^open a: Permission denied\n$");
}

// Full buffering holds "pending" back in memory. Without a flush before logging, it would appear
// after "boom" or be lost in _exit.
TEST(CheckErrorDeathTest, FlushesBufferedOutputFirst) {
  EXPECT_EXIT(
      {
        startUp();
        static char buf[256];
        std::setvbuf(stderr, buf, _IOFBF, sizeof buf);
        std::fputs("pending\n", stderr);
        fatal("boom");
      },
      ExitedWithCode(1), "^pending\nboom\n$");
}

// If static destructors ran, the guard would abort and the status would not be 1. The pattern is
// left open at both ends because "tick" lines may surround the message.
TEST(CheckErrorDeathTest, EndsAtOnceWhileAnotherThreadLogs) {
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
        checkError(Status::error("boom"));
      },
      ExitedWithCode(1), "(^|\n)boom\n");
}

}  // namespace
}  // namespace tolvasp
