#include "base/pathtext.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace tolvasp {

size_t lastSlash(std::string_view path) {
  const void* at =
      path.empty() ? nullptr : ::memrchr(path.data(), '/', path.size());
  return at == nullptr
             ? std::string_view::npos
             : static_cast<size_t>(static_cast<const char*>(at) - path.data());
}

std::string_view lastElement(std::string_view path) {
  const size_t slash = lastSlash(path);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view directoryPrefix(std::string_view path) {
  const size_t slash = lastSlash(path);
  return slash == std::string_view::npos ? std::string_view()
                                         : path.substr(0, slash + 1);
}

std::string_view writtenDirectory(std::string_view path) {
  const std::string_view dir = directoryPrefix(path);
  return dir.empty() ? std::string_view(".") : dir;
}

std::string_view trimTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  return path;
}

bool upOneDirectory(std::string_view* path) {
  const size_t slash = lastSlash(*path);
  if (path->size() <= 1 || slash == std::string_view::npos) {
    return false;
  }
  *path = path->substr(0, slash == 0 ? 1 : slash);
  return true;
}

namespace {

// The high bit of each byte of x that is zero, and of no other.
uint64_t zeroBytes(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// A path that neither begins with "." nor ends with "/" and holds no "//"
// and no "/." has no empty, "." or ".." element: most paths, found clean
// eight bytes at a time instead of element by element. False says nothing.
bool plainlyClean(std::string_view path) {
  const size_t n = path.size();
  if (n == 0 || path[0] == '.' || path[n - 1] == '/') {
    return false;
  }
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const char* p = path.data();
  size_t i = 0;
  for (; i + 9 <= n; i += 8) {
    uint64_t here;
    uint64_t next;  // the bytes one further on
    std::memcpy(&here, p + i, sizeof here);
    std::memcpy(&next, p + i + 1, sizeof next);
    const uint64_t slash = zeroBytes(here ^ (kOnes * '/'));
    const uint64_t then_slash_or_dot =
        zeroBytes(next ^ (kOnes * '/')) | zeroBytes(next ^ (kOnes * '.'));
    if ((slash & then_slash_or_dot) != 0) {
      return false;
    }
  }
  for (; i + 1 < n; ++i) {
    if (p[i] == '/' && (p[i + 1] == '/' || p[i + 1] == '.')) {
      return false;
    }
  }
  return true;
}

// Whether cleaning would give path back unchanged: no empty, "." or ".."
// element and no trailing "/" (the root alone excepted). Most paths a run
// handles are, so they skip the element list.
bool isClean(std::string_view path) {
  if (plainlyClean(path)) {
    return true;
  }
  if (path.empty()) {
    return false;
  }
  size_t start = path[0] == '/' ? 1 : 0;  // where the current element begins
  if (start == path.size()) {
    return true;  // the root
  }
  for (size_t i = start;; ++i) {
    if (i == path.size() || path[i] == '/') {
      const size_t len = i - start;
      if (len == 0 || (path[start] == '.' &&
                       (len == 1 || (len == 2 && path[start + 1] == '.')))) {
        return false;
      }
      if (i == path.size()) {
        return true;
      }
      start = i + 1;
    }
  }
}

}  // namespace

bool isCleanPath(std::string_view path) {
  return isClean(path);
}

std::string cleanPath(std::string_view path) {
  if (isClean(path)) {
    return std::string(path);
  }
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elems;
  // Number of leading ".." elements, which a relative path keeps.
  size_t kept_up = 0;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      if (elems.size() > kept_up) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
        ++kept_up;
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) {
    out += '/';
  }
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += elems[i];
  }
  if (out.empty()) {
    out.push_back('.');
  }
  return out;
}

void joinPlainNameInto(std::string_view dir, std::string_view name,
                       std::string* out) {
  out->clear();
  out->reserve(dir.size() + 1 + name.size());
  *out += dir;
  if (out->empty() || out->back() != '/') {
    *out += '/';
  }
  *out += name;
}

std::string joinPlainName(std::string_view dir, std::string_view name) {
  std::string path;
  joinPlainNameInto(dir, name, &path);
  return path;
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined += a;
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string directoryPart(std::string_view path) {
  return cleanPath(writtenDirectory(path));
}

bool sameDirectoryPart(std::string_view a, std::string_view b) {
  // The same text before the last "/" (or none in either) is the same
  // directory part, clean or not: the common case of a rename in place.
  const size_t last_a = lastSlash(a);
  if (last_a == lastSlash(b) && (last_a == std::string_view::npos ||
                                 a.substr(0, last_a) == b.substr(0, last_a))) {
    return true;
  }
  // Clean paths hold no "." element, "..", or repeated "/", so their
  // directory parts are the text before the last "/" ("/" for the root).
  auto cleanDir = [](std::string_view path, std::string_view* dir) {
    if (!isClean(path)) {
      return false;
    }
    const size_t slash = lastSlash(path);
    *dir = slash == std::string_view::npos ? std::string_view(".")
           : slash == 0                    ? path.substr(0, 1)
                                           : path.substr(0, slash);
    return true;
  };
  std::string_view da;
  std::string_view db;
  if (cleanDir(a, &da) && cleanDir(b, &db)) {
    return da == db;
  }
  return directoryPart(a) == directoryPart(b);
}

bool containsPath(std::string_view parent, std::string_view child) {
  // Clean arguments (the usual case: keys) are compared in place.
  std::string base_store;
  std::string targ_store;
  std::string_view base = parent;
  std::string_view targ = child;
  if (!isClean(parent)) {
    base_store = cleanPath(parent);
    base = base_store;
  }
  if (!isClean(child)) {
    targ_store = cleanPath(child);
    targ = targ_store;
  }
  if (base == targ) {
    return true;
  }
  const bool base_abs = base[0] == '/';
  const bool targ_abs = targ[0] == '/';
  if (base_abs != targ_abs) {
    return false;
  }
  // Compare whole elements; "." stands for no element at all.
  std::string_view b =
      base == "." ? std::string_view() : std::string_view(base);
  std::string_view t =
      targ == "." ? std::string_view() : std::string_view(targ);
  if (base_abs) {
    b.remove_prefix(1);
    t.remove_prefix(1);
  }
  std::string_view rest;
  if (b.empty()) {
    rest = t;
  } else if (t.size() > b.size() && t.substr(0, b.size()) == b &&
             t[b.size()] == '/') {
    rest = t.substr(b.size() + 1);
  } else {
    // An element of the parent is left over: the relative path climbs.
    return false;
  }
  // A clean relative child can still climb above an empty parent.
  return !(rest == ".." || rest.substr(0, 3) == "../");
}

std::string rawDirectory(const std::string& path) {
  return std::string(rawDirectoryView(path));
}

std::string_view rawDirectoryView(std::string_view path) {
  const size_t slash = lastSlash(path);
  if (slash == std::string_view::npos) {
    return ".";
  }
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

}  // namespace tolvasp
