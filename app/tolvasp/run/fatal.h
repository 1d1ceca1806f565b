// The end of a run: how the driver reports the failure that ends it, and how
// the process stops at once. Used by the run driver and main only, on the
// main thread once the consumer thread has been joined; exitNow would still
// be safe while another thread runs, as nothing unwinds.
#ifndef TOLVASP_APP_TOLVASP_RUN_FATAL_H_
#define TOLVASP_APP_TOLVASP_RUN_FATAL_H_

#include "base/status.h"

namespace tolvasp {

// Returns 0 for OK and does nothing else. Otherwise flushes standard output
// and error, logs the message at error level, flushes again and returns 1,
// the exit status of a failed run.
int reportError(const Status& status);

// Flushes standard output and error and ends the process with status at
// once: no destructor or exit handler runs.
[[noreturn]] void exitNow(int status);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_FATAL_H_
