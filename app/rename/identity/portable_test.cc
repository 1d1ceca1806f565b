/*
 * Checks the naming rules against a table of single elements, and the replacement against one
 * string that holds the refused punctuation and a control byte. Neither test touches a file
 * system.
 */
#include "app/rename/identity/portable.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvasp {
namespace {

TEST(Portable, RefusesWhatFatExfatAndWindowsRefuse) {
  struct Case {
    std::string element;
    bool portable;
  };
  // "COM0", "COM10" and "CONSOLE" lie just outside the reserved names. ".." has an empty stem and
  // fails only for its last period.
  const Case cases[] = {
      {"photo.jpg", true},   {"a b", true},      {"ağaç", true},
      {"a:b", false},        {"a\\b", false},    {"a*", false},
      {"a?", false},         {"\"q\"", false},   {"<a>", false},
      {"a|b", false},        {"tab\tin", false}, {std::string("nl\n"), false},
      {"del\x7f", false},    {"CON", false},     {"con", false},
      {"con.tar.gz", false}, {"Aux.txt", false}, {"nul", false},
      {"PRN.", false},       {"COM1", false},    {"lpt9.log", false},
      {"COM0", true},        {"COM10", true},    {"CONSOLE", true},
      {"xcon", true},        {".con", true},     {"ends ", false},
      {"ends.", false},      {"..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(portableElement(c.element), c.portable) << c.element;
  }
}

TEST(Portable, ReplacesOnlyTheRefusedCharactersKeepingTheLength) {
  // The final '.' stays, since a refused ending is no refused character.
  std::string name = "a:b*c?\"d<e>f|g\\h\x01i ağaç.";
  replaceUnportableChars(name.data(), name.size());
  EXPECT_EQ(name, "a_b_c__d_e_f_g_h_i ağaç.");
}

}  // namespace
}  // namespace tolvasp
