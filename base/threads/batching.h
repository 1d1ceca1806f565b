// How much work goes into one batch, one chunk or one phase wherever the
// program hands work between threads or cuts a log: every such size, in one
// place, each with its reason. Larger batches cost fewer hand-overs and
// system calls; smaller ones bound what a kill leaves to redo, what is held
// at once, and how long a thread waits for the slowest of its peers.
#ifndef TOLVASP_BASE_THREADS_BATCHING_H_
#define TOLVASP_BASE_THREADS_BATCHING_H_

#include <chrono>
#include <cstddef>

namespace tolvasp {

// Moves of a run, and moves back of an undo.

// Moves one thread takes from its group before it writes their records in
// one write: a kill leaves at most so many records of moves not made, which
// undo passes over, and --sync flushes once per batch.
inline constexpr size_t kRunBatchMoves = 128;
// A phase with fewer moves runs on the calling thread, a record at a time:
// starting threads and writing batches costs more than it gains.
inline constexpr size_t kLeastParallelMoves = 256;
// Threads that make the moves of files leaving one directory for others:
// the kernel makes renames between two directories of one file system one
// at a time, so a second thread gains by making its checks and look-ups
// while the first renames, and further ones would only wait for the lock.
inline constexpr size_t kSpreadLanes = 2;
// Records an undo phase takes at most, so that the log is cut back at least
// that often and a kill leaves no more than that to pass over.
inline constexpr size_t kUndoPhaseRecords = 1024;
// Records below which an undo phase goes through the serial loop: threads
// would only make a small undo slower.
inline constexpr size_t kLeastUndoPhaseRecords = 256;

// Planning.

// Paths a thread of the history-path check takes at least, so that starting
// it pays off.
inline constexpr size_t kPathsPerValidator = 16384;
// Files of a large directory checked as one chunk on a thread, and the
// chunks done or under way at once: the results held before they are taken
// in order stay small.
inline constexpr size_t kCheckChunk = 512;
inline constexpr size_t kCheckWindow = 8;
// Moves given as pairs (an edited list, a rename list) checked as one chunk
// on a thread, which resolves their directories once; and the chunks done or
// under way at once per thread, whose results wait for the in-order part:
// enough to keep every thread busy, few enough to hold.
inline constexpr size_t kGivenMovesChunk = 1024;
inline constexpr size_t kGivenMovesChunksPerThread = 4;
// Directories the walk's read-ahead holds read and not yet taken: enough
// that the walk rarely waits where a directory holds only directories, few
// enough that the reads in hand stay small.
inline constexpr size_t kReadAheadWindow = 4;
// Entries a thread reads the file attributes of at a time: enough to pay for
// taking them, few enough that the threads finish together.
inline constexpr size_t kAttributeEntriesPerRead = 32;

// The search pipeline.

// The queue between the search and its consumer (as the design sets it).
inline constexpr size_t kOperationQueueCapacity = 1024;
// Operations the search gathers before it hands them over in one go.
inline constexpr size_t kSendBatch = 64;
// Values that wake a sleeping consumer: one wake-up for many values, as
// each costs both threads a system call.
inline constexpr size_t kQueueWakeBatch = 256;
// How long a batch waits for more after its first value, so that what a slow
// search finds (a network file system) still shows promptly.
inline constexpr std::chrono::milliseconds kQueueBatchWait{20};

}  // namespace tolvasp

#endif  // TOLVASP_BASE_THREADS_BATCHING_H_
