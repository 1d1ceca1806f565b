#include "app/tolvasp/search/listing.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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

bool listingAnswersLookups(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0 || !namesAreBytes(fs)) {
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
  names_.assign(owned_.begin(), owned_.end());
  if (!std::is_sorted(names_.begin(), names_.end())) {
    std::sort(names_.begin(), names_.end());
  }
}

DirectoryListing DirectoryListing::borrowing(
    std::string dir, std::vector<std::string_view> names, bool answers) {
  DirectoryListing listing(std::move(dir), answers);
  listing.names_ = std::move(names);
  if (!std::is_sorted(listing.names_.begin(), listing.names_.end())) {
    std::sort(listing.names_.begin(), listing.names_.end());
  }
  return listing;
}

bool DirectoryListing::saysFree(std::string_view target) const {
  if (!answers_ || target.size() >= PATH_MAX ||
      target.substr(0, prefix_.size()) != prefix_) {
    return false;
  }
  const std::string_view name = target.substr(prefix_.size());
  if (name.empty() || name.size() > NAME_MAX || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  return !std::binary_search(names_.begin(), names_.end(), name);
}

}  // namespace tolvasp
