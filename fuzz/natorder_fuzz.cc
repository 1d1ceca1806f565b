// Natural-order comparison over names built from the input (a control byte,
// then names separated by NUL bytes): the strict order Less must be
// irreflexive, asymmetric and derived from Compare, and Sort must give a
// permutation within bounds, sorted wherever the order is a strict weak one.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "natorder/natorder.h"

namespace tolvasp::natorder {
namespace {

// Pairs compared per input stay bounded: the names are capped.
constexpr size_t kMaxNames = 48;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether some run of ASCII digits holds a value above INT64_MAX, which is
// where the order may become cyclic.
bool hasHugeNumber(std::string_view name) {
  size_t pos = 0;
  while (pos < name.size()) {
    if (!isDigit(name[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < name.size() && isDigit(name[end])) {
      ++end;
    }
    int64_t value = 0;
    auto res = std::from_chars(name.data() + pos, name.data() + end, value);
    if (res.ec != std::errc()) {
      return true;
    }
    pos = end;
  }
  return false;
}

void fuzzOne(std::string_view input) {
  if (input.empty()) {
    return;
  }
  const bool ignore_case = (input[0] & 1) != 0;
  std::vector<std::string> names;
  for (std::string_view part : fuzz::splitAt(input.substr(1), '\0')) {
    if (names.size() == kMaxNames) {
      break;
    }
    names.emplace_back(part);
  }

  bool weak = true;  // no digit run beyond 64 bits
  for (const std::string& a : names) {
    weak = weak && !hasHugeNumber(a);
    FUZZ_CHECK(!Less(a, a, ignore_case), "Less is not irreflexive");
    FUZZ_CHECK(Compare(a, a, ignore_case), "Compare(a, a) is false");
    for (const std::string& b : names) {
      const bool ab = Less(a, b, ignore_case);
      const bool ba = Less(b, a, ignore_case);
      FUZZ_CHECK(!(ab && ba), "Less is not asymmetric");
      const bool cab = Compare(a, b, ignore_case);
      const bool cba = Compare(b, a, ignore_case);
      FUZZ_CHECK(cab || cba, "Compare is not total");
      FUZZ_CHECK(ab == (cab && !cba), "Less is not derived from Compare");
    }
  }

  setListIgnoreCase(ignore_case);
  std::vector<std::string> sorted = names;
  Sort(&sorted);
  std::vector<std::string> a = names;
  std::vector<std::string> b = sorted;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  FUZZ_CHECK(a == b, "Sort is not a permutation");

  if (weak) {
    // A stable insertion sort by Less is the expected order.
    std::vector<std::string> expected;
    for (const std::string& name : names) {
      auto at = std::upper_bound(
          expected.begin(), expected.end(), name,
          [ignore_case](const std::string& x, const std::string& y) {
            return Less(x, y, ignore_case);
          });
      expected.insert(at, name);
    }
    FUZZ_CHECK(sorted == expected, "Sort is not stable and ascending");
  }
}

}  // namespace
}  // namespace tolvasp::natorder

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvasp::natorder::fuzzOne(tolvasp::fuzz::bytes(data, size));
  return 0;
}
