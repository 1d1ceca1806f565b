#include "app/tolvasp/search/keyset.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace tolvasp {
namespace {

constexpr size_t kMinSlots = 16;
// Keys go into blocks of this size (a longer key gets one of its own).
constexpr size_t kBlockBytes = 64 * 1024;

std::string_view keyAt(const char* stored) {
  uint32_t size;
  std::memcpy(&size, stored, sizeof size);
  return std::string_view(stored + sizeof size, size);
}

}  // namespace

void KeySet::reserve(size_t n) {
  const size_t want = std::bit_ceil(std::max(kMinSlots, 2 * n));
  if (want > slots_.size()) {
    rehash(want);
  }
}

uint64_t KeySet::hashOf(std::string_view key) {
  return std::hash<std::string_view>()(key);
}

void KeySet::prefetch(uint64_t hash) const {
  if (!slots_.empty()) {
    __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
}

std::pair<std::string_view, bool> KeySet::insert(std::string_view key) {
  return insert(key, hashOf(key));
}

std::pair<std::string_view, bool> KeySet::insert(std::string_view key,
                                                 uint64_t hash) {
  if (2 * (size_ + 1) > slots_.size()) {
    rehash(std::max(kMinSlots, 2 * slots_.size()));
  }
  const size_t at = find(key, hash);
  Slot& slot = slots_[at];
  if (slot.key != nullptr) {
    return {keyAt(slot.key), false};
  }
  slot.hash = hash;
  slot.key = store(key);
  ++size_;
  return {keyAt(slot.key), true};
}

size_t KeySet::count(std::string_view key) const {
  if (size_ == 0 || slots_.empty()) {
    return 0;
  }
  return slots_[find(key, hashOf(key))].key != nullptr ? 1 : 0;
}

void KeySet::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot());
  size_ = 0;
  blocks_.clear();
  free_ = nullptr;
  left_ = 0;
}

bool KeySet::operator==(const KeySet& other) const {
  if (size_ != other.size_) {
    return false;
  }
  for (const Slot& slot : slots_) {
    if (slot.key != nullptr && other.count(keyAt(slot.key)) == 0) {
      return false;
    }
  }
  return true;
}

size_t KeySet::find(std::string_view key, uint64_t hash) const {
  // Linear probing; the table is never more than half full, so a free slot
  // ends every search.
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.key == nullptr || (slot.hash == hash && keyAt(slot.key) == key)) {
      return at;
    }
  }
}

void KeySet::rehash(size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot());
  const size_t mask = slots - 1;
  for (const Slot& slot : old) {
    if (slot.key == nullptr) {
      continue;
    }
    size_t at = slot.hash & mask;
    while (slots_[at].key != nullptr) {
      at = (at + 1) & mask;
    }
    slots_[at] = slot;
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
  std::memcpy(stored + sizeof size, key.data(), key.size());
  free_ += need;
  left_ -= need;
  return stored;
}

}  // namespace tolvasp
