// Attribute variables in random replacement texts: every variable found
// must lie in the text, in order, and what it makes of a value must hold no
// slash but those of its format's literal text, no control character the
// format did not hold, and no name that starts with a dot. The input is a
// replacement text, then after a NUL byte a value's bytes.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "app/tolvasp/attributes/value.h"
#include "app/tolvasp/attributes/variable.h"
#include "fuzz/fuzz_util.h"

namespace tolvasp::attributes {
namespace {

size_t count(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) {
    n += x == c;
  }
  return n;
}

void checkFormatted(const Variable& var, const std::string& out) {
  std::string literal;
  for (const FormatPiece& p : var.pieces) {
    if (p.literal) {
      literal += p.text;
    }
  }
  FUZZ_CHECK(count(out, '/') <= count(literal, '/'),
             "a value made a directory level: " + out);
  for (unsigned char c : out) {
    if (c < 0x20 || c == 0x7f) {
      FUZZ_CHECK(literal.find(static_cast<char>(c)) != std::string::npos,
                 "a value made a control character");
    }
  }
  // Each name a value begins is no dot name.
  size_t start = 0;
  while (start <= out.size()) {
    const size_t slash = out.find('/', start);
    std::string_view name = std::string_view(out).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!name.empty() && name[0] == '.') {
      FUZZ_CHECK(literal.find('.') != std::string::npos,
                 "a value made a dot name: " + out);
    }
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
}

}  // namespace
}  // namespace tolvasp::attributes

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvasp::attributes;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  std::string_view tmpl = input.substr(0, nul);
  std::string value(nul == std::string_view::npos ? std::string_view()
                                                  : input.substr(nul + 1));
  std::vector<Found> found;
  if (!findVariables(tmpl, &found).ok()) {
    return 0;
  }
  size_t previous_end = 0;
  std::tm tm{};
  tm.tm_year = 123;
  tm.tm_mday = 1;
  for (const Found& f : found) {
    FUZZ_CHECK(
        f.begin >= previous_end && f.begin < f.end && f.end <= tmpl.size(),
        "variable outside the text or out of order");
    FUZZ_CHECK(tmpl.substr(f.begin, f.end - f.begin) == f.var.written,
               "written form differs from the text");
    FUZZ_CHECK(!f.var.chain.empty(), "empty chain");
    previous_end = f.end;
    Value digest;
    digest.kind = ValueKind::kDigest;
    digest.text = value;
    for (const Value& v :
         {textValue(value), numberValue(-1234567), timeValue(tm), digest}) {
      if (!f.var.format.empty() && v.kind != kindOf(f.var.chain.front().attr)) {
        continue;
      }
      checkFormatted(f.var, formatValue(f.var, v));
    }
  }
  return 0;
}
