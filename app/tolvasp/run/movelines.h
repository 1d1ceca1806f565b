// What a user sees of the moves of a rename run and of an undo: the
// observers that execution and undo tell each move, writing the report's
// lines and, on a terminal, the progress line. Made by the run driver;
// called one at a time (the movers hold a lock while on threads).
#ifndef TOLVASP_APP_TOLVASP_RUN_MOVELINES_H_
#define TOLVASP_APP_TOLVASP_RUN_MOVELINES_H_

#include <cstdint>
#include <string_view>

#include "app/rename/applying/observer.h"
#include "app/tolvasp/run/moveprogress.h"

namespace tolvasp {

// A rename run's lines: "Renaming paths..." at the start and
// "  [DONE] <source> -> <target>" per move (none when quiet), the names
// shown as a terminal may print them; progress (when not null) counts the
// planned renames and is cleared around each line.
class RunLines : public MoveObserver {
 public:
  RunLines(bool quiet, MoveProgressLine* progress)
      : quiet_(quiet), progress_(progress) {}

  void starting(int64_t planned) override;
  void made(std::string_view from, std::string_view to, bool planned) override;
  void batchOver() override;
  void finished() override;

 private:
  const bool quiet_;
  MoveProgressLine* const progress_;
  int64_t planned_ = 0;
  int64_t done_ = 0;
};

// An undo's lines, each record as its move back ended: "  [DONE] <target>
// -> <source>" and "  [NOT MOVED] ..." (none when quiet), and the errors
// "  [ERROR] ...: <error>" and "  [SKIPPED] ...", which quiet keeps.
class UndoLines : public MoveObserver {
 public:
  explicit UndoLines(bool quiet) : quiet_(quiet) {}

  void made(std::string_view from, std::string_view to, bool planned) override;
  void notMoved(std::string_view from, std::string_view to) override;
  void failed(std::string_view from, std::string_view to,
              const Status& why) override;
  void skipped(std::string_view from, std::string_view to) override;
  void batchOver() override;

 private:
  const bool quiet_;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_MOVELINES_H_
