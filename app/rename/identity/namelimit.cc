#include "app/rename/identity/namelimit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <utility>

#include "app/rename/identity/pathkey.h"

namespace tolvasp {
namespace {

// No file system allows less, so shorter elements need no look-up.
constexpr size_t kNoLimitBelow = _POSIX_NAME_MAX;

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.empty() ? "." : path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

// A limit of -1 is none.
bool exceeds(size_t longest, long limit) {
  return limit >= 0 && longest > static_cast<size_t>(limit);
}

}  // namespace

long NameLimits::limitOf(std::string_view dir) {
  if (have_last_ && dir == last_dir_) {
    return last_limit_;
  }
  std::string key(dir);
  auto it = limits_.find(key);
  if (it == limits_.end()) {
    const long limit =
        ::pathconf(key.empty() ? "." : key.c_str(), _PC_NAME_MAX);
    it = limits_.emplace(key, limit).first;
  }
  last_dir_ = std::move(key);
  last_limit_ = it->second;
  have_last_ = true;
  return it->second;
}

bool NameLimits::tooLong(std::string_view dir, std::string_view new_name,
                         long dir_limit) {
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
  const size_t last_slash = lastSlash(new_name);
  if (last_slash == std::string_view::npos) {
    // The name goes right into dir.
    return exceeds(longest, dir_limit != -1 ? dir_limit : limitOf(dir));
  }
  // The directories new_name goes through may exist already, possibly on
  // another file system; the deepest one that does decides. Many names go
  // into one new directory, so it is looked for once.
  std::string through(dir);
  through.append(new_name.substr(0, last_slash + 1));
  auto known = deepest_.find(through);
  if (known == deepest_.end()) {
    known = deepest_
                .emplace(std::move(through),
                         deepestExisting(dir, new_name, last_slash))
                .first;
  }
  return exceeds(longest, limitOf(known->second));
}

std::string NameLimits::deepestExisting(std::string_view dir,
                                        std::string_view new_name,
                                        size_t last_slash) {
  std::string deepest(dir);
  for (size_t end = last_slash;;) {
    std::string candidate(dir);
    candidate.append(new_name.substr(0, end + 1));
    if (isDirectory(candidate)) {
      deepest = std::move(candidate);
      break;
    }
    if (end == 0) {
      break;
    }
    end = new_name.rfind('/', end - 1);
    if (end == std::string_view::npos) {
      break;
    }
  }
  return deepest;
}

}  // namespace tolvasp
