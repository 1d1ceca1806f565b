// Hashing for tables of byte strings that are looked up by views, so that a
// lookup builds no string: ViewHash and ViewEq take std::string and
// std::string_view alike (Debian's abseil has a string_view of its own, so
// its default string hash takes no std::string_view).
#ifndef TOLVASP_BASE_VIEWHASH_H_
#define TOLVASP_BASE_VIEWHASH_H_

#include <cstddef>
#include <string_view>

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

namespace tolvasp {

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view bytes) const {
    return absl::Hash<absl::string_view>()(
        absl::string_view(bytes.data(), bytes.size()));
  }
};

struct ViewEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return a == b;
  }
};

}  // namespace tolvasp

#endif  // TOLVASP_BASE_VIEWHASH_H_
