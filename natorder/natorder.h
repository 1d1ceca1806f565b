// Natural-order comparison: runs of ASCII digits compare by value, all other
// text byte-wise, so file9 sorts before file10. Pure; thread-safe (the
// list-wide case-folding switch aside, which is set before use).
#ifndef TOLVASP_NATORDER_NATORDER_H_
#define TOLVASP_NATORDER_NATORDER_H_

#include <string>
#include <string_view>
#include <vector>

namespace tolvasp::natorder {

// True when a is to be placed before b; also true when the two compare equal
// chunk by chunk (a01 and a1), so it is not a strict ordering: never give it
// to std::sort as it is.
bool Compare(std::string_view a, std::string_view b, bool ignoreCase);

// A strict weak ordering derived from Compare: a before b exactly when
// Compare(a, b) and not Compare(b, a). Safe for std::sort.
bool Less(std::string_view a, std::string_view b, bool ignoreCase);

// Sorts names ascending in natural order (see stringSlice).
void Sort(std::vector<std::string>* names);

}  // namespace tolvasp::natorder

#endif  // TOLVASP_NATORDER_NATORDER_H_
