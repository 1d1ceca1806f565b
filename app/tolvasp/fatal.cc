#include "app/tolvasp/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/tolvasp/cli.h"

namespace tolvasp {
namespace {

void flushStdio() {
  std::fflush(stdout);
  std::fflush(stderr);
}

// Logs message, then ends the process. Output buffered by stdio goes out
// first, so that it keeps its place before the message; the logger itself
// writes each record straight to the descriptor. _exit skips static
// destructors and exit handlers, which could race with the consumer thread.
[[noreturn]] void logAndExit(const std::string& message) {
  flushStdio();
  logger().Error(message);
  flushStdio();
  _exit(1);
}

}  // namespace

void checkError(const Status& status) {
  if (status.ok()) {
    return;
  }
  logAndExit(status.message());
}

void exitNow(int status) {
  flushStdio();
  _exit(status);
}

void fatal(std::string_view message) {
  logAndExit(std::string(message));
}

}  // namespace tolvasp
