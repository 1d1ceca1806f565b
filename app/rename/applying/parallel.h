// The phase engine of both directions, rename runs and undo: moves cut into
// phases whose moves may run at the same time (each directory's moves on
// one thread, in order) by one builder, the batches a phase's records are
// written or cut back in, and the one failure a phase on threads reports.
// Execution hands it a run's moves in plan order; undo hands it its records
// last first, and the engine plans and makes each phase of them.
#ifndef TOLVASP_APP_RENAME_APPLYING_PARALLEL_H_
#define TOLVASP_APP_RENAME_APPLYING_PARALLEL_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/rename/operation.h"
#include "base/status.h"
#include "base/threads/mutex.h"

namespace tolvasp {

// Moves of one phase; a phase starts only after the one before it ended.
struct MovePhase {
  // A move between directories, or one whose directory is unknown: it runs
  // alone, the only group holding the one move.
  bool barrier = false;
  // Indexes into the moves, one group per directory, each in the moves'
  // order; groups in the order their first moves come.
  std::vector<std::vector<size_t>> groups;
  size_t moves = 0;  // the moves of all groups
  // Moves of files out of one directory into others, a group for each
  // directory they land in (known by identity, or by the text of the
  // target's directory where planning found none yet). Such a phase runs on
  // threads only once every group's directory is there and known to be
  // another than the source's and than each other group's.
  bool spread = false;
};

// The groups of a phase, one per directory known by its identity (device
// and inode, not its path: two paths may reach one directory), numbered in
// the order their first moves come.
class DirectoryGroups {
 public:
  // The group of the directory dev/ino, a new one (*fresh) when it has none.
  size_t groupOf(dev_t dev, ino_t ino, bool* fresh);
  void clear() { of_.clear(); }

 private:
  std::map<std::pair<dev_t, ino_t>, size_t> of_;
};

// Whether fd is open on the directory a phase was planned for (dev/ino): one
// replaced since, or swapped for a link, is not moved in.
bool isPlannedDirectory(int fd, dev_t dev, ino_t ino);

// The directories that moves naming them by path only reach now (an
// undo's records carry no identities): each path is looked up once.
class PathDirectories {
 public:
  struct Found {
    std::string_view dir;  // the path it was found by, held here
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // The directory dir names now; none when it names none. Asked for one
  // path many times in a row, it looks it up once.
  const Found* find(std::string_view dir);

 private:
  // Node-based, so what find returns stays where it is.
  std::unordered_map<std::string, std::optional<Found>> of_path_;
  const std::string* last_dir_ = nullptr;  // a key of of_path_
  const Found* last_found_ = nullptr;
};

// Whether op stays in one directory known by identity, and so may run
// beside moves of other directories.
bool staysInItsDirectory(const operation& op);
// Whether op moves a file out of a directory known by identity into
// another one, found or still to be made, and so may run beside moves out
// of the same directory into others.
bool leavesForAnotherDirectory(const operation& op);

// Cuts ops[first..] into phases, in order: every move stays in the place
// the ordering gave it relative to each move of another phase and of its own
// directory. Moves of files that leave one directory for others make
// phases of their own (spread), grouped by the directory they land in; any
// other move between directories, one in a directory of unknown identity,
// and one that may rename a directory (its source is not known to be a
// file) is a barrier. A phase is also cut where paths change between
// absolute and relative.
std::vector<MovePhase> splitIntoPhases(const std::vector<operation>& ops,
                                       size_t first);

// Asks running moves (of a run or an undo) to stop after the move being
// made (or clears the request); async-signal-safe, for a SIGINT or SIGTERM
// handler.
void setStopRequested(bool stop);
// Whether a stop was asked for.
bool stopRequested();
// The error of moves a stop ended: "interrupted" (errno EINTR).
Status interruptedStatus();
bool isInterruption(const Status& s);

// The failure a phase on threads reports: of its moves that failed, the one
// first in the order the phase was handed (plan order for a run, undo order
// for an undo), the one a serial run would have met. Threads ask it between
// two moves whether to go on. Thread-safe.
class FirstFailure {
 public:
  // With stop_yields, a stop gives way to a failure of a move, wherever it
  // comes in the order.
  explicit FirstFailure(bool stop_yields) : stop_yields_(stop_yields) {}

  // Move at (a place in the order) failed with s.
  void fail(size_t at, const Status& s);
  // Whether a thread is to stop before move at: another failed, or a stop
  // was asked for (which then fails move at as interrupted).
  bool stopBefore(size_t at);
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // The failure, OK when none; and ready for the next phase.
  Status take();

 private:
  const bool stop_yields_;
  std::atomic<bool> failed_{false};
  Mutex mu_;
  Status failure_ GUARDED_BY(mu_);
  size_t at_ GUARDED_BY(mu_) = 0;
};

// Runs the groups [0, groups) of a phase on threads threads (runOnLanes),
// work(lane, group) doing one group's moves in order and reporting to failure
// the first that fails; returns the failure first in order (take).
Status runPhaseGroups(
    size_t threads, size_t groups, FirstFailure& failure,
    const std::function<void(size_t lane, size_t group)>& work);

// The moves items[from, to) of one group in order on this thread:
// step(item) for each, after asking failure whether to stop before it (at
// order(item)); the first that fails is reported to failure and ends them.
// False when they were ended.
template <typename Order, typename Step>
bool runGroupInOrder(const std::vector<size_t>& items, size_t from, size_t to,
                     FirstFailure& failure, Order order, Step step) {
  for (size_t k = from; k < to; ++k) {
    if (failure.stopBefore(order(items[k]))) {
      return false;
    }
    if (Status s = step(items[k]); !s.ok()) {
      failure.fail(order(items[k]), s);
      return false;
    }
  }
  return true;
}

// The names the moves of one batch touch, by the hash of their last element
// in lower case (a file system may ignore case), each with the group (a
// directory) it is in. Two names that merely share a hash only end a batch
// early, which is always safe.
class BatchNames {
 public:
  // The hash of the last element of path in lower case, in group where.
  static uint64_t nameOf(std::string_view path, uint64_t where = 0);

  void add(uint64_t name) { names_.insert(name); }
  bool contains(uint64_t name) const { return names_.contains(name); }
  void clear() { names_.clear(); }

 private:
  std::unordered_set<uint64_t> names_;
};

// Where the batch of a run's records that starts at group[at] ends: after
// most moves, or before a move onto a name that a move of the batch
// vacates. A record written ahead of its move and left by a kill is passed
// over by undo because its target is missing; a target that another move of
// the batch was still to vacate would be in place, so such a move's record
// waits until that move is made. A group's moves share one directory, so
// the names tell.
size_t runBatchEnd(const std::vector<operation>& ops,
                   const std::vector<size_t>& group, size_t at, size_t most);

// The moves back of an undo since its log was last cut back, which the log
// still lists. A kill leaves them for the next undo to pass over as moves
// already undone: target missing, source there. That holds only while no
// later move of the batch brought back a name an earlier one vacated or
// took away one it created, so a move that touches such a name waits for
// the cut. Last elements are compared in lower case: conservative, and it
// covers a file system that ignores case and one entry reached through two
// links.
class CutBatch {
 public:
  // The first batch ends after first_limit moves; each after it after
  // twice as many as the one before, up to most.
  CutBatch(size_t first_limit, size_t most)
      : limit_(first_limit), most_(most) {}

  bool empty() const { return size_ == 0; }
  // Whether the log must be cut back before the move from from to to.
  // Names are compared within one group (where) only: a phase on threads
  // passes its directory's, as the entries of one cannot rename those of
  // another.
  bool mustCutBefore(std::string_view from, std::string_view to,
                     uint64_t where = 0) const {
    return size_ > 0 && (size_ >= limit_ ||
                         names_.contains(BatchNames::nameOf(from, where)) ||
                         names_.contains(BatchNames::nameOf(to, where)));
  }
  void add(std::string_view from, std::string_view to, uint64_t where = 0) {
    names_.add(BatchNames::nameOf(from, where));
    names_.add(BatchNames::nameOf(to, where));
    ++size_;
  }
  // After a cut. An undo's batches start at one move and double: an undo
  // of a few records is cut back after each, and a kill soon after the
  // start leaves a retry little to pass over.
  void clear() {
    names_.clear();
    size_ = 0;
    limit_ = std::min(limit_ * 2, most_);
  }

 private:
  BatchNames names_;
  size_t size_ = 0;
  size_t limit_;
  const size_t most_;
};

// The one builder of the phases of both directions. Moves are handed in
// the order they are to be made; each joins the group of its directory,
// known by identity, in the phase being built, and a barrier is a phase of
// its own. With a limit (an undo's phases, whose log is cut only between
// them), a phase ends before a move that touches a name (in lower case) an
// earlier move of its group touched, and once it holds most moves: so after
// a kill each of its moves is either made or not, as a retry tells. Without
// one (a run's, whose records runBatchEnd cuts within a group) it ends only
// where the caller closes it.
class PhaseBuilder {
 public:
  PhaseBuilder() = default;
  explicit PhaseBuilder(size_t most)
      : most_(most), names_(CutBatch(most, most)) {}

  // Adds move at, from -> to in the directory dev/ino, to the phase being
  // built; false when the phase ends before it (nothing is added then).
  // *fresh tells whether it is the first move of its group.
  bool add(dev_t dev, ino_t ino, std::string_view from, std::string_view to,
           size_t at, bool* fresh);
  // The phase being built.
  const MovePhase& phase() const { return phase_; }
  // The phase built; the next one starts empty.
  MovePhase take();

 private:
  size_t most_ = SIZE_MAX;
  MovePhase phase_;
  DirectoryGroups groups_;
  std::optional<CutBatch> names_;
};

// A barrier: move at, alone in a phase.
MovePhase barrierPhase(size_t at);

// A phase of moves that name their directories by path, handed in the order
// they are to be made (an undo's: its last record first), built by
// PhaseBuilder with a limit of most moves. Each move joins the group of the
// directory it reaches now; the phase ends before one that reaches none.
// Its groups hold the places of the moves in the order handed (0 first).
class PathPhase {
 public:
  explicit PathPhase(size_t most) : builder_(most) {}

  // Adds the move from -> to in dir, item at of the caller's; false when
  // the phase ends before it (nothing is added then).
  bool add(std::string_view dir, std::string_view from, std::string_view to,
           size_t at);
  // The groups, each in the order its moves were added.
  const MovePhase& moves() const { return builder_.phase(); }
  // The caller's item of the move handed place-th.
  size_t item(size_t place) const { return items_[place]; }
  dev_t dev(size_t group) const { return planned_[group].dev; }
  // Opens the directory of group through links that this user or root owns
  // only (openTrustedDirectory), as the path its first move names it by
  // reaches it now; *fd is -1 when it cannot be opened. False when it cannot
  // be, or is no longer the directory planned (isPlannedDirectory).
  bool open(size_t group, int* fd) const;

 private:
  PathDirectories dirs_;
  PhaseBuilder builder_;
  std::vector<PathDirectories::Found> planned_;  // per group
  std::vector<size_t> items_;                    // per place
};

// The move at a place of the order a caller hands the engine, its last
// move back first for an undo: from -> to in dir as written, views that
// outlive the planning. False when the move may not join a phase (it leaves
// its directory, or names an entry the kernel would read otherwise): it
// goes alone.
using PathMoveAt =
    std::function<bool(size_t place, std::string_view* dir,
                       std::string_view* from, std::string_view* to)>;

// The phase planned at one place of an order of moves.
struct PlannedPathPhase {
  explicit PlannedPathPhase(size_t most) : moves(most) {}
  // The place after the last move planned; past the place planned at.
  size_t end = 0;
  // Whether the moves go on threads; else each of them goes alone, one
  // after another, and the next phase is planned at end.
  bool on_threads = false;
  PathPhase moves;  // the moves' items are their places
};

// Plans the phase at place first of the count moves of move_at, as the
// directories are now (after every earlier move was made), a PathPhase of
// at most most moves. Planning costs about what a move does, so a run of
// moves that all stay in first's directory as written, most of them or
// more, or all up to the end, is handed back whole to go alone, with
// nothing planned: they gain nothing from threads. So is a phase of fewer
// than least moves or of one group, and a move that may not join one.
PlannedPathPhase planPathPhase(const PathMoveAt& move_at, size_t count,
                               size_t first, size_t least, size_t most);

// How a PathPhase made on threads ended.
enum class PhaseRun {
  kNotTried,  // a directory or a move did not fit: nothing was moved
  kDone,      // every move made
  kFailed,    // a move failed; *failure is the one first in the order handed
};

// Makes the moves of phase on threads threads, each group on one, in the
// order handed: first each group's directory is opened as planned
// (PathPhase::open) and fits(dir, item) asked of each of its moves, with
// nothing moved; when all fit, step(dir, dev, item) makes each move,
// relative to its directory's descriptor dir on device dev. A failure ends
// every thread after its move; a stop asked for ends them too but gives
// way to a failure of a move, wherever it comes.
PhaseRun runPathPhase(
    const PathPhase& phase, size_t threads,
    const std::function<bool(int dir, size_t item)>& fits,
    const std::function<Status(int dir, dev_t dev, size_t item)>& step,
    Status* failure);

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_APPLYING_PARALLEL_H_
