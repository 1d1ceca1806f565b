// End to end: what the report of a planned run says, and that it promises
// nothing the real run cannot do. Names that would break a report line are
// quoted; moves the user may not make, moves rename(2) refuses, values that
// lead out of the tree and entries left out for a missing key are each
// named before anything moves.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;

class ReportE2E : public ::testing::Test {
 protected:
  RunResult tool(const std::vector<std::string>& args, int uid = -1) {
    return testing::runToolIn(dir_.path(), args, uid);
  }
  Tree tree() const { return snapshot(dir_.path()); }

  TempDir dir_;
};

// A name with a control character or bytes that are not UTF-8 is shown in
// the quoted form of the history log, in the plan and in the moves made;
// other names, spaces and non-ASCII letters included, as they are.
TEST_F(ReportE2E, NamesThatWouldBreakALineAreQuoted) {
  const struct {
    std::string name;   // before ".jpeg"
    std::string shown;  // the source as the report shows it
    std::string shown_target;
  } kCases[] = {
      {"nl\nx", "\"nl\\nx.jpeg\"", "\"nl\\nx.jpg\""},
      {"esc\x1b[2Jx", "\"esc\\x1b[2Jx.jpeg\"", "\"esc\\x1b[2Jx.jpg\""},
      {"bad\xff", "\"bad\\xff.jpeg\"", "\"bad\\xff.jpg\""},
      {"tab\tx", "\"tab\\tx.jpeg\"", "\"tab\\tx.jpg\""},
      {"del\x7f", "\"del\\x7f.jpeg\"", "\"del\\x7f.jpg\""},
      {"plain caf\xc3\xa9", "plain caf\xc3\xa9.jpeg", "plain caf\xc3\xa9.jpg"},
  };
  std::string plan;
  std::string done;
  for (const auto& c : kCases) {
    testing::writeFile(dir_ / (c.name + ".jpeg"), c.name);
  }
  // The walk's order is the names' byte order.
  const std::vector<size_t> order = {2, 4, 1, 0, 5, 3};
  for (size_t i : order) {
    plan +=
        "  [OK] " + kCases[i].shown + " -> " + kCases[i].shown_target + "\n";
    done +=
        "  [DONE] " + kCases[i].shown + " -> " + kCases[i].shown_target + "\n";
  }
  const Tree before = tree();
  RunResult r = tool({"-d", "-p", "jpeg$", "-r", "jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Searching for paths to rename...\n\n" + plan +
                       "\n6 path(s) to be renamed\n");
  EXPECT_EQ(tree(), before);

  r = tool({"-p", "jpeg$", "-r", "jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Renaming paths...\n" + done), std::string::npos)
      << r.err;
  for (const auto& c : kCases) {
    EXPECT_EQ(testing::readFile(dir_ / (c.name + ".jpg")), c.name);
  }
  r = tool({"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), before) << describe(tree());
}

}  // namespace
}  // namespace tolvasp
