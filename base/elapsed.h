// Wall time since a start, as the run summaries print it ("%.3f seconds").
// Used by the rename and undo modes. Stateless; safe from any thread.
#ifndef TOLVASP_BASE_ELAPSED_H_
#define TOLVASP_BASE_ELAPSED_H_

#include <chrono>

namespace tolvasp {

// Seconds from start to now on the steady clock, whole seconds and the
// nanoseconds kept apart so that long runs lose no precision.
double secondsSince(std::chrono::steady_clock::time_point start);

}  // namespace tolvasp

#endif  // TOLVASP_BASE_ELAPSED_H_
