#include "app/rename/planning/viewindex.h"

#include <functional>

namespace tolvasp {

ViewIndex::ViewIndex(size_t expected) {
  size_t size = 16;
  while (size < 2 * expected) {
    size *= 2;
  }
  slots_.resize(size);
}

size_t ViewIndex::locate(std::string_view key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>()(key) & mask;;
       i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.value == kFree || slot.key == key) {
      return i;
    }
  }
}

const size_t* ViewIndex::find(std::string_view key) const {
  const Slot& slot = slots_[locate(key)];
  return slot.value == kFree ? nullptr : &slot.value;
}

std::pair<size_t*, bool> ViewIndex::tryEmplace(std::string_view key,
                                               size_t value) {
  size_t i = locate(key);
  if (slots_[i].value != kFree) {
    return {&slots_[i].value, false};
  }
  if (2 * (used_ + 1) > slots_.size()) {
    grow();
    i = locate(key);
  }
  slots_[i] = Slot{key, value};
  ++used_;
  return {&slots_[i].value, true};
}

void ViewIndex::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.value != kFree) {
      slots_[locate(slot.key)] = slot;
    }
  }
}

}  // namespace tolvasp
