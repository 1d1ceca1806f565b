// Natural-order comparison: runs of ASCII digits compare by value, all other
// text byte-wise, so file9 sorts before file10. Used by the path search to
// sort directory entries. Pure and thread-safe; the list-wide case-folding
// switch is set before sorting starts.
#ifndef TOLVASP_NATORDER_NATORDER_H_
#define TOLVASP_NATORDER_NATORDER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvasp::natorder {

// True when a is to be placed before b; also true when the two compare equal
// chunk by chunk (a01 and a1), so it is not a strict ordering: never give it
// to std::sort as it is. An empty a is always first. With ignoreCase both
// texts are lower-cased (Unicode) first.
bool Compare(std::string_view a, std::string_view b, bool ignoreCase);

// The strict comparator derived from Compare: a before b exactly when
// Compare(a, b) and not Compare(b, a). It is a strict weak ordering as long
// as no digit run exceeds 64 bits; such runs compare as text against
// numbers and can make the order cyclic, so sort with Sort, which stays
// within bounds whatever the comparator says.
bool Less(std::string_view a, std::string_view b, bool ignoreCase);

// The list case-folding switch (off by default) that list ordering hands to
// Compare. Set it before sorting starts.
void setListIgnoreCase(bool on);
bool listIgnoreCase();

// A list of texts sortable by a general sort through Len, Less and Swap.
// Less is Compare (not strict); the list is not owned.
class stringSlice {
 public:
  explicit stringSlice(std::vector<std::string>* texts) : texts_(texts) {}
  size_t Len() const { return texts_->size(); }
  // Compare of the i-th and j-th texts with the list case-folding switch.
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);

 private:
  std::vector<std::string>* texts_;
};

// Sorts names ascending in natural order with the list case-folding switch;
// names that compare equal keep their relative order. Never reads or writes
// outside the list, even where the order is cyclic (see Less).
void Sort(std::vector<std::string>* names);

}  // namespace tolvasp::natorder

#endif  // TOLVASP_NATORDER_NATORDER_H_
