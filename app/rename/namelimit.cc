/*
 * Tells whether an element of a new name is longer than its file system allows. tooLong measures
 * the longest element in bytes, and only when that exceeds the POSIX minimum does it look for the
 * deepest existing directory and ask limitOf. limitOf keeps the answer of pathconf for each
 * directory, with the last one at hand for runs of moves in the same place.
 */
#include "app/rename/namelimit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <utility>

namespace tolvasp {
namespace {

// No file system allows less, so shorter elements need no look-up.
constexpr size_t kNoLimitBelow = _POSIX_NAME_MAX;

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.empty() ? "." : path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace

long NameLimits::limitOf(const std::string& dir) {
  if (have_last_ && dir == last_dir_) {
    return last_limit_;
  }
  auto it = limits_.find(dir);
  if (it == limits_.end()) {
    const long limit =
        ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    it = limits_.emplace(dir, limit).first;
  }
  last_dir_ = dir;
  last_limit_ = it->second;
  have_last_ = true;
  return it->second;
}

bool NameLimits::tooLong(std::string_view dir, std::string_view new_name) {
  size_t longest = 0;
  for (size_t start = 0; start <= new_name.size();) {
    size_t end = new_name.find('/', start);
    if (end == std::string_view::npos) {
      end = new_name.size();
    }
    if (end - start > longest) {
      longest = end - start;
    }
    start = end + 1;
  }
  if (longest <= kNoLimitBelow) {
    return false;
  }
  // The directories new_name goes through may exist already, possibly on
  // another file system; the deepest one that does decides.
  std::string deepest(dir);
  const size_t last_slash = new_name.rfind('/');
  if (last_slash != std::string_view::npos) {
    for (size_t end = last_slash;;) {
      // dir is joined without a separator, so it has to be empty or end in a slash. With dir "d/"
      // and new_name "a/b/c" this tries d/a/b/, then d/a/, and otherwise leaves d/.
      std::string candidate(dir);
      candidate.append(new_name.substr(0, end + 1));
      if (isDirectory(candidate)) {
        deepest = std::move(candidate);
        break;
      }
      // Nothing precedes a leading slash, and end - 1 would wrap around.
      if (end == 0) {
        break;
      }
      end = new_name.rfind('/', end - 1);
      if (end == std::string_view::npos) {
        break;
      }
    }
  }
  const long limit = limitOf(deepest);
  // pathconf gives -1 both for no limit and for a failure; neither counts as too long.
  return limit >= 0 && longest > static_cast<size_t>(limit);
}

}  // namespace tolvasp
