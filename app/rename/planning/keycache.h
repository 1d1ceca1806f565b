// Path keys and absolute forms of many paths, worked out once per directory
// as the paths write it: the chain planning and the ordering ask for every
// source and target of a run, and most of them share a directory. Only for a
// stretch in which nothing moves. Single thread.
#ifndef TOLVASP_APP_RENAME_PLANNING_KEYCACHE_H_
#define TOLVASP_APP_RENAME_PLANNING_KEYCACHE_H_

#include <string>
#include <string_view>

#include <absl/container/node_hash_map.h>

#include "base/status.h"
#include "base/viewhash.h"

namespace tolvasp {

class PathKeyCache {
 public:
  // What pathKey(path, out) gives, with its failures; a failure is not
  // remembered.
  Status key(std::string_view path, std::string* out);
  // What absolutePath(path, out) gives, with its failures.
  Status absolute(std::string_view path, std::string* out);

 private:
  // The text before each path's last element, as written, mapped to the
  // text its results put before that element. Its nodes stay in place, as
  // the entry asked for last is kept by pointer.
  struct Prefixes {
    absl::node_hash_map<std::string, std::string, ViewHash, ViewEq> by_dir;
    const std::string* last_dir = nullptr;  // the entry asked for last
    const std::string* last_prefix = nullptr;
  };

  template <typename Compute>
  Status lookUp(std::string_view path, Prefixes* prefixes, std::string* out,
                Compute compute);

  Prefixes keys_;
  Prefixes absolutes_;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_PLANNING_KEYCACHE_H_
