#include "app/rename/applying/parallel.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace tolvasp {
namespace {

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
    // directories.
    if (!staysInItsDirectory(op) || !op.source_is_file) {
      close();
      MovePhase barrier;
      barrier.barrier = true;
      barrier.groups.push_back({at});
      barrier.moves = 1;
      out_->push_back(std::move(barrier));
      return;
    }
    if (phase_.moves > 0 && (isAbsolute(op.source) != absolute_ ||
                             isAbsolute(op.target) != absolute_)) {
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
  }

  void close() {
    if (phase_.moves > 0) {
      out_->push_back(std::move(phase_));
    }
    phase_ = MovePhase();
    group_of_.clear();
  }

 private:
  std::vector<MovePhase>* const out_;
  MovePhase phase_;
  bool absolute_ = false;
  std::map<std::pair<dev_t, ino_t>, size_t> group_of_;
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

}  // namespace tolvasp
