#include "app/rename/planning/keycache.h"

#include "app/rename/identity/pathkey.h"
#include "base/pathtext.h"

namespace tolvasp {

template <typename Compute>
Status PathKeyCache::lookUp(std::string_view path, Prefixes* prefixes,
                            std::string* out, Compute compute) {
  const std::string_view dir = directoryPrefix(path);
  const std::string_view name = path.substr(dir.size());
  // Both results put a plain last element after a text that depends on the
  // directory alone; an empty or dot element is cleaned away with it.
  if (name.empty() || name == "." || name == "..") {
    return compute(path, out);
  }
  const std::string* prefix = nullptr;
  if (prefixes->last_dir != nullptr && *prefixes->last_dir == dir) {
    prefix = prefixes->last_prefix;
  } else if (auto it = prefixes->by_dir.find(dir);
             it != prefixes->by_dir.end()) {
    prefixes->last_dir = &it->first;
    prefixes->last_prefix = prefix = &it->second;
  }
  if (prefix != nullptr) {
    // A string reused for many keys keeps its buffer.
    out->clear();
    out->reserve(prefix->size() + name.size());
    out->append(*prefix);
    out->append(name);
    return Status();
  }
  if (Status s = compute(path, out); !s.ok()) {
    return s;
  }
  const std::string_view whole = *out;
  if (whole.size() > name.size() && whole.ends_with(name) &&
      whole[whole.size() - name.size() - 1] == '/') {
    auto it = prefixes->by_dir
                  .try_emplace(dir, whole.substr(0, whole.size() - name.size()))
                  .first;
    prefixes->last_dir = &it->first;
    prefixes->last_prefix = &it->second;
  }
  return Status();
}

Status PathKeyCache::key(std::string_view path, std::string* out) {
  return lookUp(path, &keys_, out, [](std::string_view p, std::string* o) {
    return pathKey(p, o);
  });
}

Status PathKeyCache::absolute(std::string_view path, std::string* out) {
  return lookUp(path, &absolutes_, out, [](std::string_view p, std::string* o) {
    return absolutePath(p, o);
  });
}

}  // namespace tolvasp
