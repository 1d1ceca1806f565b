// The names the walk has just read from one directory, and whether they may
// stand in for a status query about a name there. Made where the directory
// is read, then read by the operation check on the walk's thread and the
// checking threads; immutable once made.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_LISTING_H_
#define TOLVASP_APP_TOLVASP_SEARCH_LISTING_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/rename/identity/pathkey.h"

namespace tolvasp {

// Whether a complete listing of the open directory fd says exactly what
// lstat(2) would about a name in it: the file system is one that compares
// names as bytes (ext2/3/4, XFS, Btrfs, tmpfs), the directory does not fold
// case, and the caller may look names up in it. Anything unknown, or a
// failed query, is false. *name_max, when asked, gets the file system's
// longest name (what pathconf(_PC_NAME_MAX) answers on Linux), or -1 when
// its query failed.
bool listingAnswersLookups(int fd, long* name_max = nullptr);

// The directory a listing was read from, as its open descriptor showed it.
struct ListedDirectory {
  dev_t dev = 0;
  ino_t ino = 0;
  long name_max = -1;  // -1: unknown
};

// A name of a directory, for sorting and searching its names in byte order.
// The names of one directory mostly share a prefix; the eight bytes after it,
// read as one number, decide most comparisons without comparing bytes.
struct SortName {
  // The name's bytes from `common` on, big-endian, zero-padded.
  SortName(std::string_view n, size_t common);
  // Byte order of the names, for names that share their first `common`
  // bytes (those the words were made with).
  bool operator<(const SortName& o) const {
    return word != o.word ? word < o.word : name < o.name;
  }

  uint64_t word;
  std::string_view name;
};

// The length of the prefix that name shares with all of the names so far,
// given the length common that they share (SIZE_MAX before the first).
size_t sharedPrefix(std::string_view first, std::string_view name,
                    size_t common);

// A complete, unfiltered listing of the directory whose normalized path is
// dir (as the operation check spells the paths in it).
class DirectoryListing {
 public:
  // names: every entry but "." and "..", in any order. answers: what
  // listingAnswersLookups said of the directory.
  DirectoryListing(std::string dir, std::vector<std::string> names,
                   bool answers);
  // The same over names held elsewhere, which must stay alive and unchanged
  // as long as the listing: the walk's names, without a copy of each. names
  // are sorted, and their words made with common, the length of the prefix
  // they all share. where: the directory that was read, when known.
  static DirectoryListing borrowing(std::string dir,
                                    const std::vector<SortName>& names,
                                    size_t common, bool answers,
                                    const ListedDirectory& where = {});
  // Moves keep the names where they are; a copy would point into the
  // original's.
  DirectoryListing(DirectoryListing&&) = default;
  DirectoryListing& operator=(DirectoryListing&&) = default;
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  // True only when the listing proves that nothing is at target: it answers
  // lookups, target is a name right in dir that a status query could ask
  // for, and no entry has that name. False says nothing; ask then. *from,
  // when given, is where the caller's last search ended, and is set to
  // where this one ends: the targets of a listing's names mostly come in
  // its order, so a search that starts there takes a few steps among names
  // that are in the cache.
  bool saysFree(std::string_view target, size_t* from = nullptr) const;
  // The longest name the listed directory takes, when dir (a directory as a
  // path key resolved it just now) is that directory, the same device and
  // inode; else -1, which says nothing.
  long nameMaxIf(const DirectoryId& dir) const;

 private:
  DirectoryListing(std::string dir, bool answers);
  // Sorts names_ (unless sorted) and fills common_ and words_.
  void index();

  std::string prefix_;                   // dir and its slash, or "" for "."
  std::vector<std::string> owned_;       // the names, when the listing has them
  std::vector<std::string_view> names_;  // sorted in byte order
  size_t common_ = 0;                    // the bytes all of names_ begin with
  std::vector<uint64_t> words_;          // the SortName word of each of names_
  bool answers_;
  ListedDirectory where_;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_LISTING_H_
