#include "app/rename/planning/chains.h"

#include <cerrno>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/rename/identity/pathkey.h"
#include "app/rename/planning/keycache.h"
#include "app/rename/planning/viewindex.h"
#include "base/dirreader.h"
#include "base/pathtext.h"
#include "base/unicode.h"

namespace tolvasp {
namespace {

Status foldedKey(PathKeyCache& keys, std::string_view path, bool fold_case,
                 std::string* out) {
  if (Status s = keys.key(path, out); !s.ok()) {
    return s;
  }
  if (fold_case) {
    *out = toLower(*out);
  }
  return Status();
}

// Only a move that may go ahead can vacate or claim a name; the others are
// never keyed, so they cannot fail the run here.
bool moves(const operation& op) {
  return (op.code == code::kOK || op.code == code::kNewPathExisted ||
          op.code == code::kOverwritingNewlyRenamed) &&
         op.source != op.target;
}

// The names listed in dir, case-folded when fold_case.
Status listedNames(const std::string& dir, bool fold_case,
                   std::unordered_set<std::string>* names) {
  return forEachEntry(dir, [&](const DirectoryEntry& e) {
    names->insert(fold_case ? toLower(e.name) : std::string(e.name));
    return true;
  });
}

// The path of a temporary name beside source, as source writes its
// directory.
std::string besideSource(const std::string& source, int64_t number) {
  std::string path(directoryPrefix(source));
  path.append(kTemporaryPrefix);
  path.append(std::to_string(number));
  return path;
}

}  // namespace

Status findVacators(const std::vector<operation>& ops, bool fold_case,
                    std::vector<size_t>* vacators) {
  const size_t n = ops.size();
  PathKeyCache keys;
  std::vector<std::string> source_keys(n);
  std::vector<std::string> target_keys(n);
  // Views into source_keys, which stay in place until the end.
  ViewIndex by_source(n);
  for (size_t i = 0; i < n; ++i) {
    if (!moves(ops[i])) {
      continue;
    }
    if (Status s = foldedKey(keys, ops[i].source, fold_case, &source_keys[i]);
        !s.ok()) {
      return s;
    }
    by_source.tryEmplace(source_keys[i], i);
    if (Status s = foldedKey(keys, ops[i].target, fold_case, &target_keys[i]);
        !s.ok()) {
      return s;
    }
  }
  vacators->assign(n, kNoVacator);
  for (size_t i = 0; i < n; ++i) {
    if (!moves(ops[i])) {
      continue;
    }
    const size_t* vacator = by_source.find(target_keys[i]);
    if (vacator != nullptr && *vacator != i) {
      (*vacators)[i] = *vacator;
    }
  }
  return Status();
}

bool keptUnder(const operation& op, OverwriteMode mode) {
  switch (op.code) {
    case code::kOK:
      return true;
    case code::kNewPathExisted:
    case code::kOverwritingNewlyRenamed:
      return onTakenTarget(mode) == TakenTarget::kReplace;
    default:
      return false;
  }
}

void settleChainCodes(std::vector<operation>* ops,
                      const std::vector<size_t>& vacators, OverwriteMode mode) {
  std::vector<operation>& all = *ops;
  const size_t n = all.size();
  // The moves onto each vacated entry, in input order, as a list threaded
  // through next_claim; only those that were refused for the occupant alone
  // take part.
  std::vector<size_t> first_claim(n, kNoVacator);
  std::vector<size_t> last_claim(n, kNoVacator);
  std::vector<size_t> next_claim(n, kNoVacator);
  for (size_t i = 0; i < n; ++i) {
    const size_t v = vacators[i];
    if (v == kNoVacator || all[i].code != code::kNewPathExisted) {
      continue;
    }
    if (first_claim[v] == kNoVacator) {
      all[i].code = code::kOK;
      first_claim[v] = i;
    } else {
      all[i].code = code::kOverwritingNewlyRenamed;
      next_claim[last_claim[v]] = i;
    }
    last_claim[v] = i;
  }
  // Moves not kept free nothing; what waited for them is refused again,
  // which in turn may free nothing. Each entry is reverted at most once.
  std::vector<size_t> work;
  for (size_t j = 0; j < n; ++j) {
    if (!keptUnder(all[j], mode)) {
      work.push_back(j);
    }
  }
  while (!work.empty()) {
    const size_t j = work.back();
    work.pop_back();
    for (size_t i = first_claim[j]; i != kNoVacator; i = next_claim[i]) {
      const bool was_kept = keptUnder(all[i], mode);
      all[i].code = code::kNewPathExisted;
      if (was_kept && !keptUnder(all[i], mode)) {
        work.push_back(i);
      }
    }
    first_claim[j] = kNoVacator;
  }
}

std::vector<ChainRole> chainRoles(const std::vector<operation>& ops,
                                  const std::vector<size_t>& vacators,
                                  OverwriteMode mode) {
  const size_t n = ops.size();
  std::vector<ChainRole> roles(n, ChainRole::kNone);
  auto next = [&](size_t i) {
    const size_t v = vacators[i];
    return v != kNoVacator && keptUnder(ops[i], mode) && keptUnder(ops[v], mode)
               ? v
               : kNoVacator;
  };
  // Each move has at most one vacating move, so the moves form paths that
  // may end in a ring; every walk stops at the first move already seen.
  enum : unsigned char { kUnseen, kOnWalk, kDone };
  std::vector<unsigned char> state(n, kUnseen);
  std::vector<size_t> walk;
  for (size_t r = 0; r < n; ++r) {
    walk.clear();
    size_t i = r;
    while (i != kNoVacator && state[i] == kUnseen) {
      state[i] = kOnWalk;
      walk.push_back(i);
      i = next(i);
    }
    if (i != kNoVacator && state[i] == kOnWalk) {
      for (size_t k = walk.size(); k-- > 0;) {
        roles[walk[k]] = ChainRole::kCycle;
        if (walk[k] == i) {
          break;
        }
      }
    }
    for (size_t w : walk) {
      state[w] = kDone;
      if (roles[w] == ChainRole::kNone && next(w) != kNoVacator) {
        roles[w] = ChainRole::kChain;
      }
    }
  }
  return roles;
}

namespace {

// The first member of each ring, in input order; false when there is none.
bool ringStarts(const std::vector<ChainRole>& roles,
                const std::vector<size_t>& vacators,
                std::vector<bool>* breaks) {
  const size_t n = roles.size();
  breaks->assign(n, false);
  std::vector<bool> seen(n, false);
  bool any = false;
  for (size_t r = 0; r < n; ++r) {
    if (roles[r] != ChainRole::kCycle || seen[r]) {
      continue;
    }
    (*breaks)[r] = true;
    any = true;
    for (size_t i = r; !seen[i]; i = vacators[i]) {
      seen[i] = true;
    }
  }
  return any;
}

// Temporary names beside the sources of the moves that break rings: free in
// their directory's listing and planned by no move, each number used once.
class TemporaryNames {
 public:
  TemporaryNames(bool fold_case, int64_t next_number)
      : fold_case_(fold_case), number_(next_number) {}

  // Every target is planned; none of them may be taken for a temporary.
  Status plan(const std::vector<operation>& ops) {
    planned_.reserve(ops.size() + ops.size() / 2);
    for (const operation& op : ops) {
      std::string key;
      if (Status s = foldedKey(keys_, op.target, fold_case_, &key); !s.ok()) {
        return s;
      }
      planned_.insert(std::move(key));
    }
    return Status();
  }

  Status beside(const std::string& source, std::string* temporary) {
    const std::string dir = directoryPart(source);
    auto listed = listings_.find(dir);
    if (listed == listings_.end()) {
      std::unordered_set<std::string> names;
      if (Status s = listedNames(dir, fold_case_, &names); !s.ok()) {
        return s;
      }
      listed = listings_.emplace(dir, std::move(names)).first;
    }
    for (;; ++number_) {
      *temporary = besideSource(source, number_);
      std::string name(kTemporaryPrefix);
      name.append(std::to_string(number_));
      std::string key;
      if (Status s = foldedKey(keys_, *temporary, fold_case_, &key); !s.ok()) {
        return s;
      }
      if (!listed->second.contains(fold_case_ ? toLower(name) : name) &&
          !planned_.contains(key)) {
        planned_.insert(std::move(key));
        ++number_;
        return Status();
      }
    }
  }

  int64_t nextNumber() const { return number_; }

 private:
  const bool fold_case_;
  int64_t number_;
  PathKeyCache keys_;
  std::unordered_set<std::string> planned_;
  std::unordered_map<std::string, std::unordered_set<std::string>> listings_;
};

}  // namespace

Status breakCycles(std::vector<operation>* ops, std::vector<size_t>* vacators,
                   bool fold_case, int64_t* next_number) {
  std::vector<ChainRole> roles =
      chainRoles(*ops, *vacators, OverwriteMode::kOverwrite);
  const size_t n = ops->size();
  std::vector<bool> breaks;
  if (!ringStarts(roles, *vacators, &breaks)) {
    return Status();
  }
  TemporaryNames names(fold_case, *next_number);
  if (Status s = names.plan(*ops); !s.ok()) {
    return s;
  }
  std::vector<operation> steps;
  steps.reserve(n + n / 2);
  // Index of each input move's last step, and of each step's input move.
  std::vector<size_t> step_of(n);
  std::vector<size_t> origin;
  origin.reserve(n + n / 2);
  for (size_t i = 0; i < n; ++i) {
    const operation& op = (*ops)[i];
    if (!breaks[i]) {
      step_of[i] = steps.size();
      steps.push_back(op);
      origin.push_back(i);
      continue;
    }
    std::string temporary;
    if (Status s = names.beside(op.source, &temporary); !s.ok()) {
      return s;
    }
    operation away{op.source, temporary, op.code};
    away.to_temporary = true;
    steps.push_back(std::move(away));
    origin.push_back(i);
    step_of[i] = steps.size();
    steps.push_back(operation{temporary, op.target, op.code});
    origin.push_back(i);
  }
  // The step away from a source vacates it; the step onto the target waits
  // for what the whole move waited for.
  std::vector<size_t> step_vacators(steps.size(), kNoVacator);
  for (size_t k = 0; k < steps.size(); ++k) {
    const size_t v = (*vacators)[origin[k]];
    if (steps[k].to_temporary || v == kNoVacator) {
      continue;
    }
    step_vacators[k] = breaks[v] ? step_of[v] - 1 : step_of[v];
  }
  *ops = std::move(steps);
  *vacators = std::move(step_vacators);
  *next_number = names.nextNumber();
  return Status();
}

}  // namespace tolvasp
