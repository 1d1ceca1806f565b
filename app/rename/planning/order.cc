#include "app/rename/planning/order.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/rename/identity/pathkey.h"
#include "app/rename/planning/keycache.h"
#include "app/rename/planning/viewindex.h"
#include "base/pathtext.h"

namespace tolvasp {
namespace {

// Per operation, in this order: source key, source absolute clean form,
// target key, target absolute clean form. One equal to an earlier one of its
// operation (no link on the way) is held there only: every rule would do
// again with it what it did, so the rules skip such repeats.
struct Identities {
  const std::string& operator[](size_t k) const { return text[first[k]]; }
  bool repeat(size_t k) const { return first[k] != k; }

  std::array<std::string, 4> text;
  std::array<unsigned char, 4> first = {0, 1, 2, 3};
};

class Dependencies {
 public:
  explicit Dependencies(size_t n) : before_(n) {}

  // Operation o waits for operation d. Only a repeat of the last entry is
  // dropped; other repeats do no harm to the traversal.
  void add(size_t o, size_t d) {
    if (o == d) {
      return;
    }
    std::vector<size_t>& list = before_[o];
    if (!list.empty() && list.back() == d) {
      return;
    }
    list.push_back(d);
    any_ = true;
  }

  bool any() const { return any_; }
  const std::vector<size_t>& of(size_t o) const { return before_[o]; }

 private:
  std::vector<std::vector<size_t>> before_;
  bool any_ = false;
};

// Depth-first, post-order: every operation after those it waits for, the
// waited-for ones in the order they were added, roots in input order. The
// stack is explicit because one chain of dependencies can be as long as the
// whole list.
Status traverse(const std::vector<operation>& ops, const Dependencies& deps,
                std::vector<size_t>* order) {
  enum : unsigned char { kUnvisited, kInProgress, kDone };
  const size_t n = ops.size();
  std::vector<unsigned char> state(n, kUnvisited);
  // (operation, index of its next dependency to visit)
  std::vector<std::pair<size_t, size_t>> stack;
  order->reserve(n);
  for (size_t r = 0; r < n; ++r) {
    if (state[r] == kDone) {
      continue;
    }
    state[r] = kInProgress;
    stack.emplace_back(r, 0);
    while (!stack.empty()) {
      const size_t o = stack.back().first;
      const std::vector<size_t>& before = deps.of(o);
      if (stack.back().second < before.size()) {
        const size_t d = before[stack.back().second++];
        if (state[d] == kDone) {
          continue;
        }
        if (state[d] == kInProgress) {
          return Status::error(
              ErrorKind::kInvalidArgument,
              "cyclic directory dependencies: " + ops[d].source);
        }
        state[d] = kInProgress;
        stack.emplace_back(d, 0);
        continue;
      }
      state[o] = kDone;
      order->push_back(o);
      stack.pop_back();
    }
  }
  return Status();
}

// The identities of every operation, and the index of the operations by
// each source identity (a later operation with the same source takes the
// entry over). The views point into ids, which must stay in place.
Status takeIdentities(const std::vector<operation>& ops,
                      std::vector<Identities>* ids, ViewIndex* source_index) {
  PathKeyCache keys;  // nothing moves while the keys are taken
  std::string identity;
  for (size_t j = 0; j < ops.size(); ++j) {
    const operation& op = ops[j];
    Identities& id = (*ids)[j];
    for (unsigned char k = 0; k < 4; ++k) {
      const std::string& path = k < 2 ? op.source : op.target;
      Status s = k % 2 == 0 ? keys.key(path, &identity)
                            : keys.absolute(path, &identity);
      if (!s.ok()) {
        return s;
      }
      for (unsigned char e = 0; e < k && !id.repeat(k); ++e) {
        if (!id.repeat(e) && id.text[e] == identity) {
          id.first[k] = e;
        }
      }
      if (!id.repeat(k)) {
        id.text[k] = identity;
      }
    }
    source_index->assign(id[0], j);
    if (!id.repeat(1)) {
      source_index->assign(id[1], j);
    }
  }
  return Status();
}

// Parent rule: the operation that renames a directory above one of j's
// paths waits for j. The renamers above a path depend on its directory
// alone, which most paths share with the one before.
void addParentRule(const std::vector<Identities>& ids,
                   const ViewIndex& source_index, Dependencies* deps) {
  std::unordered_map<std::string_view, std::vector<size_t>> renamers_above;
  std::string_view last_dir;
  const std::vector<size_t>* last_renamers = nullptr;
  for (size_t j = 0; j < ids.size(); ++j) {
    for (size_t k = 0; k < 4; ++k) {
      if (ids[j].repeat(k)) {
        continue;
      }
      std::string_view dir = ids[j][k];
      if (!upOneDirectory(&dir)) {
        continue;
      }
      if (last_renamers == nullptr || dir != last_dir) {
        auto [it, inserted] = renamers_above.try_emplace(dir);
        if (inserted) {
          std::string_view parent = dir;
          do {
            if (const size_t* found = source_index.find(parent)) {
              it->second.push_back(*found);
            }
          } while (upOneDirectory(&parent));
        }
        last_dir = dir;
        last_renamers = &it->second;
      }
      for (size_t renamer : *last_renamers) {
        if (renamer != j) {
          deps->add(renamer, j);
        }
      }
    }
  }
}

// Link-chain rule: where a path is reached through links, every entry the
// walk passes (also along chains of links) may be renamed by another
// operation, which must wait. An operation that renames an entry its own
// paths pass through would invalidate them, so it moves the resolved
// paths instead.
void addLinkChainRule(std::vector<operation>* ops,
                      const std::vector<Identities>& ids,
                      const ViewIndex& source_index, Dependencies* deps) {
  for (size_t j = 0; j < ops->size(); ++j) {
    for (int side = 0; side < 2; ++side) {
      if (ids[j][2 * side] == ids[j][2 * side + 1]) {
        continue;
      }
      const std::string& path = side == 0 ? (*ops)[j].source : (*ops)[j].target;
      const std::string dir(writtenDirectory(path));
      visitDirectoryEntries(dir, [&](const std::string& key) {
        const size_t* renamer = source_index.find(key);
        if (renamer == nullptr) {
          return false;
        }
        if (*renamer != j) {
          deps->add(*renamer, j);
        } else {
          (*ops)[j].source = ids[j][0];
          (*ops)[j].target = ids[j][2];
        }
        return false;
      });
    }
  }
}

// Vacating rule: a move onto the source of another waits for it, whatever
// the input order, or it would replace an entry that is still to move.
// Given vacators are taken as they are: the step off a temporary name
// does not vacate it for the step onto it, which comes first. Returns each
// operation's vacator (n for none).
std::vector<size_t> addVacatingRule(const std::vector<Identities>& ids,
                                    const ViewIndex& source_index,
                                    const std::vector<size_t>* vacators,
                                    Dependencies* deps) {
  const size_t n = ids.size();
  std::vector<size_t> vacator(n, n);
  for (size_t j = 0; j < n; ++j) {
    if (vacators != nullptr && (*vacators)[j] < n) {
      vacator[j] = (*vacators)[j];
    }
    for (int t = 2; t < 4 && vacators == nullptr && vacator[j] >= n; ++t) {
      const size_t* other = source_index.find(ids[j][t]);
      if (other != nullptr && *other != j && ids[*other][0] != ids[*other][2]) {
        vacator[j] = *other;
      }
    }
    if (vacator[j] < n) {
      deps->add(j, vacator[j]);
    }
  }
  return vacator;
}

// Same-entry rule: other operations touching one entry keep their input
// order.
void addSameEntryRule(const std::vector<Identities>& ids,
                      const std::vector<size_t>& vacator, Dependencies* deps) {
  ViewIndex last_toucher(ids.size());
  for (size_t j = 0; j < ids.size(); ++j) {
    for (size_t k = 0; k < 4; ++k) {
      if (ids[j].repeat(k)) {
        continue;
      }
      auto [last, inserted] = last_toucher.tryEmplace(ids[j][k], j);
      if (!inserted) {
        if (vacator[*last] != j) {
          deps->add(j, *last);
        }
        *last = j;
      }
    }
  }
}

}  // namespace

Status orderOperations(std::vector<operation>* ops,
                       const std::vector<size_t>* vacators) {
  if (ops->empty()) {
    return Status();
  }
  const size_t n = ops->size();
  std::vector<Identities> ids(n);
  ViewIndex source_index(n);
  if (Status s = takeIdentities(*ops, &ids, &source_index); !s.ok()) {
    return s;
  }
  Dependencies deps(n);
  addParentRule(ids, source_index, &deps);
  addLinkChainRule(ops, ids, source_index, &deps);
  const std::vector<size_t> vacator =
      addVacatingRule(ids, source_index, vacators, &deps);
  addSameEntryRule(ids, vacator, &deps);

  if (!deps.any()) {
    return Status();
  }
  std::vector<size_t> order;
  Status s = traverse(*ops, deps, &order);
  if (!s.ok()) {
    return s;
  }
  std::vector<operation> result;
  result.reserve(n);
  for (size_t o : order) {
    result.push_back(std::move((*ops)[o]));
  }
  *ops = std::move(result);
  return Status();
}

}  // namespace tolvasp
