/*
 * Checks the text side of --edit with strings alone, without running an editor or touching a file.
 * The tests follow the order of one round: a name becomes a line and is read back, the edited text
 * is taken apart and its names counted, notes are put above lines for another round, and the names
 * are compared with the listed paths to give the moves. Each test builds its own input, so they
 * share no state and can run in any order.
 */
#include "app/tolvasp/run/editlist.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

// Names that a plain line would not give back, and some that it would.
TEST(EditLine, EveryNameReadsBackAsItWasWritten) {
  // The flag says whether the line must differ from the name, so the table also catches a name
  // that is quoted without need.
  struct Case {
    std::string name;
    bool quoted;
  };
  const std::vector<Case> cases = {
      {"plain.txt", false},
      {"dir/with space inside", false},
      {"new\nline", true},
      {"tab\there", true},
      {"carriage\rreturn", true},
      {std::string("bad\xff\xfe utf8", 11), true},
      {"#hash", true},
      {"a#hash inside", false},
      {"\"quoted\"", true},
      {"'single", true},
      {"`back", true},
      {" leading space", true},
      {"trailing space ", true},
      {"d\xc3\xa9j\xc3\xa0 vu", false},
      {"back\\slash", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = editLine(c.name);
    EXPECT_EQ(line != c.name, c.quoted) << line;
    // A raw newline would turn one name into two lines, and names are matched to the listed paths
    // by position.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    std::string back;
    ASSERT_TRUE(readEditLine(line, &back)) << line;
    EXPECT_EQ(back, c.name);
  }
}

TEST(EditLine, AQuotedLineThatDoesNotReadBackIsRefused) {
  std::string name;
  EXPECT_FALSE(readEditLine("\"unterminated", &name));
  EXPECT_FALSE(readEditLine("\"bad \\q escape\"", &name));
  // A carriage return an editor added to a plain line is dropped.
  ASSERT_TRUE(readEditLine("name\r", &name));
  EXPECT_EQ(name, "name");
}

TEST(EditedList, CommentsAreSkippedAndTheCountIsKept) {
  const EditedList ok = readEditedList("# header\na\n# note\nb\n", 2);
  EXPECT_EQ(ok.problem, "");
  EXPECT_EQ(ok.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ok.line_numbers, (std::vector<size_t>{2, 4}));

  const EditedList fewer = readEditedList("# header\na\n", 2);
  EXPECT_NE(fewer.problem.find("1 name(s) for 2 path(s)"), std::string::npos)
      << fewer.problem;
  const EditedList more = readEditedList("a\nb\nc\n", 2);
  EXPECT_NE(more.problem.find("3 name(s) for 2 path(s)"), std::string::npos);
  // Blank lines after the last name are none.
  EXPECT_EQ(readEditedList("a\nb\n\n\n", 2).problem, "");

  const EditedList bad = readEditedList("# h\na\n\"b\n", 2);
  EXPECT_EQ(bad.problem_line, 3u);
  EXPECT_NE(bad.problem.find("line 3"), std::string::npos);

  EXPECT_TRUE(readEditedList("", 2).emptied);
  EXPECT_TRUE(readEditedList("# only the header\n\n", 2).emptied);
  // One name for two paths is a wrong count, not an emptied list.
  EXPECT_FALSE(readEditedList("a\n\n", 2).emptied);
}

TEST(EditedList, NotesGoAboveTheirLinesAndReplaceThoseOfTheRoundBefore) {
  const std::string first = annotated("# h\na\nb\n", {{3, "taken"}});
  EXPECT_EQ(first, "# h\na\n# tolvasp: taken\nb\n");
  // Line 2 of the annotated text is "a"; the old note goes.
  EXPECT_EQ(annotated(first, {{2, "empty"}}), "# h\n# tolvasp: empty\na\nb\n");
  const EditedList read = readEditedList(first, 2);
  EXPECT_EQ(read.names, (std::vector<std::string>{"a", "b"}));
}

// Directory lines: the moves are read in the tree before any directory
// moves, so that children move first and then go with their directory.
TEST(EditedMoves, ChildrenAreReadAgainstTheirDirectorysOldName) {
  const std::vector<std::string> old = {"d/a", "d/b", "d/c", "d", "f"};
  struct Case {
    std::string name;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> moves;
  };
  // Moves are expected in the order of the list. With "d" renamed to "e", the line "e/x" in place
  // of "d/a" is read as "d/x", giving d/a -> d/x and then d -> e, so the file ends up at e/x. The
  // line "e/b" reads back as "d/b", its old path, and asks for nothing. An emptied name still
  // comes out as a move, with an empty target.
  const std::vector<Case> cases = {
      {"unchanged", old, {}},
      {"the directory alone, children under its old name",
       {"d/a", "d/b", "d/c", "e", "f"},
       {{"d", "e"}}},
      {"children shown under the new name keep moving with it",
       {"e/a", "e/b", "e/c", "e", "f"},
       {{"d", "e"}}},
      {"a child renamed under the new name",
       {"e/x", "e/b", "d/c", "e", "f"},
       {{"d/a", "d/x"}, {"d", "e"}}},
      {"a file moved into the renamed directory",
       {"d/a", "d/b", "d/c", "e", "e/f"},
       {{"d", "e"}, {"f", "d/f"}}},
      {"a swap",
       {"d/b", "d/a", "d/c", "d", "f"},
       {{"d/a", "d/b"}, {"d/b", "d/a"}}},
      {"into a new folder",
       {"d/a", "d/b", "d/new/c", "d", "f"},
       {{"d/c", "d/new/c"}}},
      {"an emptied name", {"d/a", "", "d/c", "d", "f"}, {{"d/b", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> got;
    for (const MovePair& m : editedMoves(old, c.names)) {
      got.emplace_back(m.source, m.target);
    }
    EXPECT_EQ(got, c.moves);
  }
}

}  // namespace
}  // namespace tolvasp
