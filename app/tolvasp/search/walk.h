// The path search: walks one search path depth first with the skip, exclude
// and include filters and the depth limit, hands every candidate to the
// operation check and sends what it accepts to a sink, which the run driver
// backs with the operation queue and the progress line. Runs on the main
// thread of a search run, with one reader thread of its own and, for a
// large directory, a few threads that check its files.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_WALK_H_
#define TOLVASP_APP_TOLVASP_SEARCH_WALK_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/rename/operation.h"
#include "app/tolvasp/search/options.h"
#include "app/tolvasp/search/prefetch.h"
#include "app/tolvasp/search/searchstate.h"
#include "base/status.h"
#include "base/threads/batching.h"

namespace tolvasp {

// Where a walk sends what it accepts and shows how far it has come.
class WalkSink {
 public:
  virtual ~WalkSink() = default;
  // Takes over an accepted operation; false when the taker has stopped.
  virtual bool send(operation&& op) = 0;
  // Hands over what send may have gathered; the walk calls it after each
  // directory's files and before it returns. False when the taker has
  // stopped.
  virtual bool flush() { return true; }
  // The walk has entered path (the progress line, when it is shown).
  virtual void showProgress(const std::string& path) = 0;
  // A message about the path just entered follows: end the progress line.
  virtual void endProgressLine() = 0;
};

// How a recursive walk reads ahead of itself.
struct ReadAhead {
  // Directories read before the walk enters them; 0 reads each one on the
  // walk's thread as it enters it.
  size_t window = Prefetcher::kWindow;
  // Called on the reader's thread with each path it reads ahead, before it
  // reads it: what a test sees of the read ahead.
  std::function<void(const std::string& path)> on_read;
};

// How the files of one large directory are checked on several threads,
// when the run's checks allow it (see IndependentChecks).
struct CheckThreads {
  // Threads beside the walk's; 0 checks every file on the walk's thread.
  size_t threads = defaultCheckThreads();
  // The fewest files a directory holds that are checked on threads.
  size_t min_files = 2048;
  // The files a thread checks at a time.
  size_t chunk = kCheckChunk;

  // One fewer than the processors the run may use, at most 3: the walk's
  // own thread takes each result in order, which the checks of three keep
  // busy.
  static size_t defaultCheckThreads();
};

// True when a skip or exclude filter matches anywhere in name.
bool excluded(const Options& opts, std::string_view name);
// True when excluded, or when no include filter matches name.
bool ignore(const Options& opts, std::string_view name);
// ignore for a search path the user listed, named name: the default skip
// filter does not drop it (a listed ".hidden.jpg" is meant), skip filters
// given with -S do. "." and ".." are no names and keep the default.
bool ignoreRoot(const Options& opts, std::string_view name);

// Walks path at depth (1 for a search root). Every entry comes before the
// directory that holds it; the root comes last. Returns the first error that
// ends the walk (a path that cannot be read or normalized, an unreadable
// directory without IgnoreErr, a failed checkOperation, or "the consumer
// stopped taking operations" when the sink refuses an operation); what was
// sent before stays sent. Every candidate goes through checkOperation with
// state. Progress is shown unless the run is quiet, a dry run or a listing.
// A recursive walk reads the directories it enters next on a second thread
// while it checks the files of those it has read (see ReadAhead), and the
// files of a large directory on threads (see CheckThreads); the result is
// the same however it reads and checks.
Status walk(const Options& opts, SearchState& state, WalkSink& sink,
            const std::string& path, int64_t depth,
            const ReadAhead& read_ahead = {},
            const CheckThreads& check_threads = {});

// Whether the run's checks wait for the whole search (state.selected): a
// sorted run, which numbers in its order, and a run that reads attributes,
// which reads them on threads.
bool selectsFirst(const Options& opts);

// The end of such a run's search (state.selected, filled by the walks of
// every search path): reads the selected entries' attributes on threads
// (each file once, whatever the number of variables), orders the entries by
// the run's key, then checks them in that order on this thread, which
// gives out {nr}, and sends what the checks accept to sink; the report and
// every code are those of one thread. Errors as walk's.
Status sendSelected(const Options& opts, SearchState& state, WalkSink& sink);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_WALK_H_
