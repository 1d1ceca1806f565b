/*
 * Turns each reported move into a log line, passing paths through shown(). A rename run also feeds
 * a progress line, which must be wiped before a log line and redrawn after it. Both classes write
 * through one logger, built on first use.
 */
#include "app/tolvasp/run/movelines.h"

#include "base/color.h"
#include "base/quote.h"
#include "logging/log.h"
#include "logging/logger.h"

namespace tolvasp {
namespace {

logging::Logger& log() {
  static logging::Logger logger = logging::MustGetLogger("tolvasp");
  return logger;
}

}  // namespace

void RunLines::starting(int64_t planned) {
  // Stored even when quiet, because made() passes it on as the total.
  planned_ = planned;
  if (!quiet_) {
    log().Infof("\n%s\n", bold("Renaming paths..."));
  }
}

void RunLines::made(std::string_view from, std::string_view to, bool planned) {
  // Comes before the quiet check, so a quiet run still advances its progress line. With 64 planned
  // renames and one temporary step, done_ ends at 64.
  if (planned && progress_ != nullptr) {
    progress_->moved(++done_, planned_);
  }
  if (quiet_) {
    return;
  }
  if (progress_ != nullptr) {
    progress_->hide();
  }
  log().Infof("  [%s] %s -> %s", green("DONE"), shown(from), shown(to));
  if (progress_ != nullptr) {
    progress_->show();
  }
}

void RunLines::batchOver() {
  logging::standardError().flush();
}

void RunLines::finished() {
  if (progress_ != nullptr) {
    // Later calls to moved(), hide() or show() then draw nothing.
    progress_->finish();
  }
}

void UndoLines::made(std::string_view from, std::string_view to, bool) {
  if (!quiet_) {
    log().Infof("  [%s] %s -> %s", green("DONE"), shown(from), shown(to));
  }
}

void UndoLines::notMoved(std::string_view from, std::string_view to) {
  if (!quiet_) {
    log().Infof("  [NOT MOVED] %s -> %s", shown(from), shown(to));
  }
}

void UndoLines::failed(std::string_view from, std::string_view to,
                       const Status& why) {
  log().Errorf("  [ERROR] %s -> %s: %s", shown(from), shown(to), why.message());
}

void UndoLines::skipped(std::string_view from, std::string_view to) {
  log().Errorf("  [SKIPPED] %s -> %s: an enclosing path could not be restored",
               shown(from), shown(to));
}

void UndoLines::batchOver() {
  // Not tied to quiet_, since a quiet undo still logs errors.
  logging::standardError().flush();
}

}  // namespace tolvasp
