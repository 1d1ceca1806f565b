/*
 * Inserting probes the table by hash and, only on a miss, appends the key's length and bytes to
 * the newest block. The table slot keeps a pointer to that record, from which lookups rebuild the
 * view. Blocks stay put as more are added, so returned views survive table growth.
 */
#include "app/tolvasp/search/keyset.h"

#include <algorithm>
#include <cstring>

namespace tolvasp {
namespace {

// Keys go into blocks of this size (a longer key gets one of its own).
constexpr size_t kBlockBytes = 64 * 1024;

}  // namespace

uint64_t KeySet::hashOf(std::string_view key) {
  return ViewHash()(key);
}

void KeySet::prefetch(uint64_t hash) const {
  // The key can stay empty because only the hash picks the slots.
  keys_.prefetch(Hashed{std::string_view(), hash});
}

std::pair<std::string_view, bool> KeySet::insert(std::string_view key) {
  return insert(key, hashOf(key));
}

std::pair<std::string_view, bool> KeySet::insert(std::string_view key,
                                                 uint64_t hash) {
  bool added = false;
  auto it = keys_.lazy_emplace(Hashed{key, hash}, [&](const auto& construct) {
    construct(Kept{store(key), hash});
    added = true;
  });
  return {keyAt(it->stored), added};
}

size_t KeySet::count(std::string_view key) const {
  return keys_.count(Hashed{key, hashOf(key)});
}

// Zeroing left_ makes the next store() allocate, even for an empty key, which still needs 4 bytes.
void KeySet::clear() {
  keys_.clear();
  blocks_.clear();
  free_ = nullptr;
  left_ = 0;
}

bool KeySet::operator==(const KeySet& other) const {
  if (size() != other.size()) {
    return false;
  }
  for (const Kept& kept : keys_) {
    // With equal sizes and no duplicates, checking one direction is enough.
    if (other.keys_.count(Hashed{keyAt(kept.stored), kept.hash}) == 0) {
      return false;
    }
  }
  return true;
}

std::string_view KeySet::keyAt(const char* stored) {
  uint32_t size;
  // Records are packed unaligned: after a 3-byte key, the next length starts at offset 7.
  std::memcpy(&size, stored, sizeof size);
  return std::string_view(stored + sizeof size, size);
}

const char* KeySet::store(std::string_view key) {
  const uint32_t size = static_cast<uint32_t>(key.size());
  const size_t need = sizeof size + key.size();
  if (need > left_) {
    // The old block's tail is abandoned; a 200000-byte key gets exactly 200004 bytes, leaving
    // left_ at 0.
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
