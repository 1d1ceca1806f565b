// std::source_location for clang++ 14 over libstdc++, whose <source_location>
// is empty without __builtin_source_location (clang 15). Force-included into
// every file of the fuzzing build only; the g++ build never sees it. Built on
// the older location builtins, so it holds no state; thread-safe.
#ifndef TOLVASP_FUZZ_COMPAT_SOURCE_LOCATION_H_
#define TOLVASP_FUZZ_COMPAT_SOURCE_LOCATION_H_

#if defined(__cplusplus) && __cplusplus > 201703L && defined(__clang__) && \
    !__has_builtin(__builtin_source_location)

#include <cstdint>
#include <source_location>  // included first, so that it adds nothing later

namespace std {

struct source_location {
  // The builtins in default arguments take the place of the call.
  static constexpr source_location current(
      const char* file = __builtin_FILE(),
      const char* function = __builtin_FUNCTION(),
      uint_least32_t line = __builtin_LINE(),
      uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }

  constexpr source_location() noexcept = default;

  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std

#endif

#endif  // TOLVASP_FUZZ_COMPAT_SOURCE_LOCATION_H_
