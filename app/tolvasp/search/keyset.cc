#include "app/tolvasp/search/keyset.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "app/rename/identity/pathkey.h"

namespace tolvasp {
namespace {

// A directory's table starts small: a tree may hold a directory for every
// few files.
constexpr size_t kMinSlots = 2;
// Keys go into blocks of this size (a longer key gets one of its own).
constexpr size_t kBlockBytes = 64 * 1024;

std::string_view keyAt(const char* stored) {
  uint32_t size;
  std::memcpy(&size, stored, sizeof size);
  return std::string_view(stored + sizeof size, size);
}

// The bytes before the last "/": keys equal only within one directory part.
std::string_view directoryOf(std::string_view key) {
  const size_t slash = lastSlash(key);
  return slash == std::string_view::npos ? std::string_view()
                                         : key.substr(0, slash);
}

}  // namespace

void KeySet::reserve(size_t n) {
  const size_t want = std::bit_ceil(std::max(kMinSlots, 2 * n));
  if (want > slots_total_) {
    slots_total_ += want - spare_.size();
    spare_.assign(want, Slot());
  }
}

uint64_t KeySet::hashOf(std::string_view key) {
  return std::hash<std::string_view>()(key);
}

void KeySet::prefetch(uint64_t hash) const {
  if (last_ < groups_.size()) {
    const std::vector<Slot>& slots = groups_[last_].slots;
    __builtin_prefetch(&slots[hash & (slots.size() - 1)]);
  }
}

std::pair<std::string_view, bool> KeySet::insert(std::string_view key) {
  return insert(key, hashOf(key));
}

std::pair<std::string_view, bool> KeySet::insert(std::string_view key,
                                                 uint64_t hash) {
  Group& group = groupOf(directoryOf(key));
  if (2 * (group.size + 1) > group.slots.size()) {
    rehash(&group, 2 * group.slots.size());
  }
  Slot& slot = group.slots[find(group.slots, key, hash)];
  if (slot.key != nullptr) {
    return {keyAt(slot.key), false};
  }
  slot.hash = hash;
  slot.key = store(key);
  ++group.size;
  ++size_;
  return {keyAt(slot.key), true};
}

size_t KeySet::count(std::string_view key) const {
  const Group* group = findGroup(directoryOf(key));
  if (group == nullptr) {
    return 0;
  }
  return group->slots[find(group->slots, key, hashOf(key))].key != nullptr ? 1
                                                                           : 0;
}

void KeySet::clear() {
  for (Group& group : groups_) {
    if (group.slots.size() > spare_.size()) {
      spare_.swap(group.slots);
    }
  }
  std::fill(spare_.begin(), spare_.end(), Slot());
  slots_total_ = spare_.size();
  groups_.clear();
  group_at_.clear();
  last_ = 0;
  size_ = 0;
  blocks_.clear();
  free_ = nullptr;
  left_ = 0;
}

bool KeySet::operator==(const KeySet& other) const {
  if (size_ != other.size_) {
    return false;
  }
  for (const Group& group : groups_) {
    for (const Slot& slot : group.slots) {
      if (slot.key != nullptr && other.count(keyAt(slot.key)) == 0) {
        return false;
      }
    }
  }
  return true;
}

KeySet::Group& KeySet::groupOf(std::string_view dir) {
  // A search plans the moves of one directory in a row.
  if (last_ < groups_.size() && groups_[last_].dir == dir) {
    return groups_[last_];
  }
  auto it = group_at_.find(dir);
  if (it == group_at_.end()) {
    Group group;
    group.dir = keyAt(store(dir));
    if (!spare_.empty()) {
      group.slots.swap(spare_);  // counted already
    } else {
      group.slots.assign(kMinSlots, Slot());
      slots_total_ += kMinSlots;
    }
    groups_.push_back(std::move(group));
    it = group_at_.emplace(groups_.back().dir, groups_.size() - 1).first;
  }
  last_ = it->second;
  return groups_[last_];
}

const KeySet::Group* KeySet::findGroup(std::string_view dir) const {
  auto it = group_at_.find(dir);
  return it == group_at_.end() ? nullptr : &groups_[it->second];
}

size_t KeySet::find(const std::vector<Slot>& slots, std::string_view key,
                    uint64_t hash) {
  // Linear probing; a table is never more than half full, so a free slot
  // ends every search.
  const size_t mask = slots.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots[at];
    if (slot.key == nullptr || (slot.hash == hash && keyAt(slot.key) == key)) {
      return at;
    }
  }
}

void KeySet::rehash(Group* group, size_t slots) {
  std::vector<Slot> old = std::move(group->slots);
  group->slots.assign(slots, Slot());
  slots_total_ += slots - old.size();
  const size_t mask = slots - 1;
  for (const Slot& slot : old) {
    if (slot.key == nullptr) {
      continue;
    }
    size_t at = slot.hash & mask;
    while (group->slots[at].key != nullptr) {
      at = (at + 1) & mask;
    }
    group->slots[at] = slot;
  }
}

const char* KeySet::store(std::string_view key) {
  const uint32_t size = static_cast<uint32_t>(key.size());
  const size_t need = sizeof size + key.size();
  if (need > left_) {
    const size_t bytes = std::max(kBlockBytes, need);
    blocks_.push_back(std::make_unique<char[]>(bytes));
    free_ = blocks_.back().get();
    left_ = bytes;
  }
  char* stored = free_;
  std::memcpy(stored, &size, sizeof size);
  if (!key.empty()) {  // an empty view may hold no pointer at all
    std::memcpy(stored + sizeof size, key.data(), key.size());
  }
  free_ += need;
  left_ -= need;
  return stored;
}

}  // namespace tolvasp
