/*
 * Checks that an unclosed group gives null and an error text, and that a(b) matches inside a
 * longer text.
 */
#include "app/tolvasp/regex.h"

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

TEST(Regex, CompileReportsErrors) {
  std::string error;
  EXPECT_EQ(Regex::compile("(", &error), nullptr);
  EXPECT_FALSE(error.empty());
  auto re = Regex::compile("a(b)", &error);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->numberOfGroups(), 1);
  EXPECT_TRUE(re->search("xaby"));
  EXPECT_FALSE(re->search("ba"));
}

}  // namespace
}  // namespace tolvasp
