#include "app/tolvasp/run/moveprogress.h"

#include <fmt/format.h>

#include <utility>

namespace tolvasp {
namespace {

// Looking at the clock for every move would cost more than the display.
constexpr int64_t kCheckEvery = 64;
constexpr std::chrono::milliseconds kRedrawAfter(100);
// The indent and the column the cursor rests in, as for the walk's line.
constexpr int kReservedColumns = 3;

}  // namespace

std::string moveProgressText(int64_t done, int64_t total, int64_t per_second) {
  return fmt::format("Moving: {} of {} done, {}/s", done, total, per_second);
}

MoveProgressLine::MoveProgressLine(const ProgressScreen& screen, Write write,
                                   Clock now)
    : screen_(screen),
      write_(write ? std::move(write) : Write(writeProgress)),
      now_(now ? std::move(now) : Clock(std::chrono::steady_clock::now)),
      start_(now_()) {}

void MoveProgressLine::moved(int64_t done, int64_t total) {
  if (finished_ || ++calls_ % kCheckEvery != 0) {
    return;
  }
  const auto at = now_();
  if (!line_.empty() && at - drawn_at_ < kRedrawAfter) {
    return;
  }
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(at - start_)
          .count();
  const int64_t rate = micros > 0 ? done * 1000000 / micros : done;
  drawn_at_ = at;
  std::string text = moveProgressText(done, total, rate);
  // A row that wraps could not be overwritten; the text is plain ASCII.
  if (screen_.columns > 0 &&
      text.size() + kReservedColumns > static_cast<size_t>(screen_.columns)) {
    text.resize(screen_.columns > kReservedColumns
                    ? static_cast<size_t>(screen_.columns - kReservedColumns)
                    : 0);
  }
  line_ = progressTextLine(text, screen_);
  write_(line_);
}

void MoveProgressLine::hide() {
  if (!line_.empty()) {
    write_(progressTextLine("", screen_) + "\r");
  }
}

void MoveProgressLine::show() {
  if (!line_.empty()) {
    write_(line_);
  }
}

void MoveProgressLine::finish() {
  hide();
  line_.clear();
  finished_ = true;
}

}  // namespace tolvasp
