// Reads ahead for the walk: a thread of its own follows the walk's order
// through the tree and reads a small window of directories before the walk
// enters them, while the walk checks the files of those it has. One walk owns
// a Prefetcher and calls it from its own thread only; the functions it is
// given run on that thread, one call at a time.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_PREFETCH_H_
#define TOLVASP_APP_TOLVASP_SEARCH_PREFETCH_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tolvasp/search/listing.h"
#include "base/status.h"
#include "base/threads/batching.h"
#include "base/threads/mutex.h"
#include "base/threads/thread.h"

namespace tolvasp {

// What the walk reads of a path it enters. Held on the heap and never moved
// once read: files and listing point into arena.
struct DirectoryRead {
  int lstat_errno = 0;  // the status query's errno, 0 when it succeeded
  bool is_dir = false;  // the rest is read only for a directory
  Status status;        // of reading the directory
  std::string arena;    // the names; outlives files and listing
  std::vector<std::string> dirs;  // in the order the walk enters them
  std::vector<std::string_view> files;
  std::optional<DirectoryListing> listing;
};

class Prefetcher {
 public:
  // Fills *out for the directory the walk enters at path and depth.
  using Reader = std::function<void(const std::string& path, int64_t depth,
                                    DirectoryRead* out)>;
  // The paths the walk enters right below path (read at depth into read), in
  // the order it enters them.
  using Below = std::function<std::vector<std::string>(
      const std::string& path, int64_t depth, const DirectoryRead& read)>;

  // Directories read and not yet taken, at most.
  static constexpr size_t kWindow = kReadAheadWindow;

  // window: at least 1.
  Prefetcher(Reader read, Below below, size_t window = kWindow);
  // Stops the thread after the read in progress, if any, and joins it.
  ~Prefetcher();
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Starts the thread on paths, the directories the walk enters at depth
  // below the search root it read itself, in order; from each it reads, it
  // goes on to the paths below gives, depth first. Call once; with no paths
  // no thread is started.
  void start(std::vector<std::string> paths, int64_t depth);

  // The read of path when path is the next directory in the thread's order,
  // waiting for it while it is being read. nullptr when the walk went
  // another way, or none is left: the read ahead then stops for good and
  // every later take gives nullptr (read path yourself).
  std::unique_ptr<DirectoryRead> take(const std::string& path) EXCLUDES(mu_);

 private:
  struct Ready {
    std::string path;
    std::unique_ptr<DirectoryRead> read;
  };
  // Paths still to read at one depth, as the thread goes down.
  struct Level {
    int64_t depth;
    std::vector<std::string> paths;
    size_t next = 0;
  };

  void run(std::vector<Level> levels) EXCLUDES(mu_);
  // Stops the thread and drops what it read.
  void stopLocked() REQUIRES(mu_);

  const Reader read_;
  const Below below_;
  const size_t window_;
  const size_t refill_at_;  // a full window wakes the thread when this is left
  Mutex mu_;
  CondVar taken_{&mu_};                     // the thread waits for space
  CondVar ready_{&mu_};                     // the walk waits for a read
  std::deque<Ready> done_ GUARDED_BY(mu_);  // read, in the walk's order
  // The thread has nothing more to read.
  bool finished_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  bool thread_waits_ GUARDED_BY(mu_) = false;
  bool walk_waits_ GUARDED_BY(mu_) = false;
  JoiningThread thread_;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_PREFETCH_H_
