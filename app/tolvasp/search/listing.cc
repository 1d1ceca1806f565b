/*
 * Answers from names already read whether a target path is free, which spares a status query for
 * each target. listingAnswersLookups decides whether a directory's listing may be used that way,
 * and the answer is handed to the DirectoryListing made from its names. The listing keeps the
 * names sorted beside a parallel array of eight-byte words, built by index() for names it owns or
 * copied by borrowing() from names sorted elsewhere. saysFree then searches both arrays, and
 * nameMaxIf reuses the name limit found with the listing.
 */
#include "app/tolvasp/search/listing.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace tolvasp {
namespace {

// File systems whose names are plain bytes unless a directory folds case.
// FUSE, network and FAT-like file systems may fold or normalize names, so
// they are not here.
bool namesAreBytes(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

SortName::SortName(std::string_view n, size_t common) : word(0), name(n) {
  unsigned char bytes[8] = {};
  // A name that is no longer than the shared prefix gets word 0; without the test the subtraction
  // could wrap.
  if (common < n.size()) {
    std::memcpy(bytes, n.data() + common,
                std::min<size_t>(8, n.size() - common));
  }
  // The bytes read as one big-endian number, in one load.
  std::memcpy(&word, bytes, sizeof word);
  // The first byte must weigh most for numbers to sort like bytes. After "img_", the name "img_12"
  // gives 0x3132000000000000, which is below the word of "img_2".
  if constexpr (std::endian::native == std::endian::little) {
    word = __builtin_bswap64(word);
  }
}

size_t sharedPrefix(std::string_view first, std::string_view name,
                    size_t common) {
  // Capped by common, so the result can only shrink from name to name: "img_01" and "img_2" give
  // 4, and a later "image" gives 2 at most.
  const size_t n = std::min({common, first.size(), name.size()});
  return static_cast<size_t>(
      std::mismatch(first.begin(), first.begin() + n, name.begin()).first -
      first.begin());
}

bool listingAnswersLookups(int fd, long* name_max) {
  struct statfs fs;
  const bool known = ::fstatfs(fd, &fs) == 0;
  if (name_max != nullptr) {
    *name_max = known ? static_cast<long>(fs.f_namelen) : -1;
  }
  // *name_max is set by now, so the caller has it even when the answer is false.
  if (!known || !namesAreBytes(fs)) {
    return false;
  }
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags & FS_CASEFOLD_FL) != 0) {
    return false;
  }
  // A listing can be read without the search permission a lookup needs.
  return ::faccessat(fd, ".", X_OK, AT_EACCESS) == 0;
}

// Targets in "." carry no "./", hence the empty prefix. A dir of "/" already ends in its slash and
// gets no second one.
DirectoryListing::DirectoryListing(std::string dir, bool answers)
    : prefix_(dir == "." ? std::string() : std::move(dir)), answers_(answers) {
  if (!prefix_.empty() && prefix_.back() != '/') {
    prefix_ += '/';
  }
}

DirectoryListing::DirectoryListing(std::string dir,
                                   std::vector<std::string> names, bool answers)
    : DirectoryListing(std::move(dir), answers) {
  owned_ = std::move(names);
  // The views point into owned_, which must not change from here on. Moving the listing passes on
  // the vector's buffer, so they stay valid.
  names_.assign(owned_.begin(), owned_.end());
  index();
}

DirectoryListing DirectoryListing::borrowing(std::string dir,
                                             const std::vector<SortName>& names,
                                             size_t common, bool answers,
                                             const ListedDirectory& where) {
  DirectoryListing listing(std::move(dir), answers);
  listing.where_ = where;
  listing.common_ = names.empty() ? 0 : common;
  listing.names_.reserve(names.size());
  listing.words_.reserve(names.size());
  for (const SortName& name : names) {
    listing.names_.push_back(name.name);
    // Taken over as they are, so common must be the length they were made with, or saysFree would
    // compare words from different offsets.
    listing.words_.push_back(name.word);
  }
  return listing;
}

void DirectoryListing::index() {
  size_t common = SIZE_MAX;
  for (std::string_view name : names_) {
    common = sharedPrefix(names_.front(), name, common);
  }
  common_ = names_.empty() ? 0 : common;
  std::vector<SortName> sorted;
  sorted.reserve(names_.size());
  for (std::string_view name : names_) {
    sorted.emplace_back(name, common_);
  }
  // Names that come in order cost one pass and no sort.
  if (!std::is_sorted(sorted.begin(), sorted.end())) {
    std::sort(sorted.begin(), sorted.end());
  }
  words_.resize(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    names_[i] = sorted[i].name;
    words_[i] = sorted[i].word;
  }
}

bool DirectoryListing::saysFree(std::string_view target, size_t* from) const {
  if (!answers_ || target.size() >= PATH_MAX ||
      target.substr(0, prefix_.size()) != prefix_) {
    return false;
  }
  const std::string_view name = target.substr(prefix_.size());
  // A status query would not look these up as an entry of this directory: some name the directory
  // itself, its parent or something deeper, and a NUL would cut the path short.
  if (name.empty() || name.size() > NAME_MAX || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  // The words leave out the shared prefix, so they can be compared only with a name that has it
  // too.
  if (names_.empty() ||
      name.substr(0, common_) != names_.front().substr(0, common_)) {
    return true;  // it lacks what every name begins with
  }
  const SortName wanted(name, common_);
  const auto before = [&](size_t i) {
    return words_[i] != wanted.word ? words_[i] < wanted.word
                                    : names_[i] < name;
  };
  // The names before lo sort before name, those from hi on do not. Steps
  // that double from where the last search ended narrow them down first.
  const size_t n = names_.size();
  size_t lo = 0;
  size_t hi = n;
  const size_t start = from != nullptr ? std::min(*from, n) : n / 2;
  if (start < n && before(start)) {
    // From start 10 the probes are 11, 13, 17, 25 and so on. If 17 is the first not before name,
    // the range left is 14 up to 17.
    lo = start + 1;
    for (size_t step = 1; lo + step <= n; step *= 2) {
      const size_t probe = lo + step - 1;
      if (!before(probe)) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
  } else {
    // Also taken when start == n, where there is no name to look at. From 10 the probes go down 9,
    // 7, 3.
    hi = start;
    for (size_t step = 1; step <= hi; step *= 2) {
      const size_t probe = hi - step;
      if (before(probe)) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
  }
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (before(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The early returns above leave *from alone, so the caller's position outlives targets that
  // needed no search.
  if (from != nullptr) {
    *from = lo;
  }
  // lo is the first name not before the wanted one, so an equal name can stand only there.
  return lo == n || names_[lo] != name;
}

long DirectoryListing::nameMaxIf(const DirectoryId& dir) const {
  // Without a known directory where_.name_max is still -1, so even a chance match says nothing.
  const bool same = dir.state == DirectoryId::State::kFound &&
                    dir.dev == where_.dev && dir.ino == where_.ino;
  return same ? where_.name_max : -1;
}

}  // namespace tolvasp
