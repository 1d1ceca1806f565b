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
  keys_.prefetch(Hashed{std::string_view(), hash});
}

std::pair<std::string_view, bool> KeySet::insert(std::string_view key) {
  return insert(key, hashOf(key));
}

std::pair<std::string_view, bool> KeySet::insert(std::string_view key,
                                                 uint64_t hash) {
  bool added = false;
  auto it = keys_.lazy_emplace(Hashed{key, hash}, [&](const auto& construct) {
    construct(store(key));
    added = true;
  });
  return {*it, added};
}

size_t KeySet::count(std::string_view key) const {
  return keys_.count(key);
}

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
  for (std::string_view key : keys_) {
    if (other.count(key) == 0) {
      return false;
    }
  }
  return true;
}

std::string_view KeySet::store(std::string_view key) {
  if (key.empty()) {  // an empty view may hold no pointer at all
    return std::string_view();
  }
  if (key.size() > left_) {
    const size_t bytes = std::max(kBlockBytes, key.size());
    blocks_.push_back(std::make_unique<char[]>(bytes));
    free_ = blocks_.back().get();
    left_ = bytes;
  }
  char* stored = free_;
  std::memcpy(stored, key.data(), key.size());
  free_ += key.size();
  left_ -= key.size();
  return std::string_view(stored, key.size());
}

}  // namespace tolvasp
