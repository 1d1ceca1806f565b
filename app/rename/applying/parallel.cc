#include "app/rename/applying/parallel.h"

#include <sys/stat.h>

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
static_assert(std::atomic<bool>::is_always_lock_free);

bool isAbsolute(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

// The phase being filled, with what the cuts are decided on.
class PhaseBuilder {
 public:
  explicit PhaseBuilder(std::vector<MovePhase>* out) : out_(out) {}

  void add(const operation& op, size_t at) {
    // A move that may rename a directory moves the ground under every move
    // below it, and planning cannot see each path that reaches it (a link
    // elsewhere may name it), so it runs alone, as does a move between
    // directories other than a file leaving its own for another.
    const bool spread = leavesForAnotherDirectory(op);
    if (!spread && (!staysInItsDirectory(op) || !op.source_is_file)) {
      close();
      MovePhase barrier;
      barrier.barrier = true;
      barrier.groups.push_back({at});
      barrier.moves = 1;
      out_->push_back(std::move(barrier));
      return;
    }
    if (phase_.moves > 0 &&
        (isAbsolute(op.source) != absolute_ ||
         isAbsolute(op.target) != absolute_ || spread != phase_.spread ||
         (spread && !(op.source_dir == spread_from_)))) {
      close();
    }
    if (phase_.moves == 0) {
      absolute_ = isAbsolute(op.source);
      phase_.spread = spread;
      spread_from_ = op.source_dir;
    }
    bool fresh = false;
    const size_t group = spread ? landingGroup(op, &fresh)
                                : group_of_.groupOf(op.source_dir.dev,
                                                    op.source_dir.ino, &fresh);
    if (fresh) {
      phase_.groups.emplace_back();
    }
    phase_.groups[group].push_back(at);
    ++phase_.moves;
  }

  void close() {
    if (phase_.moves > 0) {
      out_->push_back(std::move(phase_));
    }
    phase_ = MovePhase();
    group_of_.clear();
    found_.clear();
    missing_.clear();
  }

 private:
  // The group of the directory a spread move lands in: its identity where
  // planning found it, else the text naming it (checked when it is made).
  size_t landingGroup(const operation& op, bool* fresh) {
    const size_t next = phase_.groups.size();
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

  std::vector<MovePhase>* const out_;
  MovePhase phase_;
  bool absolute_ = false;
  DirectoryId spread_from_;
  DirectoryGroups group_of_;
  // The groups of a spread phase, by the directory they land in.
  std::map<std::pair<dev_t, ino_t>, size_t> found_;
  std::unordered_map<std::string, size_t> missing_;
};

}  // namespace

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
  PhaseBuilder builder(&phases);
  for (size_t i = first; i < ops.size(); ++i) {
    builder.add(ops[i], i);
  }
  builder.close();
  return phases;
}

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

bool isPlannedDirectory(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_dev == dev && st.st_ino == ino;
}

std::optional<size_t> PathDirectoryGroups::groupOf(std::string_view dir,
                                                   bool* fresh) {
  *fresh = false;
  if (last_dir_.data() != nullptr && dir == last_dir_) {
    return last_group_;
  }
  auto [at, inserted] = of_path_.try_emplace(std::string(dir));
  struct stat st;
  if (inserted && ::stat(at->first.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    at->second = of_identity_.groupOf(st.st_dev, st.st_ino, fresh);
    if (*fresh) {
      planned_.push_back({at->first, st.st_dev, st.st_ino});
    }
  }
  last_dir_ = at->first;
  last_group_ = at->second;
  return last_group_;
}

bool PathDirectoryGroups::open(size_t group, int* fd) const {
  const Planned& planned = planned_[group];
  *fd = -1;
  const bool opened = openTrustedDirectory(planned.dir, fd).ok();
  return opened && isPlannedDirectory(*fd, planned.dev, planned.ino);
}

bool PathPhase::add(std::string_view dir, std::string_view from,
                    std::string_view to, size_t at) {
  bool fresh = false;
  const std::optional<size_t> group = dirs_.groupOf(dir, &fresh);
  if (!group) {
    return false;
  }
  if (fresh) {
    moves_.groups.emplace_back();
  }
  // Each group's names are its own: 0 is those of a serial batch.
  const uint64_t where = *group + 1;
  if (names_.mustCutBefore(from, to, where)) {
    return false;
  }
  names_.add(from, to, where);
  moves_.groups[*group].push_back(at);
  ++moves_.moves;
  return true;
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

bool isInterruption(const Status& s) {
  return s.sys_errno() == EINTR && s.message() == "interrupted";
}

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
  failure_ = Status();
  at_ = 0;
  failed_.store(false);
  return s;
}

uint64_t BatchNames::nameOf(std::string_view path, uint64_t where) {
  thread_local std::string lowered;
  toLowerInto(lastElement(path), &lowered);
  const uint64_t name = std::hash<std::string_view>()(lowered);
  return where == 0 ? name : name ^ (where * 0x9e3779b97f4a7c15ULL);
}

size_t runBatchEnd(const std::vector<operation>& ops,
                   const std::vector<size_t>& group, size_t at, size_t most) {
  const size_t end = std::min(group.size(), at + most);
  thread_local BatchNames vacated;
  vacated.clear();
  for (size_t k = at; k < end; ++k) {
    const operation& op = ops[group[k]];
    if (k > at && vacated.contains(BatchNames::nameOf(op.target))) {
      return k;
    }
    vacated.add(BatchNames::nameOf(op.source));
  }
  return end;
}

}  // namespace tolvasp
