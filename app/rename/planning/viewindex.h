// An index from byte strings the caller keeps in place to small numbers,
// for the planning and ordering of many moves: one flat table, no
// allocation per entry. Single thread.
#ifndef TOLVASP_APP_RENAME_PLANNING_VIEWINDEX_H_
#define TOLVASP_APP_RENAME_PLANNING_VIEWINDEX_H_

#include <cstddef>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "base/viewhash.h"

namespace tolvasp {

class ViewIndex {
 public:
  // Room for expected entries before the table grows; any number fits.
  explicit ViewIndex(size_t expected);

  // The value under key, or nullptr. The pointer holds until the next
  // insertion.
  const size_t* find(std::string_view key) const;
  // The value under key and true after putting value there, or the value
  // already there and false. The pointer holds until the next insertion.
  std::pair<size_t*, bool> tryEmplace(std::string_view key, size_t value);
  // Puts value under key, over any value there.
  void assign(std::string_view key, size_t value) {
    *tryEmplace(key, value).first = value;
  }

 private:
  absl::flat_hash_map<std::string_view, size_t, ViewHash, ViewEq> index_;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_PLANNING_VIEWINDEX_H_
