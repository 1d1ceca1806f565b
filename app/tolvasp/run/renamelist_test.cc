/*
 * Checks the list format in memory, without files: pairs survive being written and parsed again,
 * and malformed lists are refused with messages that point to the faulty path or pair.
 */
#include "app/tolvasp/run/renamelist.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

TEST(RenameList, PairsReadBackAsWritten) {
  // The pairs hold a line feed, a tab and an empty new path, none of which may upset the split at
  // NUL bytes.
  const std::vector<MovePair> pairs = {
      {"a", "b"}, {"with\nnewline", "x\ty"}, {"d/e", ""}};
  std::vector<MovePair> back;
  ASSERT_TRUE(parseRenameList("t", renameListText(pairs), &back).ok());
  ASSERT_EQ(back.size(), pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(back[i].source, pairs[i].source);
    EXPECT_EQ(back[i].target, pairs[i].target);
  }
  // The last path may lack its NUL byte.
  ASSERT_TRUE(parseRenameList("t", std::string("a\0b", 3), &back).ok());
  EXPECT_EQ(back.size(), 1u);
}

TEST(RenameList, AnOddListOrAnEmptyOldPathIsRefused) {
  std::vector<MovePair> pairs;
  // The explicit length keeps the embedded NULs, as a plain literal would stop at the first.
  Status odd = parseRenameList("t", std::string("a\0b\0c\0", 6), &pairs);
  EXPECT_FALSE(odd.ok());
  EXPECT_NE(odd.message().find("path 3 (c) has no new path"), std::string::npos)
      << odd.message();
  Status lines = parseRenameList("t", "a\nb\n", &pairs);
  EXPECT_NE(lines.message().find("not by line feeds"), std::string::npos);
  // Two paths, "" and "b", pass the even count, so the empty old path is what fails.
  Status empty = parseRenameList("t", std::string("\0b\0", 3), &pairs);
  EXPECT_NE(empty.message().find("pair 1 has an empty old path"),
            std::string::npos);
}

}  // namespace
}  // namespace tolvasp
