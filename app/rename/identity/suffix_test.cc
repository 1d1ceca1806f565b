/*
 * Covers the two halves of suffix handling: which pattern texts parse and into what parts, and
 * what names come from a parsed pattern. The second test gets its patterns from the parser, so its
 * names depend on both halves. Both run through tables, with the input traced on failure.
 */
#include "app/rename/identity/suffix.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/testing.h"

namespace tolvasp {
namespace {

TEST(SuffixPattern, TakesExactlyOneNumberAndNoSlash) {
  struct Case {
    std::string text;
    bool ok;
    SuffixPattern want;
  };
  // The rows from "%00d" to "%0100d" sit at the edges of the width: zero, none given, no leading
  // 0, and three digits.
  const Case cases[] = {
      {" (%d)", true, {" (", ")", 0}},
      {"_%02d", true, {"_", "", 2}},
      {"%d", true, {"", "", 0}},
      {"-v%010d-", true, {"-v", "-", 10}},
      {"", false, {}},
      {"_", false, {}},
      {"%s", false, {}},
      {"%d%d", false, {}},
      {"%d %", false, {}},
      {"%%d", false, {}},
      {"%00d", false, {}},
      {"%0d", false, {}},
      {"%2d", false, {}},
      {"%0100d", false, {}},
      {"%n", false, {}},
      {"/%d", false, {}},
      {"%d/", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Fresh for each row, so no parts carry over from the row before.
    SuffixPattern got;
    Status s = parseSuffixPattern(c.text, &got);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_TRUE(s.isInvalidArgument());
      EXPECT_NE(s.message().find("exactly one %d or %0Nd"), std::string::npos);
    }
  }
}

TEST(SuffixPattern, GoesBeforeTheExtensionAndCutsTheStemAtACharacter) {
  SuffixPattern plain;
  ASSERT_OK(parseSuffixPattern(" (%d)", &plain));
  SuffixPattern padded;
  ASSERT_OK(parseSuffixPattern("_%03d", &padded));
  // Each row points at one of the two patterns above, which outlive the table.
  struct Case {
    std::string name;
    const SuffixPattern* pattern;
    int64_t number;
    size_t cut;
    std::string want;
  };
  // The width is a minimum, so 1234 keeps its four digits under "_%03d". In "aç€.txt" the stem is
  // 1 + 2 + 3 = 6 bytes; a cut of 2 lands at byte 4, inside the €, and moves back to 3, leaving
  // "aç".
  const Case cases[] = {
      {"photo.jpg", &plain, 2, 0, "photo (2).jpg"},
      {"photo", &plain, 2, 0, "photo (2)"},
      {"a.tar.gz", &plain, 3, 0, "a.tar (3).gz"},
      {".profile", &plain, 2, 0, ".profile (2)"},
      {".a.txt", &plain, 2, 0, ".a (2).txt"},
      {"photo.jpg", &padded, 7, 0, "photo_007.jpg"},
      {"photo.jpg", &padded, 1234, 0, "photo_1234.jpg"},
      {"photo.jpg", &plain, 2, 2, "pho (2).jpg"},
      // "ağ" is a, then two bytes: cutting one byte takes the whole ğ.
      {"ağ.txt", &plain, 2, 1, "a (2).txt"},
      {"aç€.txt", &plain, 2, 2, "aç (2).txt"},
      {"ab.txt", &plain, 2, 2, ""},
      // Bytes that are not UTF-8 are cut one at a time.
      {"a\xff\xfe.txt", &plain, 2, 1, "a\xff (2).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(suffixedName(c.name, *c.pattern, c.number, c.cut), c.want);
  }
}

}  // namespace
}  // namespace tolvasp
