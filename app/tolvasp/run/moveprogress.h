// The one-line display of how far the moves of a run have come, kept on a
// terminal's standard error while execution runs: moves done of the total
// and the rate, redrawn at most ten times a second. The run driver makes one
// only when standard error is a terminal. Execution thread only.
#ifndef TOLVASP_APP_TOLVASP_RUN_MOVEPROGRESS_H_
#define TOLVASP_APP_TOLVASP_RUN_MOVEPROGRESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/tolvasp/run/progress.h"

namespace tolvasp {

// The text of the line: "Moving: <done> of <total> done, <rate>/s".
std::string moveProgressText(int64_t done, int64_t total, int64_t per_second);

class MoveProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Write = std::function<void(std::string_view)>;

  // Lines fitted to screen go to write (standard error when empty); the
  // rate counts from now as now() tells it. Writes nothing yet.
  explicit MoveProgressLine(const ProgressScreen& screen, Write write = {},
                            Clock now = {});

  // The clock is asked every 64th move only; the first time the line is
  // drawn, after that only when a tenth of a second has passed since. On a
  // terminal too narrow for the text, the text is cut to fit.
  void moved(int64_t done, int64_t total);
  // Clears the line if drawn, and draws it again.
  void hide();
  void show();
  // Clears the line if drawn; nothing more is drawn after.
  void finish();

 private:
  ProgressScreen screen_;
  Write write_;
  Clock now_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_at_;
  std::string line_;  // the line last drawn; empty before the first
  int64_t calls_ = 0;
  bool finished_ = false;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_MOVEPROGRESS_H_
