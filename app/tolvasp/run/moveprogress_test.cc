#include "app/tolvasp/run/moveprogress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tolvasp {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A line on an 80-column terminal: the text padded to 78 columns.
std::string lineOf(const std::string& text) {
  return "\r  " + text + std::string(78 - text.size(), ' ');
}
const std::string kClear = lineOf("") + "\r";

// A display with a clock the test moves and the bytes it wrote.
class MoveProgressLineTest : public ::testing::Test {
 protected:
  MoveProgressLineTest()
      : line_(
            {.terminal = true, .columns = 80},
            [this](std::string_view text) { written_.emplace_back(text); },
            [this] {
              ++clock_calls_;
              return now_;
            }) {}

  // Completes the moves from+1 .. to of total, the clock advancing step
  // before each.
  void moves(int64_t from, int64_t to, int64_t total, milliseconds step) {
    for (int64_t done = from + 1; done <= to; ++done) {
      now_ += step;
      line_.moved(done, total);
    }
  }

  steady_clock::time_point now_ = steady_clock::time_point() + milliseconds(5);
  int clock_calls_ = 0;
  std::vector<std::string> written_;
  MoveProgressLine line_;
};

TEST_F(MoveProgressLineTest, DrawsAtMostTenTimesASecondAndAsksTheClockRarely) {
  struct Step {
    int64_t to;                       // moves completed after this step
    milliseconds every;               // the clock advance per move
    std::vector<std::string> wanted;  // written in this step
  };
  // 64 moves take 64 ms at 1 ms per move, so every second check draws; at
  // 2 ms per move every check does. The rate counts from the start (5 ms).
  const Step steps[] = {
      {63, milliseconds(1), {}},
      {64, milliseconds(1), {lineOf("Moving: 64 of 1000 done, 1000/s")}},
      {128, milliseconds(1), {}},
      {192, milliseconds(1), {lineOf("Moving: 192 of 1000 done, 1000/s")}},
      {256, milliseconds(2), {lineOf("Moving: 256 of 1000 done, 800/s")}},
  };
  int64_t done = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.to);
    written_.clear();
    moves(done, s.to, 1000, s.every);
    done = s.to;
    EXPECT_EQ(written_, s.wanted);
  }
  EXPECT_EQ(clock_calls_, 1 + 256 / 64);  // the start and each 64th move
}

TEST_F(MoveProgressLineTest, ReportLinesAndTheEndClearTheDrawnLine) {
  line_.hide();
  line_.show();
  EXPECT_TRUE(written_.empty()) << "nothing drawn yet, nothing to clear";
  moves(0, 64, 100, milliseconds(1));
  const std::string drawn = lineOf("Moving: 64 of 100 done, 1000/s");
  line_.hide();
  line_.show();
  line_.finish();
  line_.hide();
  line_.show();
  moves(64, 100, 100, milliseconds(500));
  EXPECT_EQ(written_, (std::vector<std::string>{drawn, kClear, drawn, kClear}));
}

TEST(MoveProgressLine, ANarrowTerminalGetsTheTextCutToFit) {
  struct Case {
    int columns;
    std::string line;
  } const cases[] = {
      {20, "\r  Moving: 64 of 100"},
      {3, "\r  "},
      {1, "\r  "},
      {45, "\r  Moving: 64 of 100 done, 64/s" + std::string(14, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    std::vector<std::string> written;
    auto now = steady_clock::time_point();
    MoveProgressLine line(
        {.terminal = true, .columns = c.columns},
        [&](std::string_view text) { written.emplace_back(text); },
        [&] { return now += std::chrono::seconds(1); });
    for (int64_t done = 1; done <= 64; ++done) {
      line.moved(done, 100);
    }
    EXPECT_EQ(written, std::vector<std::string>{c.line});
  }
}

TEST(MoveProgressText, SaysDoneOfTotalAndTheRate) {
  EXPECT_EQ(moveProgressText(0, 0, 0), "Moving: 0 of 0 done, 0/s");
  EXPECT_EQ(moveProgressText(1234567, 1000000000, 98765),
            "Moving: 1234567 of 1000000000 done, 98765/s");
}

}  // namespace
}  // namespace tolvasp
