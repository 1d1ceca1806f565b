#include "app/rename/operation.h"

#include <gtest/gtest.h>

#include <string>

#include "base/color.h"

namespace tolvasp {
namespace {

// Paths are bytes: long names and other text come through as they are; a
// path with a control character or bytes that are not UTF-8 is quoted, so
// the report stays one line and replays no escape.
TEST(Operation, StringShowsTheCodeAndBothPaths) {
  const std::string long_name(300, 'n');
  struct Case {
    operation op;
    bool color;
    std::string want;
  };
  const Case kCases[] = {
      {{"a", "b", code::kOK}, false, "[OK] a -> b"},
      {{"a", "b", code::kOK}, true, "[\033[32mOK\033[0m] a -> b"},
      {{"d/a", "d/a", code::kUnchanged},
       true,
       "[\033[33munchanged\033[0m] d/a -> d/a"},
      {{"x", "y", code::kOverwritingNewlyRenamed},
       true,
       "[\033[31moverwriting newly renamed path\033[0m] x -> y"},
      {{"x", "y ", code::kEndingWithSpace},
       false,
       "[new path ending with a space] x -> y "},
      {{"\xff\xfe", "tab\there\nnl", code::kNewPathExisted},
       false,
       "[new path existed] \"\\xff\\xfe\" -> \"tab\\there\\nnl\""},
      {{"esc\x1b[2Jx", "caf\xc3\xa9 x", code::kOK},
       false,
       "[OK] \"esc\\x1b[2Jx\" -> caf\xc3\xa9 x"},
      {{long_name, long_name + ".jpg", code::kNameTooLong},
       false,
       "[new name too long] " + long_name + " -> " + long_name + ".jpg"},
      {{"", "", static_cast<code>(99)}, true, "[undefined code]  -> "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    setColorEnabled(c.color);
    EXPECT_EQ(c.op.String(), c.want);
  }
  setColorEnabled(false);
}

}  // namespace
}  // namespace tolvasp
