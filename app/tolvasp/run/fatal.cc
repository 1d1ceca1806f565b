#include "app/tolvasp/run/fatal.h"

#include <unistd.h>

#include <cstdio>

#include "app/tolvasp/cli/cli.h"
#include "logging/log.h"

namespace tolvasp {
namespace {

void flushStdio() {
  std::fflush(stdout);
  logging::standardError().flush();
  std::fflush(stderr);
}

}  // namespace

int reportError(const Status& status) {
  if (status.ok()) {
    return 0;
  }
  // Output buffered by stdio goes out first, so that it keeps its place
  // before the message, and so do report lines the logger holds.
  flushStdio();
  logger().Error(status.message());
  flushStdio();
  return 1;
}

void exitNow(int status) {
  flushStdio();
  // _exit skips static destructors and exit handlers, which could race with
  // a thread still running, and the freeing of tables the run leaves.
  _exit(status);
}

}  // namespace tolvasp
