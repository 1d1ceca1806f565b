/*
 * Cuts an ordered list of moves into phases and makes the moves of a phase on threads, one thread
 * at a time per group so that a group keeps its order. Rename operations go through
 * splitIntoPhases; moves known only by path go through planPathPhase, which plans one phase, and
 * runPathPhase, which opens and checks everything before it moves anything. Both planners collect
 * moves in a PhaseBuilder. Threads share a FirstFailure, asked before each move, and the
 * process-wide stop flag, which take leaves set.
 */
#include "app/rename/applying/parallel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/rename/identity/trusteddir.h"
#include "base/pathtext.h"
#include "base/threads/lanes.h"
#include "base/unicode.h"

namespace tolvasp {
namespace {

// Set from a signal handler, read between moves by every thread; a
// lock-free atomic is safe in both.
std::atomic<bool> g_stop_requested{false};
// An atomic built on a lock could deadlock if the handler interrupted a thread holding that lock,
// so such a platform fails to build.
static_assert(std::atomic<bool>::is_always_lock_free);

bool isAbsolute(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

// The groups of a phase of files leaving one directory, one for each
// directory they land in: by identity where planning found it, else by the
// text naming it (checked when it is made).
class LandingGroups {
 public:
  // next is the number a new group gets, so the caller must append a group whenever *fresh comes
  // back true. A found and a missing directory are kept in separate maps and never share a group.
  size_t groupOf(const operation& op, size_t next, bool* fresh) {
    if (op.target_dir.state == DirectoryId::State::kFound) {
      auto [at, inserted] =
          found_.try_emplace({op.target_dir.dev, op.target_dir.ino}, next);
      *fresh = inserted;
      return at->second;
    }
    auto [at, inserted] =
        missing_.try_emplace(std::string(rawDirectoryView(op.target)), next);
    *fresh = inserted;
    return at->second;
  }
  void clear() {
    found_.clear();
    missing_.clear();
  }

 private:
  std::map<std::pair<dev_t, ino_t>, size_t> found_;
  std::unordered_map<std::string, size_t> missing_;
};

}  // namespace

// The state is tested first, so two directories that planning did not find are not taken for the
// same one, however their ids compare.
bool staysInItsDirectory(const operation& op) {
  return op.source_dir.state == DirectoryId::State::kFound &&
         op.source_dir == op.target_dir;
}

bool leavesForAnotherDirectory(const operation& op) {
  return op.source_is_file && !op.to_temporary &&
         op.source_dir.state == DirectoryId::State::kFound &&
         (op.target_dir.state == DirectoryId::State::kFound ||
          op.target_dir.state == DirectoryId::State::kMissing) &&
         !(op.source_dir == op.target_dir) && isCleanPath(op.target);
}

std::vector<MovePhase> splitIntoPhases(const std::vector<operation>& ops,
                                       size_t first) {
  std::vector<MovePhase> phases;
  PhaseBuilder builder;     // moves that stay in their directories
  MovePhase spreading;      // files leaving one directory for others
  LandingGroups landings;   // spreading's groups
  DirectoryId spread_from;  // the directory they leave
  spreading.spread = true;
  // Only one of the two phases holds moves at a time, so the order of the two pushes does not
  // matter. spreading is assigned anew after the move because moving a struct leaves its plain
  // count as it was, and the loop reads that count to tell whether a phase is being built.
  auto close = [&] {
    if (builder.phase().moves > 0) {
      phases.push_back(builder.take());
    }
    if (spreading.moves > 0) {
      phases.push_back(std::move(spreading));
      spreading = MovePhase();
      spreading.spread = true;
      landings.clear();
    }
  };
  bool absolute = false;
  for (size_t i = first; i < ops.size(); ++i) {
    const operation& op = ops[i];
    // A move that may rename a directory moves the ground under every move
    // below it, and planning cannot see each path that reaches it (a link
    // elsewhere may name it), so it runs alone, as does a move between
    // directories other than a file leaving its own for another.
    const bool leaves = leavesForAnotherDirectory(op);
    if (!leaves && (!staysInItsDirectory(op) || !op.source_is_file)) {
      close();
      phases.push_back(barrierPhase(i));
      continue;
    }
    // For example, a/1 -> a/2 and b/1 -> b/2 share a phase of two groups. A file then going a/3 ->
    // c/3 closes it and starts a spread phase, and one going b/3 -> c/4 closes that in turn, as it
    // leaves another directory.
    const bool building = builder.phase().moves > 0 || spreading.moves > 0;
    if (building &&
        (isAbsolute(op.source) != absolute ||
         isAbsolute(op.target) != absolute || leaves != (spreading.moves > 0) ||
         (leaves && !(op.source_dir == spread_from)))) {
      close();
    }
    // The first move of a phase settles what the later ones are compared with; spread_from matters
    // only if the phase is a spread one.
    if (builder.phase().moves == 0 && spreading.moves == 0) {
      absolute = isAbsolute(op.source);
      spread_from = op.source_dir;
    }
    bool fresh = false;
    // The result can be dropped: this builder has neither a limit nor names, so add accepts each
    // move.
    if (!leaves) {
      (void)builder.add(op.source_dir.dev, op.source_dir.ino, op.source,
                        op.target, i, &fresh);
      continue;
    }
    const size_t group = landings.groupOf(op, spreading.groups.size(), &fresh);
    if (fresh) {
      spreading.groups.emplace_back();
    }
    spreading.groups[group].push_back(i);
    ++spreading.moves;
  }
  close();
  return phases;
}

bool PhaseBuilder::add(dev_t dev, ino_t ino, std::string_view from,
                       std::string_view to, size_t at, bool* fresh) {
  *fresh = false;
  if (phase_.moves >= most_) {
    return false;
  }
  bool new_group = false;
  const size_t group = groups_.groupOf(dev, ino, &new_group);
  if (names_) {
    // Each group's names are its own: 0 is those of a serial batch.
    const uint64_t where = group + 1;
    // A new group has no earlier names to clash with. Skipping the test for it also means that a
    // refusal here never leaves a number in groups_ that has no list in phase_.groups.
    if (!new_group && names_->mustCutBefore(from, to, where)) {
      return false;
    }
    names_->add(from, to, where);
  }
  if (new_group) {
    phase_.groups.emplace_back();
  }
  phase_.groups[group].push_back(at);
  ++phase_.moves;
  *fresh = new_group;
  return true;
}

MovePhase PhaseBuilder::take() {
  MovePhase built = std::move(phase_);
  phase_ = MovePhase();
  groups_.clear();
  // The name batch is built in place, since its const member rules out assignment.
  if (names_) {
    names_.emplace(most_, most_);
  }
  return built;
}

MovePhase barrierPhase(size_t at) {
  MovePhase barrier;
  barrier.barrier = true;
  barrier.groups.push_back({at});
  barrier.moves = 1;
  return barrier;
}

// The size is read before the insertion, so groups are numbered 0, 1, 2 and so on, matching their
// indexes in MovePhase::groups.
size_t DirectoryGroups::groupOf(dev_t dev, ino_t ino, bool* fresh) {
  auto [it, inserted] = of_.try_emplace({dev, ino}, of_.size());
  *fresh = inserted;
  return it->second;
}

Status runPhaseGroups(
    size_t threads, size_t groups, FirstFailure& failure,
    const std::function<void(size_t lane, size_t group)>& work) {
  runOnLanes(threads, groups, work);
  return failure.take();
}

// Asks the open descriptor and not the path, so a rename after the open cannot change which
// directory is judged.
bool isPlannedDirectory(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_dev == dev && st.st_ino == ino;
}

// A path that names no directory is remembered as well and gives null again without another stat.
// stat follows links, so a link and its directory yield the same identity and land in one group.
const PathDirectories::Found* PathDirectories::find(std::string_view dir) {
  if (last_dir_ != nullptr && dir == *last_dir_) {
    return last_found_;
  }
  auto [at, inserted] = of_path_.try_emplace(std::string(dir));
  struct stat st;
  if (inserted && ::stat(at->first.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    at->second = Found{at->first, st.st_dev, st.st_ino};
  }
  last_dir_ = &at->first;
  last_found_ = at->second ? &*at->second : nullptr;
  return last_found_;
}

bool PathPhase::add(std::string_view dir, std::string_view from,
                    std::string_view to, size_t at) {
  const PathDirectories::Found* found = dirs_.find(dir);
  if (found == nullptr) {
    return false;
  }
  bool fresh = false;
  // The builder is given the place, not the caller's item: if items 7 and 8 are added first, the
  // group lists hold 0 and 1, and item() maps them back. items_ grows only on success, so its size
  // stays the next place.
  if (!builder_.add(found->dev, found->ino, from, to, items_.size(), &fresh)) {
    return false;
  }
  if (fresh) {
    planned_.push_back(*found);
  }
  items_.push_back(at);
  return true;
}

bool PathPhase::open(size_t group, int* fd) const {
  const PathDirectories::Found& planned = planned_[group];
  *fd = -1;
  const bool opened = openTrustedDirectory(planned.dir, fd).ok();
  // When the identity differs, the descriptor stays open in *fd and the caller must close it.
  return opened && isPlannedDirectory(*fd, planned.dev, planned.ino);
}

PlannedPathPhase planPathPhase(const PathMoveAt& move_at, size_t count,
                               size_t first, size_t least, size_t most) {
  PlannedPathPhase planned(most);
  std::string_view dir;
  std::string_view from;
  std::string_view to;
  std::string_view one_dir;
  size_t same = first;
  // Counts the leading moves written with the same directory text, without any stat. With most 4,
  // seven moves in a followed by one in b give 7, and all seven are handed back; two in a followed
  // by one in b are planned from first again.
  while (same < count && move_at(same, &dir, &from, &to) &&
         (same == first || dir == one_dir)) {
    one_dir = same == first ? dir : one_dir;
    ++same;
  }
  if (same == count || same - first >= most) {
    planned.end = same;
    return planned;
  }
  size_t end = first;
  while (end < count && move_at(end, &dir, &from, &to) &&
         planned.moves.add(dir, from, to, end)) {
    ++end;
  }
  // Even when the first move may not join a phase, end moves past it, so a caller looping over the
  // places always advances.
  planned.end = std::max(end, first + 1);
  planned.on_threads =
      end - first >= least && planned.moves.moves().groups.size() > 1;
  return planned;
}

PhaseRun runPathPhase(
    const PathPhase& phase, size_t threads,
    const std::function<bool(int dir, size_t item)>& fits,
    const std::function<Status(int dir, dev_t dev, size_t item)>& step,
    Status* failure) {
  const std::vector<std::vector<size_t>>& groups = phase.moves().groups;
  // -1 marks a directory not opened, which the closing loop passes over.
  std::vector<int> dirs(groups.size(), -1);
  std::atomic<bool> unfit{false};
  // Opened as a serial loop opens them; one reached through a link it would
  // refuse is left to that loop, which words the refusal.
  runOnLanes(threads, groups.size(), [&](size_t, size_t g) {
    const bool opened = phase.open(g, &dirs[g]);
    if (!opened) {
      unfit.store(true, std::memory_order_relaxed);
      return;
    }
    for (size_t place : groups[g]) {
      if (unfit.load(std::memory_order_relaxed)) {
        return;
      }
      if (!fits(dirs[g], phase.item(place))) {
        unfit.store(true, std::memory_order_relaxed);
      }
    }
  });
  PhaseRun outcome = PhaseRun::kNotTried;
  // The first runOnLanes has ended here, so the flag is final and no thread is still checking.
  if (!unfit.load()) {
    FirstFailure first(/*stop_yields=*/true);
    *failure =
        runPhaseGroups(threads, groups.size(), first, [&](size_t, size_t g) {
          // Places already number the moves in the order handed, so the order function returns
          // them unchanged.
          runGroupInOrder(
              groups[g], 0, groups[g].size(), first,
              [](size_t place) { return place; },
              [&](size_t place) {
                return step(dirs[g], phase.dev(g), phase.item(place));
              });
        });
    outcome = failure->ok() ? PhaseRun::kDone : PhaseRun::kFailed;
  }
  // Reached on each outcome, so descriptors opened for a phase that was not tried are closed too.
  for (int fd : dirs) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  return outcome;
}

void setStopRequested(bool stop) {
  g_stop_requested.store(stop, std::memory_order_relaxed);
}

bool stopRequested() {
  return g_stop_requested.load(std::memory_order_relaxed);
}

Status interruptedStatus() {
  return Status::error(ErrorKind::kIOError, "interrupted", EINTR);
}

// The errno alone does not decide: a move that failed with EINTR under another message counts as a
// failure of its own.
bool isInterruption(const Status& s) {
  return s.sys_errno() == EINTR && s.message() == "interrupted";
}

// When stops yield, a stop at 2 is replaced by a failure at 9, that by a failure at 5, and a later
// stop at 1 changes nothing. Otherwise the lowest place wins, whatever the kind.
void FirstFailure::fail(size_t at, const Status& s) {
  MutexLock hold(&mu_);
  const bool first = failure_.ok() || at < at_;
  if (!stop_yields_) {
    if (first) {
      failure_ = s;
      at_ = at;
    }
  } else if (failure_.ok() ||
             (isInterruption(failure_) && !isInterruption(s)) ||
             (at < at_ && isInterruption(failure_) == isInterruption(s))) {
    failure_ = s;
    at_ = at;
  }
  failed_.store(true, std::memory_order_relaxed);
}

bool FirstFailure::stopBefore(size_t at) {
  if (failed()) {
    return true;
  }
  if (stopRequested()) {
    fail(at, interruptedStatus());
    return true;
  }
  return false;
}

Status FirstFailure::take() {
  MutexLock hold(&mu_);
  Status s = std::move(failure_);
  // Moving from the status does not promise to leave it OK, and fail relies on an OK status to
  // mean that nothing was recorded.
  failure_ = Status();
  at_ = 0;
  failed_.store(false);
  return s;
}

uint64_t BatchNames::nameOf(std::string_view path, uint64_t where) {
  thread_local std::string lowered;
  toLowerInto(lastElement(path), &lowered);
  const uint64_t name = std::hash<std::string_view>()(lowered);
  // The multiplier is odd, so different groups give different values modulo 2^64, and the same
  // name in two groups never gets the same hash.
  return where == 0 ? name : name ^ (where * 0x9e3779b97f4a7c15ULL);
}

size_t runBatchEnd(const std::vector<operation>& ops,
                   const std::vector<size_t>& group, size_t at, size_t most) {
  const size_t end = std::min(group.size(), at + most);
  thread_local BatchNames vacated;
  vacated.clear();
  for (size_t k = at; k < end; ++k) {
    const operation& op = ops[group[k]];
    // With a -> b then c -> a, the second move lands on the name the first vacates, so the batch
    // ends after one move. The first move is not tested, so a batch starting inside the group
    // holds at least one when most is not 0. A move's own source is added only after its test, so
    // a change of case alone ends nothing.
    if (k > at && vacated.contains(BatchNames::nameOf(op.target))) {
      return k;
    }
    vacated.add(BatchNames::nameOf(op.source));
  }
  return end;
}

}  // namespace tolvasp
