/*
 * Open addressing with linear probing over a power-of-two number of slots. At least half of them
 * stay unused, which is what ends the loop in locate for an absent key.
 */
#include "app/rename/viewindex.h"

#include <functional>

namespace tolvasp {

ViewIndex::ViewIndex(size_t expected) {
  size_t size = 16;
  // For expected = 10 the size goes from 16 to 32.
  while (size < 2 * expected) {
    size *= 2;
  }
  slots_.resize(size);
}

size_t ViewIndex::locate(std::string_view key, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.used || (slot.hash == hash && slot.key == key)) {
      return i;
    }
  }
}

const size_t* ViewIndex::find(std::string_view key) const {
  const Slot& slot = slots_[locate(key, std::hash<std::string_view>()(key))];
  return slot.used ? &slot.value : nullptr;
}

std::pair<size_t*, bool> ViewIndex::tryEmplace(std::string_view key,
                                               size_t value) {
  const size_t hash = std::hash<std::string_view>()(key);
  size_t i = locate(key, hash);
  if (slots_[i].used) {
    return {&slots_[i].value, false};
  }
  // With 16 slots the ninth entry gives 18 > 16 and doubles the table, after which i is stale and
  // must be located again.
  if (2 * (used_ + 1) > slots_.size()) {
    grow();
    i = locate(key, hash);
  }
  slots_[i] = Slot{key, hash, true, value};
  ++used_;
  return {&slots_[i].value, true};
}

void ViewIndex::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.used) {
      slots_[locate(slot.key, slot.hash)] = slot;
    }
  }
}

}  // namespace tolvasp
