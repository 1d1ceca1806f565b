// A set of path keys, for the targets a search has planned. Keys are packed
// into large blocks and found through one flat hash table of their places
// there and their hashes: a search keeps one key per planned move, by the
// million, so a key costs little more than its bytes and one slot. Not
// thread-safe; one thread at a time.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_KEYSET_H_
#define TOLVASP_APP_TOLVASP_SEARCH_KEYSET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "base/viewhash.h"

namespace tolvasp {

class KeySet {
 public:
  KeySet() = default;
  KeySet(KeySet&&) noexcept = default;
  KeySet& operator=(KeySet&&) noexcept = default;
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  // Makes room for n keys in all without growing. Never shrinks the set.
  void reserve(size_t n) { keys_.reserve(n); }
  // Adds a copy of key unless an equal key is there. second: whether it was
  // added; first: the key as kept in the set.
  std::pair<std::string_view, bool> insert(std::string_view key);
  // insert, given hash == hashOf(key).
  std::pair<std::string_view, bool> insert(std::string_view key, uint64_t hash);
  // The hash under which key is kept; the same on every thread of a run.
  static uint64_t hashOf(std::string_view key);
  // Starts loading the slots where a key of this hash goes, so that its
  // insert a little later does not wait for memory; the table can be far
  // larger than the caches. Changes nothing.
  void prefetch(uint64_t hash) const;
  // 1 when an equal key is in the set, else 0.
  size_t count(std::string_view key) const;
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  // Drops every key.
  void clear();

  // The same keys, in whatever order they came.
  bool operator==(const KeySet& other) const;

 private:
  // A key in the blocks, with its hash, so that the table grows without
  // reading the keys again.
  struct Kept {
    const char* stored;  // its length, then its bytes
    uint64_t hash;
  };
  // A key looked for whose hash is known already.
  struct Hashed {
    std::string_view key;
    uint64_t hash;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const Kept& kept) const { return kept.hash; }
    size_t operator()(const Hashed& key) const { return key.hash; }
    size_t operator()(std::string_view key) const { return hashOf(key); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(const Kept& a, const Kept& b) const {
      return a.hash == b.hash && keyAt(a.stored) == keyAt(b.stored);
    }
    bool operator()(const Kept& a, const Hashed& b) const {
      return a.hash == b.hash && keyAt(a.stored) == b.key;
    }
    bool operator()(const Kept& a, std::string_view b) const {
      return keyAt(a.stored) == b;
    }
    template <typename Key>
    bool operator()(const Key& a, const Kept& b) const {
      return (*this)(b, a);
    }
  };

  static std::string_view keyAt(const char* stored);
  // A copy of key in the blocks.
  const char* store(std::string_view key);

  absl::flat_hash_set<Kept, Hash, Equal> keys_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the newest block
  size_t left_ = 0;       // its bytes
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_KEYSET_H_
