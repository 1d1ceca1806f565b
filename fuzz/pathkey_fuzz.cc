// Lexical cleaning over arbitrary paths: cleanPath is idempotent, never
// longer than its input ("" gives "."), and leaves no empty, "." or inner
// ".." element and no trailing "/" except the root's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/pathtext.h"
#include "fuzz/fuzz_util.h"

namespace tolvasp {
namespace {

void fuzzOne(std::string_view path) {
  const std::string clean = cleanPath(path);
  FUZZ_CHECK(cleanPath(clean) == clean, "not idempotent: " + clean);
  if (path.empty()) {
    FUZZ_CHECK(clean == ".", "\"\" does not give \".\"");
    return;
  }
  FUZZ_CHECK(clean.size() <= path.size(), "longer than its input: " + clean);
  FUZZ_CHECK(!clean.empty(), "empty result");
  FUZZ_CHECK((path[0] == '/') == (clean[0] == '/'), "root changed: " + clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos, "\"//\" in " + clean);
  FUZZ_CHECK(clean.find("/./") == std::string::npos, "\"/./\" in " + clean);
  FUZZ_CHECK(clean == "/" || clean.back() != '/', "trailing \"/\": " + clean);
  if (clean == "." || clean == "/") {
    return;
  }
  // Elements: none empty or ".", and ".." only as a leading run of a
  // relative path.
  const bool rooted = clean[0] == '/';
  bool leading = true;
  for (std::string_view elem :
       fuzz::splitAt(std::string_view(clean).substr(rooted ? 1 : 0), '/')) {
    FUZZ_CHECK(!elem.empty() && elem != ".",
               "empty or \".\" element: " + clean);
    if (elem == "..") {
      FUZZ_CHECK(!rooted && leading, "inner \"..\": " + clean);
    } else {
      leading = false;
    }
  }
}

}  // namespace
}  // namespace tolvasp

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvasp::fuzzOne(tolvasp::fuzz::bytes(data, size));
  return 0;
}
