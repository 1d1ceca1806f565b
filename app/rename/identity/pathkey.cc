#include "app/rename/identity/pathkey.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tolvasp {
namespace {

thread_local ScopedDirectoryCache* t_directory_cache = nullptr;

// Links followed in one full resolution before it gives up; the same bound
// on every platform, so that a run does not depend on the kernel's limit.
constexpr int kMaxLinksFollowed = 255;

// A path with a NUL byte cannot be handed to the kernel whole; it would
// silently name a shorter path, so it is refused instead.
bool hasNul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

int statPath(const std::string& path, struct stat* st) {
  if (hasNul(path)) {
    return EINVAL;
  }
  return ::stat(path.c_str(), st) == 0 ? 0 : errno;
}

// The target text of the link at path; 0 or the errno of the failure.
int readLink(const std::string& path, std::string* out) {
  if (hasNul(path)) {
    return EINVAL;
  }
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      return errno;
    }
    if (static_cast<size_t>(n) < buf.size()) {
      out->assign(buf.data(), static_cast<size_t>(n));
      return 0;
    }
    // The text may have been cut off at the buffer's end.
    buf.resize(buf.size() * 2);
  }
}

// Splits after the last "/": dir keeps the "/", name is the rest.
void splitLast(std::string_view path, std::string_view* dir,
               std::string_view* name) {
  *dir = directoryPrefix(path);
  *name = path.substr(dir->size());
}

bool isDotName(std::string_view name) {
  return name.empty() || name == "." || name == "..";
}

// Drops the last element of a resolved prefix: "" and "/" have none, "a"
// becomes "", "/a" becomes "/".
void dropLastElement(std::string* dest) {
  const size_t slash = lastSlash(*dest);
  dest->resize(slash == std::string::npos ? 0 : slash == 0 ? 1 : slash);
}

void appendElement(std::string* dest, std::string_view elem) {
  if (!dest->empty() && dest->back() != '/') {
    *dest += '/';
  }
  *dest += elem;
}

// The last element of dest is "..": kept from a relative path that climbs
// above its start, so a further ".." must be kept too.
bool endsWithDotDot(const std::string& dest) {
  return lastElement(dest) == "..";
}

// The end of the next element of todo, *pos moved past the "/"s before it;
// npos when no element is left.
size_t nextElementEnd(const std::string& todo, size_t* pos) {
  while (*pos < todo.size() && todo[*pos] == '/') {
    ++*pos;
  }
  if (*pos == todo.size()) {
    return std::string::npos;
  }
  const size_t end = todo.find('/', *pos);
  return end == std::string::npos ? todo.size() : end;
}

// Applies a "." or ".." element to the resolved prefix dest; false for any
// other element.
bool applyDotElement(std::string_view elem, std::string* dest) {
  if (elem == ".") {
    return true;
  }
  if (elem != "..") {
    return false;
  }
  // The prefix is already physical, so climbing it is exact; only a
  // relative path that climbs above its start keeps the "..".
  if (dest->empty() || endsWithDotDot(*dest)) {
    appendElement(dest, elem);
  } else {
    dropLastElement(dest);
  }
  return true;
}

// The link at *dest, whose element ends at end of *todo, is replaced by its
// target: *todo becomes the target text and the rest, *dest the prefix the
// target continues from.
Status replaceLink(size_t end, std::string* todo, std::string* dest) {
  std::string target;
  if (int err = readLink(*dest, &target); err != 0) {
    return Status::fromErrno("readlink " + *dest, err);
  }
  *todo = target + todo->substr(end);
  if (!target.empty() && target[0] == '/') {
    *dest = "/";
  } else {
    // A relative target continues from the directory holding the link.
    dropLastElement(dest);
  }
  return Status();
}

}  // namespace

namespace {

std::string& startingKey() {
  static std::string key;
  return key;
}

}  // namespace

void setStartingDirectoryKey(std::string key) {
  startingKey() = std::move(key);
}

const std::string& startingDirectoryKey() {
  return startingKey();
}

Status workingDirectory(std::string* out) {
  ScopedDirectoryCache* cache = t_directory_cache;
  if (cache != nullptr && cache->wd_.has_value()) {
    *out = *cache->wd_;
    return Status();
  }
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      *out = cleanPath(buf.data());
      if (cache != nullptr) {
        cache->wd_ = *out;
      }
      return Status();
    }
    if (errno != ERANGE) {
      return Status::fromErrno("getcwd", errno);
    }
    buf.resize(buf.size() * 2);
  }
}

Status absolutePath(std::string_view path, std::string* out) {
  if (!path.empty() && path[0] == '/') {
    *out = cleanPath(path);
    return Status();
  }
  std::string wd;
  Status s = workingDirectory(&wd);
  if (!s.ok()) {
    return s;
  }
  *out = joinPath(wd, path);
  return Status();
}

Status evalSymlinks(std::string_view path, std::string* out,
                    struct stat* last_st, bool* have_last_st) {
  // todo holds what is still to be walked; a link's target text replaces
  // the link's element in it.
  ScopedDirectoryCache* cache = t_directory_cache;
  bool last_is_dest = false;  // last_st describes dest as it stands
  std::string todo(path);
  std::string dest = !todo.empty() && todo[0] == '/' ? "/" : "";
  int links = 0;
  size_t pos = 0;
  for (size_t end; (end = nextElementEnd(todo, &pos)) != std::string::npos;) {
    std::string_view elem = std::string_view(todo).substr(pos, end - pos);
    last_is_dest = false;
    if (applyDotElement(elem, &dest)) {
      pos = end;
      continue;
    }
    appendElement(&dest, elem);
    const bool absolute = dest[0] == '/';
    if (cache != nullptr && absolute && cache->plain_dirs_.contains(dest)) {
      pos = end;
      continue;
    }
    struct stat st;
    if (int err = lstatPath(dest, &st); err != 0) {
      return Status::fromErrno("lstat " + dest, err);
    }
    if (!S_ISLNK(st.st_mode)) {
      if (last_st != nullptr) {
        *last_st = st;
        last_is_dest = true;
      }
      if (!S_ISDIR(st.st_mode) && end < todo.size()) {
        return Status::fromErrno("resolve " + std::string(path), ENOTDIR);
      }
      if (cache != nullptr && absolute && S_ISDIR(st.st_mode)) {
        cache->plain_dirs_.insert(dest);
      }
      pos = end;
      continue;
    }
    if (++links > kMaxLinksFollowed) {
      return Status::error(ErrorKind::kIOError,
                           "resolve " + std::string(path) + ": too many links",
                           ELOOP);
    }
    if (Status s = replaceLink(end, &todo, &dest); !s.ok()) {
      return s;
    }
    pos = 0;
  }
  // An absolute dest is clean already, so the status is the result's.
  if (have_last_st != nullptr) {
    *have_last_st = last_is_dest && !dest.empty() && dest[0] == '/';
  }
  *out = cleanPath(dest);
  return Status();
}

Status evalSymlinks(std::string_view path, std::string* out) {
  return evalSymlinks(path, out, nullptr, nullptr);
}

Status normalizePath(std::string_view path, std::string* out) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (path.substr(pos, end - pos) == "..") {
      // Lexical cleaning of ".." would be wrong across a link.
      return pathKey(path, out);
    }
    pos = end + 1;
  }
  *out = cleanPath(path);
  return Status();
}

namespace {

// The key of name in the resolved directory: name is one plain element, so
// below a clean directory the join is already clean. Sized exactly in a
// fresh *out (keys are kept by the million in a large run); a reused one
// keeps its capacity.
void keyIn(const std::string& resolved, bool clean, std::string_view name,
           std::string* out) {
  if (!clean) {
    *out = joinPath(resolved, name);
    return;
  }
  joinPlainNameInto(resolved, name, out);
}

}  // namespace

Status pathKey(std::string_view path, std::string* out, DirectoryId* dir_id) {
  ScopedDirectoryCache* cache = t_directory_cache;
  std::string_view written_dir;
  std::string_view written_name;
  splitLast(path, &written_dir, &written_name);
  // The working directory stays the cache's for its lifetime, so the same
  // directory part as written resolves the same way.
  const bool memo = cache != nullptr && !isDotName(written_name);
  if (memo && cache->last_valid_ && written_dir == cache->last_dir_) {
    if (dir_id != nullptr) {
      *dir_id = cache->last_.id;
    }
    keyIn(cache->last_.path, cache->last_clean_, written_name, out);
    return Status();
  }
  std::string abs;
  if (!path.empty() && path[0] == '/') {
    abs = path;
  } else {
    Status s = workingDirectory(&abs);
    if (!s.ok()) {
      return s;
    }
    abs += '/';
    abs += path;
  }
  std::string_view dir;
  std::string_view name;
  splitLast(abs, &dir, &name);
  if (isDotName(name)) {
    if (dir_id != nullptr) {
      *dir_id = DirectoryId();
    }
    return resolveDirectory(abs, out);
  }
  std::string resolved;
  DirectoryId found;
  Status s = resolveDirectory(dir, &resolved, &found);
  if (!s.ok()) {
    return s;
  }
  if (dir_id != nullptr) {
    *dir_id = found;
  }
  const bool clean = isCleanPath(resolved);
  keyIn(resolved, clean, name, out);
  if (memo) {
    cache->last_clean_ = clean;
    cache->last_dir_ = written_dir;
    cache->last_ = {std::move(resolved), found};
    cache->last_valid_ = true;
  }
  return Status();
}

Status resolveDirectory(std::string_view path, std::string* out,
                        DirectoryId* id) {
  std::string current;
  if (!path.empty() && path[0] == '/') {
    current = path;
  } else {
    Status s = workingDirectory(&current);
    if (!s.ok()) {
      return s;
    }
    current += '/';
    current += path;
  }
  ScopedDirectoryCache* cache = t_directory_cache;
  if (cache != nullptr) {
    auto it = cache->dirs_.find(current);
    if (it != cache->dirs_.end()) {
      *out = it->second.path;
      if (id != nullptr) {
        *id = it->second.id;
      }
      return Status();
    }
  }
  // The key under which a success is remembered; current changes below.
  std::string asked = cache != nullptr ? current : std::string();
  // Missing trailing elements, deepest first. Walking up in a loop keeps
  // the stack flat for long paths whose directories do not exist yet.
  std::vector<std::string> missing;
  std::string resolved;
  // The path named when the existing part is not a directory: the argument
  // as passed, or the ancestor reached by walking up.
  std::string shown(path);
  DirectoryId found;
  for (;;) {
    struct stat st;
    bool have_st = false;
    Status s = evalSymlinks(current, &resolved, &st, &have_st);
    if (s.ok()) {
      // The lstat that found no link there answers as stat would.
      if (int err = have_st ? 0 : statPath(resolved, &st); err != 0) {
        return Status::fromErrno("stat " + resolved, err);
      }
      if (!S_ISDIR(st.st_mode)) {
        return Status::error(ErrorKind::kNotDirectory,
                             "not a directory: " + shown, ENOTDIR);
      }
      found = DirectoryId::found(st);
      break;
    }
    std::string_view dir;
    std::string_view name;
    splitLast(trimTrailingSlashes(current), &dir, &name);
    if (!s.isNotFound() || isDotName(name) || dir.empty() ||
        lstatPath(current, &st) == 0) {
      return s;
    }
    missing.emplace_back(name);
    current = std::string(dir);
    shown = current;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    resolved = joinPath(resolved, *it);
  }
  if (!missing.empty()) {
    found.state = DirectoryId::State::kMissing;
  }
  if (id != nullptr) {
    *id = found;
  }
  if (cache != nullptr) {
    cache->dirs_.emplace(std::move(asked),
                         ScopedDirectoryCache::Resolved{resolved, found});
  }
  *out = std::move(resolved);
  return Status();
}

bool visitDirectoryEntries(
    std::string_view path,
    const std::function<bool(const std::string&)>& visit) {
  std::unordered_set<std::string> followed;
  // Walks still to finish: a link's target is walked completely before the
  // ancestors of the path that led to it, so their walks wait here. A stack
  // instead of recursion keeps long link chains from deepening the call
  // stack.
  std::vector<std::string> pending;
  pending.emplace_back(path);
  while (!pending.empty()) {
    std::string p = std::move(pending.back());
    pending.pop_back();
    for (;;) {
      std::string_view t = trimTrailingSlashes(p);
      if (t.empty()) {
        t = p;
      }
      std::string key;
      if (!pathKey(t, &key).ok() && !absolutePath(t, &key).ok()) {
        key.clear();
      }
      if (visit(key)) {
        return true;
      }
      // The next ancestor of the path as written, if any.
      const std::string_view parent = directoryPrefix(t);
      std::string next;
      const bool has_parent = !parent.empty() && parent.size() < t.size();
      if (has_parent) {
        next = std::string(parent);
      }
      std::string link;
      // An empty link target leads nowhere (the kernel resolves it to no
      // entry), so such a link is treated as no link at all.
      if (!key.empty() && !followed.contains(key) &&
          readLink(key, &link) == 0 && !link.empty()) {
        followed.insert(key);
        if (link[0] != '/') {
          // Keys are absolute: their prefix ends in a "/".
          link = std::string(directoryPrefix(key)) + link;
        }
        if (has_parent) {
          pending.push_back(std::move(next));
        }
        p = std::move(link);
        continue;
      }
      if (!has_parent) {
        break;
      }
      p = std::move(next);
    }
  }
  return false;
}

ScopedDirectoryCache::ScopedDirectoryCache() : outer_(t_directory_cache) {
  t_directory_cache = this;
}

ScopedDirectoryCache::~ScopedDirectoryCache() {
  t_directory_cache = outer_;
}

ScopedDirectoryCache* ScopedDirectoryCache::current() {
  return t_directory_cache;
}

int lstatPath(const std::string& path, struct stat* st) {
  if (hasNul(path)) {
    return EINVAL;
  }
  return ::lstat(path.c_str(), st) == 0 ? 0 : errno;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace tolvasp
