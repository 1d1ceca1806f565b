// A set of path keys, for the targets a search has planned. Keys are packed
// into large blocks and found through an open-addressing table of their
// hashes: a search keeps one per planned move, by the million, so a key
// costs little more than its bytes and a lookup one probe of the table in
// the usual case. Not thread-safe; one thread at a time.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_KEYSET_H_
#define TOLVASP_APP_TOLVASP_SEARCH_KEYSET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvasp {

class KeySet {
 public:
  KeySet() = default;
  KeySet(KeySet&&) noexcept = default;
  KeySet& operator=(KeySet&&) noexcept = default;
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  // Makes room for n keys without growing the table. Never shrinks it.
  void reserve(size_t n);
  // Adds a copy of key unless an equal key is there. second: whether it was
  // added; first: the key as kept in the set.
  std::pair<std::string_view, bool> insert(std::string_view key);
  // insert, given hash == hashOf(key).
  std::pair<std::string_view, bool> insert(std::string_view key, uint64_t hash);
  // The hash under which key is kept.
  static uint64_t hashOf(std::string_view key);
  // Starts loading the slot where a key of this hash goes, so that its
  // insert a little later does not wait for memory; a table of a million
  // keys is far larger than the caches. Changes nothing.
  void prefetch(uint64_t hash) const;
  // 1 when an equal key is in the set, else 0.
  size_t count(std::string_view key) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Drops every key; the table keeps its size.
  void clear();
  // The slots of the table (a key takes one; at most half are taken).
  size_t bucket_count() const { return slots_.size(); }

  // The same keys, in whatever order they came.
  bool operator==(const KeySet& other) const;

 private:
  struct Slot {
    uint64_t hash = 0;
    const char* key = nullptr;  // its length, then its bytes; null: free
  };

  // The slot holding key, or the free one where it would go.
  size_t find(std::string_view key, uint64_t hash) const;
  void rehash(size_t slots);
  const char* store(std::string_view key);

  std::vector<Slot> slots_;
  size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the newest block
  size_t left_ = 0;       // its bytes
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_KEYSET_H_
