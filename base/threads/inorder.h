// Work on many items cut into chunks, done on a few threads and taken in
// order on the calling thread: for work whose results must be used in the
// items' order, such as the checks of one large directory, whose results
// reach the planned targets and the queue in the order of its names.
#ifndef TOLVASP_BASE_THREADS_INORDER_H_
#define TOLVASP_BASE_THREADS_INORDER_H_

#include <cstddef>
#include <functional>

#include "base/threads/batching.h"

namespace tolvasp {

struct ChunkPlan {
  size_t items = 0;            // the items [0, items)
  size_t chunk = kCheckChunk;  // items per chunk, the last may hold fewer
  // Chunks done or under way that take has not had yet, at most: the slots
  // of the caller's results, which bound what is held at once.
  size_t window = kCheckWindow;
  // Threads beside the calling one; with none, the calling thread does
  // each chunk right before it takes it.
  size_t threads = 0;
};

// Calls work(thread, slot, first, last) once for each chunk [first, last),
// on any thread (thread: 0 for the calling one, else 1..threads), with the
// results to go to slot (below window); and take(slot, first, last) for
// each chunk on the calling thread, in order, once its work has returned.
// The slot of a chunk is not used again before take has had it. take
// returning false stops the run: no chunk is started after that, and those
// under way are finished. Returns whether take had every chunk. Neither may
// throw.
bool runChunksInOrder(
    const ChunkPlan& plan,
    const std::function<void(size_t thread, size_t slot, size_t first,
                             size_t last)>& work,
    const std::function<bool(size_t slot, size_t first, size_t last)>& take);

}  // namespace tolvasp

#endif  // TOLVASP_BASE_THREADS_INORDER_H_
