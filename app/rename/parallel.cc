#include "app/rename/parallel.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "app/rename/pathkey.h"

namespace tolvasp {
namespace {

// Calls visit with path and each of its ancestors as written, up to the
// first element ("/" for an absolute path).
template <typename Visit>
void forEachAncestorOrSelf(std::string_view path, Visit visit) {
  while (!path.empty()) {
    visit(path);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path == "/") {
      return;
    }
    path = path.substr(0, slash == 0 ? 1 : slash);
  }
}

// Sets of paths looked up by views, so that no lookup copies a path.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view p) const {
    return std::hash<std::string_view>()(p);
  }
};
using PathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;

bool isAbsolute(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

// The phase being filled, with what the cuts are decided on.
class PhaseBuilder {
 public:
  explicit PhaseBuilder(std::vector<MovePhase>* out) : out_(out) {}

  void add(const operation& op, size_t at) {
    if (!staysInItsDirectory(op)) {
      close();
      MovePhase barrier;
      barrier.barrier = true;
      barrier.groups.push_back({at});
      barrier.moves = 1;
      out_->push_back(std::move(barrier));
      return;
    }
    const std::string source_dir = directoryPart(op.source);
    const std::string target_dir = directoryPart(op.target);
    if (conflicts(op, source_dir, target_dir)) {
      close();
    }
    if (phase_.moves == 0) {
      absolute_ = isAbsolute(op.source);
    }
    const std::pair<dev_t, ino_t> id{op.source_dir.dev, op.source_dir.ino};
    auto [it, inserted] = group_of_.try_emplace(id, phase_.groups.size());
    if (inserted) {
      phase_.groups.emplace_back();
    }
    phase_.groups[it->second].push_back(at);
    ++phase_.moves;
    for (const std::string* dir : {&source_dir, &target_dir}) {
      forEachAncestorOrSelf(*dir, [this](std::string_view p) {
        if (!above_moves_.contains(p)) {
          above_moves_.emplace(p);
        }
      });
    }
    if (!op.source_is_file) {
      renamed_.insert(op.source);
      renamed_.insert(op.target);
    }
  }

  void close() {
    if (phase_.moves > 0) {
      out_->push_back(std::move(phase_));
    }
    phase_ = MovePhase();
    group_of_.clear();
    above_moves_.clear();
    renamed_.clear();
  }

 private:
  bool conflicts(const operation& op, const std::string& source_dir,
                 const std::string& target_dir) const {
    if (phase_.moves == 0) {
      return false;
    }
    if (isAbsolute(op.source) != absolute_ ||
        isAbsolute(op.target) != absolute_) {
      return true;
    }
    // A directory renamed now would move the ground under another thread.
    if (!op.source_is_file && (above_moves_.contains(op.source) ||
                               above_moves_.contains(op.target))) {
      return true;
    }
    bool below_renamed = false;
    for (const std::string* dir : {&source_dir, &target_dir}) {
      if (renamed_.empty()) {
        break;
      }
      forEachAncestorOrSelf(*dir, [&](std::string_view p) {
        below_renamed = below_renamed || renamed_.contains(p);
      });
    }
    return below_renamed;
  }

  std::vector<MovePhase>* const out_;
  MovePhase phase_;
  bool absolute_ = false;
  std::map<std::pair<dev_t, ino_t>, size_t> group_of_;
  // Every directory with moves in the phase and each of its ancestors.
  PathSet above_moves_;
  // Sources and targets of the moves that may rename a directory.
  PathSet renamed_;
};

}  // namespace

bool staysInItsDirectory(const operation& op) {
  return op.source_dir.state == DirectoryId::State::kFound &&
         op.source_dir == op.target_dir;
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

void runOnLanes(size_t threads, size_t groups,
                const std::function<void(size_t lane, size_t group)>& work) {
  threads = std::max<size_t>(1, std::min(threads, groups));
  std::atomic<size_t> next{0};
  auto lane = [&](size_t number) {
    for (size_t g = next++; g < groups; g = next++) {
      work(number, g);
    }
  };
  std::vector<std::thread> others;
  others.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) {
    others.emplace_back(lane, t);
  }
  // The calling thread is lane 0, so one thread fewer is started.
  lane(0);
  for (std::thread& t : others) {
    t.join();
  }
}

}  // namespace tolvasp
