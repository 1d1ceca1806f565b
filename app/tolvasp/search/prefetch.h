// Reads ahead for the walk: the directory the walk will enter next is read on
// a worker thread while the walk checks the files of the one it has just
// read. One walk owns a Prefetcher and calls it from its own thread only; the
// reader it is given runs on the worker thread, one read at a time.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_PREFETCH_H_
#define TOLVASP_APP_TOLVASP_SEARCH_PREFETCH_H_

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/tolvasp/search/listing.h"
#include "base/status.h"

namespace tolvasp {

// What the walk reads of a path it enters. Held on the heap and never moved
// once read: files and listing point into arena.
struct DirectoryRead {
  int lstat_errno = 0;  // the status query's errno, 0 when it succeeded
  bool is_dir = false;  // the rest is read only for a directory
  Status status;        // of reading the directory
  std::string arena;    // the names; outlives files and listing
  std::vector<std::string> dirs;
  std::vector<std::string_view> files;
  std::optional<DirectoryListing> listing;
};

class Prefetcher {
 public:
  // Fills *out for path; called on the worker thread.
  using Reader = std::function<void(const std::string& path, DirectoryRead*)>;

  explicit Prefetcher(Reader read);
  // Waits for a read in progress and joins the worker.
  ~Prefetcher();
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Starts reading path; the read of an earlier request that nobody took is
  // dropped. The worker starts with the first request.
  void request(std::string path);
  // The read of path when it is the one last requested, waiting for it if it
  // is still being read; nullptr otherwise (then read path yourself). Takes
  // the request: a second take of the same path gives nullptr.
  std::unique_ptr<DirectoryRead> take(const std::string& path);

 private:
  void run();

  Reader read_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string path_;      // the last request, "" once taken
  uint64_t asked_ = 0;    // number of the last request
  uint64_t started_ = 0;  // number of the request read or being read
  uint64_t done_ = 0;     // number of the request result_ holds
  std::unique_ptr<DirectoryRead> result_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_PREFETCH_H_
