#include "base/elapsed.h"

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

// A start in the past is measured in seconds, fractions included.
TEST(Elapsed, CountsSecondsAndTheirFraction) {
  using std::chrono::steady_clock;
  const double s =
      secondsSince(steady_clock::now() - std::chrono::milliseconds(2500));
  EXPECT_GE(s, 2.5);
  EXPECT_LT(s, 2.5 + 3600);
}

}  // namespace
}  // namespace tolvasp
