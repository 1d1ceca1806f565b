// For the tests of the movers (execution, the journal, undo): an observer
// that logs each move in the report's words, as the run driver's observers
// do, so that a test reads the moves in the order a user would, and one that
// keeps the calls made to it.
#ifndef TOLVASP_APP_RENAME_APPLYING_OBSERVER_TESTING_H_
#define TOLVASP_APP_RENAME_APPLYING_OBSERVER_TESTING_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "app/rename/applying/observer.h"
#include "base/quote.h"
#include "logging/log.h"
#include "logging/logger.h"

namespace tolvasp {
namespace testing {

// A run's lines (names as shown()) or an undo's (names as they are).
class LoggedMoves : public MoveObserver {
 public:
  enum Kind { kRun, kUndo };
  explicit LoggedMoves(Kind kind = kRun, bool quiet = false)
      : kind_(kind), quiet_(quiet) {}

  void starting(int64_t) override {
    if (!quiet_) {
      log().Infof("\n%s\n", "Renaming paths...");
    }
  }
  void made(std::string_view from, std::string_view to, bool) override {
    if (!quiet_) {
      log().Infof("  [DONE] %s -> %s", name(from), name(to));
    }
  }
  void notMoved(std::string_view from, std::string_view to) override {
    if (!quiet_) {
      log().Infof("  [NOT MOVED] %s -> %s", from, to);
    }
  }
  void failed(std::string_view from, std::string_view to,
              const Status& why) override {
    log().Errorf("  [ERROR] %s -> %s: %s", from, to, why.message());
  }
  void skipped(std::string_view from, std::string_view to) override {
    log().Errorf(
        "  [SKIPPED] %s -> %s: an enclosing path could not be restored", from,
        to);
  }

 private:
  static logging::Logger& log() {
    static logging::Logger logger = logging::MustGetLogger("tolvasp");
    return logger;
  }
  std::string name(std::string_view path) const {
    return kind_ == kRun ? shown(path) : std::string(path);
  }

  const Kind kind_;
  const bool quiet_;
};

}  // namespace testing
}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_APPLYING_OBSERVER_TESTING_H_
