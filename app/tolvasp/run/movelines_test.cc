#include "app/tolvasp/run/movelines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/color.h"
#include "testing/logcapture.h"

namespace tolvasp {
namespace {

// The lines a user sees, and on a terminal the progress line around them.
class MoveLinesTest : public ::testing::Test {
 protected:
  void SetUp() override { setColorEnabled(false); }
  void TearDown() override { setColorEnabled(false); }

  std::string written() const {
    std::string all;
    for (const std::string& w : written_) {
      all += w.empty() ? "" : w == kClear ? "<clear>" : "<" + w + ">";
    }
    return all;
  }

  testing::LogCapture log_;
  std::vector<std::string> written_;
  const std::string kClear = "\r  " + std::string(78, ' ') + "\r";
  MoveProgressLine progress_{
      {.terminal = true, .columns = 80},
      [this](std::string_view text) { written_.emplace_back(text); }};
};

TEST_F(MoveLinesTest, ARunShowsItsBannerAndEachMoveUnlessQuiet) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "reporting");
    log_.clear();
    RunLines lines(quiet, nullptr);
    lines.starting(2);
    lines.made("a", "tab\there", true);
    lines.made("b", "b.tmp", false);  // a step onto a temporary name too
    lines.finished();
    EXPECT_EQ(log_.text(), quiet ? ""
                                 : "\nRenaming paths...\n"
                                   "  [DONE] a -> \"tab\\there\"\n"
                                   "  [DONE] b -> b.tmp\n");
  }
}

TEST_F(MoveLinesTest, DoneIsGreenWhenColourIsOnInBothDirections) {
  setColorEnabled(true);
  RunLines run(false, nullptr);
  run.made("a", "b", true);
  UndoLines undo(false);
  undo.made("y", "x", true);
  EXPECT_EQ(log_.text(),
            "  [\033[32mDONE\033[0m] a -> b\n"
            "  [\033[32mDONE\033[0m] y -> x\n");
}

// An undo shows its paths as a run does, quoted where they would not show
// plain; quiet keeps the errors.
TEST_F(MoveLinesTest, AnUndoShowsEachRecordAndQuietKeepsTheErrors) {
  const Status refused =
      Status::error(ErrorKind::kExists, "refusing to overwrite: a", EEXIST);
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "reporting");
    log_.clear();
    UndoLines lines(quiet);
    lines.made("d\tx", "c", true);
    lines.notMoved("b", "a");
    lines.failed("f\n", "a", refused);
    lines.skipped("f/g", "a/g");
    const std::string errors =
        "  [ERROR] \"f\\n\" -> a: refusing to overwrite: a\n"
        "  [SKIPPED] f/g -> a/g: an enclosing path could not be restored\n";
    EXPECT_EQ(log_.text(), quiet ? errors
                                 : "  [DONE] \"d\\tx\" -> c\n"
                                   "  [NOT MOVED] b -> a\n" +
                                       errors);
  }
}

// The progress line counts the planned renames only, is cleared around each
// line and drawn again after it, and is gone at the end.
TEST_F(MoveLinesTest, TheProgressLineCountsPlannedRenamesAndMakesWayForLines) {
  RunLines lines(false, &progress_);
  lines.starting(64);
  for (int i = 0; i < 63; ++i) {
    lines.made("a", "b", true);
  }
  EXPECT_EQ(written(), "");  // the clock is asked every 64th move only
  lines.made("a", "b", true);
  lines.made("b", "t", false);  // a temporary step: drawn again, not counted
  lines.finished();
  const std::string all = written();
  EXPECT_TRUE(all.starts_with("<\r  Moving: 64 of 64 done, ")) << all;
  EXPECT_TRUE(all.ends_with("<clear>")) << all;
  size_t clears = 0;
  for (size_t at = 0; (at = all.find("<clear>", at)) != std::string::npos;
       at += 7) {
    ++clears;
  }
  EXPECT_EQ(clears, 3u) << all;  // around the two lines, and at the end
  EXPECT_EQ(all.find("65 of"), std::string::npos) << all;
}

}  // namespace
}  // namespace tolvasp
