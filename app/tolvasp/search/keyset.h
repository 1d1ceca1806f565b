// A set of path keys, for the targets a search has planned. Keys are packed
// into large blocks and found through open-addressing tables of their
// hashes, one table for the keys of each directory part: a search keeps one
// key per planned move, by the million, and plans a directory's moves in a
// row, so a key costs little more than its bytes and a lookup one probe of a
// table that is still in the cache. Not thread-safe; one thread at a time.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_KEYSET_H_
#define TOLVASP_APP_TOLVASP_SEARCH_KEYSET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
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

  // Makes room for n keys of one directory part (the bytes before the last
  // "/") without growing, unless the set has that many slots already. Never
  // shrinks it.
  void reserve(size_t n);
  // Adds a copy of key unless an equal key is there. second: whether it was
  // added; first: the key as kept in the set.
  std::pair<std::string_view, bool> insert(std::string_view key);
  // insert, given hash == hashOf(key).
  std::pair<std::string_view, bool> insert(std::string_view key, uint64_t hash);
  // The hash under which key is kept.
  static uint64_t hashOf(std::string_view key);
  // Starts loading the slot where a key of this hash goes when it shares its
  // directory part with the key inserted last, so that its insert a little
  // later does not wait for memory; one directory's table can be far larger
  // than the caches. Changes nothing.
  void prefetch(uint64_t hash) const;
  // 1 when an equal key is in the set, else 0.
  size_t count(std::string_view key) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Drops every key; the largest table is kept for the next keys.
  void clear();
  // The slots of the tables (a key takes one; at most half are taken).
  size_t bucket_count() const { return slots_total_; }

  // The same keys, in whatever order they came.
  bool operator==(const KeySet& other) const;

 private:
  struct Slot {
    uint64_t hash = 0;
    const char* key = nullptr;  // its length, then its bytes; null: free
  };
  // The keys of one directory part.
  struct Group {
    std::string_view dir;  // kept in the blocks
    std::vector<Slot> slots;
    size_t size = 0;
  };

  // The group of dir, made when missing.
  Group& groupOf(std::string_view dir);
  // The group of dir, or nullptr.
  const Group* findGroup(std::string_view dir) const;
  // The slot holding key, or the free one where it would go.
  static size_t find(const std::vector<Slot>& slots, std::string_view key,
                     uint64_t hash);
  void rehash(Group* group, size_t slots);
  const char* store(std::string_view key);

  std::vector<Group> groups_;
  // Each directory part's group in groups_.
  std::unordered_map<std::string_view, size_t> group_at_;
  size_t last_ = 0;          // the group inserted into last, when there is one
  std::vector<Slot> spare_;  // the table the next new group takes
  size_t size_ = 0;
  size_t slots_total_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the newest block
  size_t left_ = 0;       // its bytes
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_KEYSET_H_
