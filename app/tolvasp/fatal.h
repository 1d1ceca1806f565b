// The fatal-error function: every fatal problem of a run ends here, logged at
// error level, and the process stops at once with status 1. Nothing unwinds
// and no destructor or exit handler runs, so it is safe to call on any thread
// while the other (consumer) thread is still running.
#ifndef TOLVASP_APP_TOLVASP_FATAL_H_
#define TOLVASP_APP_TOLVASP_FATAL_H_

#include <string_view>

#include "base/status.h"

namespace tolvasp {

// Does nothing for OK; otherwise logs the message at error level, flushes
// standard output and error, and ends the process with status 1.
void checkError(const Status& status);

// checkError with an error of this message.
[[noreturn]] void fatal(std::string_view message);

// Flushes standard output and error and ends the process with status at
// once, like checkError but without a message of its own.
[[noreturn]] void exitNow(int status);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_FATAL_H_
