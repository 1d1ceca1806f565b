/*
 * Measures the time from a steady-clock start until now in seconds: 2500000000 ns becomes 2 + 0.5
 * = 2.5.
 */
#include "base/elapsed.h"

namespace tolvasp {

double secondsSince(std::chrono::steady_clock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  return static_cast<double>(ns / 1000000000) +
         static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace tolvasp
