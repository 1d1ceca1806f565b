// An index from byte strings the caller keeps in place to small numbers,
// for the planning and ordering of many moves: one flat table, no
// allocation per entry. Single thread.
#ifndef TOLVASP_APP_RENAME_PLANNING_VIEWINDEX_H_
#define TOLVASP_APP_RENAME_PLANNING_VIEWINDEX_H_

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvasp {

class ViewIndex {
 public:
  // Room for expected entries before the table grows; any number fits.
  // Values are anything but SIZE_MAX.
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
  // A value no entry holds marks a free slot; kept small, as a large run
  // has a few hundred thousand of them.
  static constexpr size_t kFree = static_cast<size_t>(-1);
  struct Slot {
    std::string_view key;
    size_t value = kFree;
  };

  // The slot holding key, or the free one where it would go.
  size_t locate(std::string_view key) const;
  void grow();

  std::vector<Slot> slots_;  // a power of two of them, at most half used
  size_t used_ = 0;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_PLANNING_VIEWINDEX_H_
