#include "base/unicode.h"

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

TEST(Unicode, LowerCaseKeepsInvalidBytes) {
  EXPECT_EQ(toLower("ABC.Txt"), "abc.txt");
  EXPECT_EQ(toLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
  EXPECT_EQ(toLower("CAF\xe9"), "caf\xe9");  // Latin-1 byte stays
  EXPECT_EQ(toLower(std::string("A\0B", 3)), std::string("a\0b", 3));
  // Into a room that held something longer before.
  std::string room = "something longer than each";
  for (const char* text : {"ABC.Txt", "\xc3\x89T\xc3\x89", "CAF\xe9", ""}) {
    toLowerInto(text, &room);
    EXPECT_EQ(room, toLower(text)) << text;
  }
}

TEST(Unicode, EqualFoldFollowsCaseOrbits) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"a.txt", "A.TXT", true},
      {"\xc3\x89.txt", "\xc3\xa9.txt", true},  // É é
      {"k", "\xe2\x84\xaa", true},             // Kelvin sign
      {"s", "\xc5\xbf", true},                 // long s
      {"\xcf\x82", "\xce\xa3", true},          // final sigma, capital sigma
      {"a", "b", false},
      {"ab", "a", false},
      {"caf\xe9", "CAF\xe9", true},
      {"caf\xe9", "caf\xc9", false},  // invalid bytes compare exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
  }
}

TEST(Unicode, SequenceLengthAndValidity) {
  EXPECT_TRUE(validUtf8("plain \xc3\xa9"));
  EXPECT_FALSE(validUtf8("caf\xe9"));
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));  // a surrogate is not valid
  EXPECT_EQ(utf8SequenceLength("\xe2\x84\xaa", 0), 3u);
  EXPECT_EQ(utf8SequenceLength("\xe9x", 0), 1u);
  // A stray byte or a valid sequence at every place of a long ASCII name,
  // also where it starts or ends in the middle of an eight-byte run.
  for (size_t at = 0; at <= 20; ++at) {
    SCOPED_TRACE(at);
    std::string name(20, 'a');
    EXPECT_FALSE(validUtf8(std::string(name).insert(at, "\xe9")));
    EXPECT_FALSE(validUtf8(std::string(name).insert(at, "\xc3")));
    EXPECT_TRUE(validUtf8(std::string(name).insert(at, "\xc3\xa9")));
  }
}

}  // namespace
}  // namespace tolvasp
