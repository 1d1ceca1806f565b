/*
 * Checks the codec with literal byte strings and with a sweep of every Unicode scalar through
 * encode and decode. Output arguments start at a telltale value, so a missing write, or an
 * unwanted one where decoding fails, shows. Cases run in a loop carry their input in the failure
 * message.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

TEST(Utf8, DecodeGivesTheLengthAndCodePointOfValidSequences) {
  struct Case {
    std::string_view text;
    size_t length;
    int32_t cp;
  } cases[] = {
      {"a", 1, 'a'},
      {std::string_view("\0", 1), 1, 0},
      {"\t", 1, '\t'},
      {"\n", 1, '\n'},
      {"\xc3\xa9", 2, 0xE9},               // é
      {"\xef\xbf\xbd", 3, 0xFFFD},         // the replacement character
      {"\xf0\x9f\x98\x80", 4, 0x1F600},    // an emoji
      {"\xf4\x8f\xbf\xbfz", 4, 0x10FFFF},  // the last code point, then more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    // The NUL row expects 0, so starting at 0 would hide a missing write there.
    int32_t cp = -1;
    EXPECT_EQ(decodeUtf8(c.text, 0, &cp), c.length);
    EXPECT_EQ(cp, c.cp);
  }
}

TEST(Utf8, DecodeRejectsInvalidSequencesAndLeavesTheCodePoint) {
  const std::string_view cases[] = {
      "\xff",              // never in UTF-8
      "\x80",              // a continuation byte first
      "\xc3",              // cut short
      "\xe2\x82",          // cut short
      "\xc0\xaf",          // overlong '/'
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xc3(",             // a lead byte without its continuation
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    int32_t cp = 42;
    EXPECT_EQ(decodeUtf8(text, 0, &cp), 0u);
    EXPECT_EQ(cp, 42);
  }
}

TEST(Utf8, DecodeStartsAtTheGivenPosition) {
  int32_t cp = 0;
  // Skips a and b; C3 A9 carries the bits 00011 and 101001, which join to 0xE9.
  EXPECT_EQ(decodeUtf8("ab\xc3\xa9", 2, &cp), 2u);
  EXPECT_EQ(cp, 0xE9);
}

TEST(Utf8, EncodeRoundTripsEveryScalarAndReplacesTheRest) {
  for (int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // appendUtf8 writes U+FFFD for these, so they cannot come back as themselves.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;
    }
    std::string out;
    appendUtf8(&out, cp);
    int32_t back = -1;
    // ASSERT ends the test at the first bad scalar instead of reporting up to a million of them.
    ASSERT_EQ(decodeUtf8(out, 0, &back), out.size()) << cp;
    ASSERT_EQ(back, cp);
  }
  for (int32_t cp : {-1, 0xD800, 0xDFFF, 0x110000}) {
    std::string out;
    appendUtf8(&out, cp);
    EXPECT_EQ(out, "\xef\xbf\xbd") << cp;
  }
}

TEST(Utf8, PrintableMeansLettersMarksNumbersPunctuationSymbolsAndSpace) {
  struct Case {
    int32_t cp;
    bool printable;
  } cases[] = {
      {'a', true},     {'~', true},      {' ', true},     {0xE9, true},
      {0x301, true},   {0xFFFD, true},   {0x1F600, true}, {'\t', false},
      {'\n', false},   {0, false},       {0x7F, false},   {0xA0, false},
      {0x2028, false}, {0xFEFF, false},  {0xD800, false}, {0xE000, false},
      {0x378, false},  {0xE0001, false},
  };
  // The false rows span controls, separators (U+00A0, U+2028), format characters (U+FEFF), a
  // surrogate, private use (U+E000) and an unassigned value (U+0378).
  for (const Case& c : cases) {
    EXPECT_EQ(isPrintable(c.cp), c.printable) << std::hex << c.cp;
  }
}

TEST(Utf8, CountingTakesEachInvalidByteAsOneCodePoint) {
  EXPECT_EQ(codePointCount(""), 0u);
  EXPECT_EQ(codePointCount("abc"), 3u);
  EXPECT_EQ(codePointCount("\xc3\xa9t\xc3\xa9"), 3u);
  // One for the four-byte emoji and one each for FF and FE.
  EXPECT_EQ(codePointCount("\xf0\x9f\x98\x80\xff\xfe"), 3u);
  EXPECT_EQ(firstCodePoints("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
  // FF takes one byte and C3 A9 two, so the cut falls at byte 3, before x.
  EXPECT_EQ(firstCodePoints("\xff\xc3\xa9x", 2), "\xff\xc3\xa9");
  EXPECT_EQ(firstCodePoints("ab", 5), "ab");
  EXPECT_EQ(firstCodePoints("ab", 0), "");
}

}  // namespace
}  // namespace tolvasp
