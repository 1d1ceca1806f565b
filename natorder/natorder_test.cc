#include "natorder/natorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tolvasp::natorder {
namespace {

struct Case {
  const char* a;
  const char* b;
  bool ignore_case;
  bool want;
};

TEST(Compare, Cases) {
  const Case kCases[] = {
      // Empty texts come first, also against each other.
      {"", "", false, true},
      {"", "a", false, true},
      {"a", "", false, false},
      // Digits compare by value.
      {"file2", "file10", false, true},
      {"file10", "file2", false, false},
      {"1.9", "1.10", false, true},
      {"1.10", "1.9", false, false},
      // A text against itself, and texts equal chunk by chunk: both ways.
      {"abc", "abc", false, true},
      {"x007", "x7", false, true},
      {"x7", "x007", false, true},
      {"a01", "a1", false, true},
      // Case: byte order without folding, equal with it.
      {"Apple", "apple", false, true},
      {"apple", "Apple", false, false},
      {"Apple", "apple", true, true},
      {"apple", "Apple", true, true},
      {"B", "a", false, true},
      {"a", "B", true, true},
      {"ÄPFEL", "äpfel", true, true},
      {"äpfel", "ÄPFEL", true, true},
      {"ÄPFEL", "äpfel", false, true},
      {"äpfel", "ÄPFEL", false, false},
      // Digits against other characters compare as text.
      {"123", "abc", false, true},
      {"abc", "123", false, false},
      {"-", "1", false, true},
      {"1", "-", false, false},
      {"a1", "a-", false, true},  // "a" is a proper prefix of "a-"
      {"a-", "a1", false, false},
      // All chunks of a equal the first chunks of b: a first.
      {"ab", "ab1", false, true},
      {"ab1", "ab", false, false},
      {"img", "img2", false, true},
      {"img2", "img", false, false},
      // A digit run beyond 64 bits compares as text.
      {"10000000000000000000", "9", false, true},
      {"9", "10000000000000000000", false, false},
      {"9223372036854775807", "9223372036854775808", false, true},
      {"9223372036854775808", "9223372036854775807", false, false},
      {"x9223372036854775807", "x09223372036854775807", false, true},
      {"x09223372036854775807", "x9223372036854775807", false, true},
      // Bytes compare unsigned; a byte that is not UTF-8 is a non-digit
      // character and is never skipped.
      {"a", "\xff", false, true},
      {"\xff", "a", false, false},
      {"\xfe", "\xff", false, true},
      {"\xff", "\xfe", false, false},
      {"a\xff"
       "1",
       "a\xff"
       "2",
       false, true},
      {"a\xff"
       "9",
       "a10", false, false},
      {"a10",
       "a\xff"
       "9",
       false, true},
      {"A\xff", "a\xff", true, true},
      {"a\xff", "A\xff", true, true},
      // Names with tabs and line feeds are plain text.
      {"a\tb2", "a\tb10", false, true},
      {"a\n10", "a\n9", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "Compare(\"" << c.a << "\", \"" << c.b
                                    << "\", " << c.ignore_case << ")");
    EXPECT_EQ(Compare(c.a, c.b, c.ignore_case), c.want);
  }
}

TEST(Less, IsStrictForEqualNames) {
  EXPECT_FALSE(Less("a01", "a1", false));
  EXPECT_FALSE(Less("a1", "a01", false));
  EXPECT_FALSE(Less("abc", "abc", false));
  EXPECT_FALSE(Less("", "", false));
  EXPECT_TRUE(Less("", "a", false));
  EXPECT_TRUE(Less("file9", "file10", false));
  EXPECT_FALSE(Less("file10", "file9", false));
  EXPECT_FALSE(Less("Apple", "apple", true));
  EXPECT_TRUE(Less("Apple", "apple", false));
}

// Names that are equal by value (a1, a01, a001, ...) make Compare true both
// ways; sorting a list full of them must neither crash nor misorder.
TEST(Sort, ManyNamesEqualByValue) {
  std::vector<std::string> names;
  for (int copies = 0; copies < 40; ++copies) {
    for (int zeros = 0; zeros < 8; ++zeros) {
      names.push_back("a" + std::string(static_cast<size_t>(zeros), '0') + "1");
    }
    names.push_back("a2");
    names.push_back("a10");
    names.push_back("b1");
    names.push_back("A1");
    names.push_back("a");
    names.push_back("");
    names.push_back("a1b");
  }
  std::mt19937 rng(42);
  std::shuffle(names.begin(), names.end(), rng);
  std::vector<std::string> sorted = names;
  Sort(&sorted);

  for (size_t i = 1; i < sorted.size(); ++i) {
    EXPECT_FALSE(Less(sorted[i], sorted[i - 1], false))
        << sorted[i - 1] << " before " << sorted[i] << " at " << i;
  }
  std::vector<std::string> a = names;
  std::vector<std::string> b = sorted;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_EQ(a, b) << "Sort must keep every name exactly once";
  // The groups in natural order.
  ASSERT_EQ(sorted.size(), names.size());
  EXPECT_EQ(sorted.front(), "");
  EXPECT_EQ(sorted[40], "A1");
  EXPECT_EQ(sorted[80], "a");
  for (size_t i = 120; i < 120 + 8 * 40; ++i) {
    EXPECT_TRUE(Compare(sorted[i], "a1", false) &&
                Compare("a1", sorted[i], false))
        << sorted[i] << " at " << i;
  }
  EXPECT_EQ(sorted[120 + 8 * 40], "a1b");
  EXPECT_EQ(sorted.back(), "b1");
}

TEST(Sort, KeepsTheOrderOfEqualNames) {
  std::vector<std::string> names = {"x01", "b", "x1", "a", "x001"};
  Sort(&names);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "x01", "x1", "x001"}));
}

TEST(Sort, SortsNumberedNames) {
  std::vector<std::string> names = {"file10",    "file9",  "File1", "file1",
                                    "file1.txt", "file01", "10",    "9"};
  Sort(&names);
  EXPECT_EQ(names,
            (std::vector<std::string>{"9", "10", "File1", "file1", "file01",
                                      "file1.txt", "file9", "file10"}));
}

// Digit runs beyond 64 bits make the order cyclic (2 < 10 < 1000...0 <
// 11 < 2); sorting such names must stay within the list.
TEST(Sort, SurvivesACyclicOrder) {
  std::vector<std::string> base = {
      "2", "10", "100000000000000000000000", "11", "1",
      "3", "19", "1" + std::string(30, '0'), "9",  "8" + std::string(25, '1')};
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    names.insert(names.end(), base.begin(), base.end());
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(names.begin(), names.end(), rng);
    std::vector<std::string> sorted = names;
    Sort(&sorted);
    std::vector<std::string> a = names;
    std::vector<std::string> b = sorted;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b);
  }
}

TEST(StringSlice, LenLessSwap) {
  std::vector<std::string> texts = {"x10", "x9", "x09"};
  stringSlice slice(&texts);
  EXPECT_EQ(slice.Len(), 3u);
  EXPECT_TRUE(slice.Less(1, 0));
  EXPECT_FALSE(slice.Less(0, 1));
  // Less is Compare: true both ways for names equal chunk by chunk.
  EXPECT_TRUE(slice.Less(1, 2));
  EXPECT_TRUE(slice.Less(2, 1));
  slice.Swap(0, 2);
  EXPECT_EQ(texts, (std::vector<std::string>{"x09", "x9", "x10"}));
}

TEST(ListIgnoreCase, ReachesSortAndStringSlice) {
  ASSERT_FALSE(listIgnoreCase());
  std::vector<std::string> texts = {"b", "A", "a", "B"};
  stringSlice slice(&texts);
  EXPECT_FALSE(slice.Less(2, 1));  // a after A in byte order
  setListIgnoreCase(true);
  EXPECT_TRUE(slice.Less(2, 1));
  std::vector<std::string> folded = texts;
  Sort(&folded);
  setListIgnoreCase(false);
  EXPECT_EQ(folded, (std::vector<std::string>{"A", "a", "b", "B"}));
  Sort(&texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"A", "B", "a", "b"}));
}

}  // namespace
}  // namespace tolvasp::natorder
