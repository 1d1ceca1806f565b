/*
 * Wraps a flat hash map keyed by views, so it holds no copy of the keys' bytes.
 */
#include "app/rename/planning/viewindex.h"

namespace tolvasp {

ViewIndex::ViewIndex(size_t expected) {
  index_.reserve(expected);
}

const size_t* ViewIndex::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second;
}

std::pair<size_t*, bool> ViewIndex::tryEmplace(std::string_view key,
                                               size_t value) {
  // A key already present keeps its old view, too.
  auto [it, inserted] = index_.try_emplace(key, value);
  return {&it->second, inserted};
}

}  // namespace tolvasp
