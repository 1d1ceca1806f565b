// How many threads a run may use, and a small pool that runs a number of
// independent groups of work on that many. The one place that asks how many
// processors there are; every pool of the program sizes itself from it.
#ifndef TOLVASP_BASE_THREADS_LANES_H_
#define TOLVASP_BASE_THREADS_LANES_H_

#include <cstddef>
#include <functional>

namespace tolvasp {

// The processors this process may run on (its CPU affinity, and no more
// than are online), at least 1 and at most 8: the file system gains little
// from more threads moving or reading at once. Asked once per process.
size_t threadBudget();

// Threads for one pool: asked when above 0, else threadBudget().
size_t laneCount(int asked);

// Runs work(lane, group) once for each group in [0, groups) on threads
// threads (at least one; no more than there are groups), each thread with
// its own lane number in [0, threads), taking the next group when done with
// one. The calling thread is lane 0. Returns when every call has returned.
// work must not throw.
void runOnLanes(size_t threads, size_t groups,
                const std::function<void(size_t lane, size_t group)>& work);

}  // namespace tolvasp

#endif  // TOLVASP_BASE_THREADS_LANES_H_
