#include "base/fullcase.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

std::string upper(std::string_view s) {
  std::string out = "<";
  appendUpper(s, &out);
  return out;
}
std::string lower(std::string_view s) {
  std::string out = "<";
  appendLower(s, &out);
  return out;
}
std::string title(std::string_view s) {
  std::string out = "<";
  appendTitle(s, &out);
  return out;
}

// Each conversion appends to what *out holds already ("<" here).
TEST(FullCase, FullMappingsInTheRootLocale) {
  struct Case {
    std::string_view text, upper, lower, title;
  } const kCases[] = {
      {"abc", "ABC", "abc", "Abc"},
      {"", "", "", ""},
      {"ß", "SS", "ß", "Ss"},
      {"ﬁx", "FIX", "ﬁx", "Fix"},
      {"ǆ", "Ǆ", "ǆ", "ǅ"},
      {"Ǆ", "Ǆ", "ǆ", "ǅ"},
      // Root locale: no Turkish dotless i.
      {"İ", "İ", "i\xcc\x87", "İ"},
      {"i", "I", "i", "I"},
      // A precomposed letter without a precomposed capital gains a mark.
      {"ǰ", "J\xcc\x8c", "ǰ", "J\xcc\x8c"},
      // Combining marks stay with their letter.
      {"e\xcc\x81t\xc3\xa9", "E\xcc\x81T\xc3\x89", "e\xcc\x81t\xc3\xa9",
       "E\xcc\x81t\xc3\xa9"},
      // Title case leaves the rest of the text as it is.
      {"aBC", "ABC", "abc", "ABC"},
      {"'a", "'A", "'a", "'a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(upper(c.text), "<" + std::string(c.upper));
    EXPECT_EQ(lower(c.text), "<" + std::string(c.lower));
    EXPECT_EQ(title(c.text), "<" + std::string(c.title));
  }
}

TEST(FullCase, LowerCaseSigmaByItsContext) {
  struct Case {
    std::string_view text, want;
  } const kCases[] = {
      {"ΟΔΟΣ", "οδος"}, {"ΟΔΟΣ ΑΣ", "οδος ας"},
      {"Σ", "σ"},    // no letter before it: not the end of a word
      {"ΣΑ", "σα"},  // a letter after it
      {"ΑΣ-1", "ας-1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(lower(c.text), "<" + std::string(c.want));
  }
}

}  // namespace
}  // namespace tolvasp
