/*
 * Carries finished log text to a file descriptor or into memory. LogBackend::Log takes a record's
 * formatted text, wraps it in colour sequences if asked, and passes it to LineLogger::output,
 * which adds the header and final newline and gives its Writer the whole line in one call. An
 * FdWriter on standard error goes through the one HeldOutput of standardError, which gathers text
 * between hold and release; other descriptors are written directly. LineLogger keeps its own mutex
 * locked while it calls the writer, whose lock, if it has one, is taken second.
 */
#include "logging/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/pathtext.h"
#include "logging/logger.h"

namespace tolvasp::logging {

namespace {

// write may accept only part of the data, so the loop goes on with the rest. On an error the bytes
// already accepted stay written. Empty data makes no system call, which lets flushLocked run on an
// empty buffer.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Status::fromErrno("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

}  // namespace

Status HeldOutput::write(std::string_view data) {
  MutexLock lock(&mu_);
  if (!held_) {
    return writeAll(fd_, data);
  }
  // Held text goes out before new text that would not fit, which keeps the order. With a capacity
  // of 100 and 90 bytes held, 20 more flush the 90 and then start the buffer anew. If that flush
  // fails, the new data is not written either.
  if (buffer_.size() + data.size() > kCapacity) {
    if (Status s = flushLocked(); !s.ok()) {
      return s;
    }
    // Too large even for the empty buffer, so it bypasses it.
    if (data.size() > kCapacity) {
      return writeAll(fd_, data);
    }
  }
  buffer_.append(data);
  return Status();
}

void HeldOutput::hold() {
  MutexLock lock(&mu_);
  if (buffer_.capacity() < kCapacity) {
    buffer_.reserve(kCapacity);
  }
  // Text held by an earlier hold stays in the buffer, so a second call does no harm.
  held_ = true;
}

// Writes out what is held but leaves holding on.
void HeldOutput::flush() {
  MutexLock lock(&mu_);
  (void)flushLocked();
}

void HeldOutput::release() {
  MutexLock lock(&mu_);
  // Cleared under the same lock as the flush, so no direct write can overtake the held text.
  held_ = false;
  (void)flushLocked();
}

// The caller holds mu_. The buffer is emptied even when the write fails: a retry could repeat
// bytes that already went out.
Status HeldOutput::flushLocked() {
  Status s = writeAll(fd_, buffer_);
  buffer_.clear();
  return s;
}

HeldOutput& standardError() {
  static HeldOutput* out = new HeldOutput(STDERR_FILENO);  // never destroyed:
  return *out;  // threads may still log while the process exits
}

Status FdWriter::write(std::string_view data) {
  // Writers on this descriptor share one buffer, so lines of different loggers keep their order
  // while held.
  if (fd_ == STDERR_FILENO) {
    return standardError().write(data);
  }
  return writeAll(fd_, data);
}

Status StringWriter::write(std::string_view data) {
  MutexLock lock(&mu_);
  text_.append(data);
  return Status();
}

std::string StringWriter::text() const {
  MutexLock lock(&mu_);
  return text_;
}

void StringWriter::clear() {
  MutexLock lock(&mu_);
  text_.clear();
}

Status LineLogger::output(std::string_view text,
                          const std::source_location* caller) {
  // The flags are read once; the clock is read before the lock, as the time
  // of the call, and only for a header that shows it.
  const int flags = flags_.load(std::memory_order_relaxed);
  std::chrono::system_clock::time_point now;
  if ((flags & (kDate | kTime | kMicroseconds)) != 0) {
    now = std::chrono::system_clock::now();
  }
  MutexLock lock(&mu_);
  if (out_ == nullptr) {
    return Status::error("logger: no writer");
  }
  // A line that is the text as it is goes out without a copy.
  constexpr int kHeader =
      kDate | kTime | kMicroseconds | kLongFile | kShortFile;
  // Empty text takes the long way, which gives it its newline.
  if ((flags & kHeader) == 0 && prefix_.empty() && !text.empty() &&
      text.back() == '\n') {
    return out_->write(text);
  }
  std::string line;
  line.reserve(prefix_.size() + text.size() + 64);
  if ((flags & kMsgPrefix) == 0) {
    line += prefix_;
  }
  if ((flags & (kDate | kTime | kMicroseconds)) != 0) {
    // floor, unlike a cast, rounds down before 1970 too, so the fraction below stays within 0 to
    // 999999: -0.25 s gives second -1 and 750000 microseconds.
    auto secs = std::chrono::floor<std::chrono::seconds>(now);
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    if ((flags & kUtc) != 0) {
      gmtime_r(&tt, &tm);
    } else {
      localtime_r(&tt, &tm);
    }
    char buf[64];
    if ((flags & kDate) != 0) {
      std::snprintf(buf, sizeof buf, "%04d/%02d/%02d ", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday);
      line += buf;
    }
    // kMicroseconds alone also prints the time of day, since the fraction continues it.
    if ((flags & (kTime | kMicroseconds)) != 0) {
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min,
                    tm.tm_sec);
      line += buf;
      if ((flags & kMicroseconds) != 0) {
        auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(now - secs);
        std::snprintf(buf, sizeof buf, ".%06lld",
                      static_cast<long long>(micros.count()));
        line += buf;
      }
      line += ' ';
    }
  }
  if ((flags & (kShortFile | kLongFile)) != 0) {
    std::string_view file = "???";
    unsigned line_number = 0;
    if (caller != nullptr && caller->file_name() != nullptr &&
        caller->file_name()[0] != '\0') {
      file = caller->file_name();
      line_number = caller->line();
    }
    if ((flags & kShortFile) != 0) {
      file = lastElement(file);
    }
    line += file;
    line += ':';
    line += std::to_string(line_number);
    line += ": ";
  }
  if ((flags & kMsgPrefix) != 0) {
    line += prefix_;
  }
  line += text;
  if (text.empty() || text.back() != '\n') {
    line += '\n';
  }
  // One write per line, under the lock, so that lines never interleave.
  return out_->write(line);
}

std::string LineLogger::prefix() const {
  MutexLock lock(&mu_);
  return prefix_;
}

void LineLogger::setPrefix(std::string prefix) {
  MutexLock lock(&mu_);
  prefix_ = std::move(prefix);
}

int LineLogger::flags() const {
  return flags_.load(std::memory_order_relaxed);
}

// Takes no lock: a line already under way keeps the flags it read at its start.
void LineLogger::setFlags(int flags) {
  flags_.store(flags, std::memory_order_relaxed);
}

std::shared_ptr<LineLogger> NewLineLogger(int fd, std::string prefix,
                                          int flags) {
  return std::make_shared<LineLogger>(std::make_shared<FdWriter>(fd),
                                      std::move(prefix), flags);
}

std::shared_ptr<LineLogger> NewLineLogger(std::shared_ptr<Writer> out,
                                          std::string prefix, int flags) {
  return std::make_shared<LineLogger>(std::move(out), std::move(prefix), flags);
}

std::string ColorSeq(Color color) {
  return "\033[" + std::to_string(static_cast<int>(color)) + "m";
}

std::string ColorSeqBold(Color color) {
  return "\033[" + std::to_string(static_cast<int>(color)) + ";1m";
}

namespace {

// Indexed by level; INFO has no colour.
constexpr std::array<int, 6> kLevelColors = {
    kColorMagenta, kColorRed, kColorYellow, kColorGreen, 0, kColorCyan};

}  // namespace

// Built once, on first use, and indexed by level; INFO's entry stays an empty string.
const std::array<std::string, 6>& colors() {
  static const std::array<std::string, 6> table = [] {
    std::array<std::string, 6> t;
    for (size_t i = 0; i < t.size(); ++i) {
      if (kLevelColors[i] != 0) {
        t[i] = ColorSeq(static_cast<Color>(kLevelColors[i]));
      }
    }
    return t;
  }();
  return table;
}

const std::array<std::string, 6>& boldcolors() {
  static const std::array<std::string, 6> table = [] {
    std::array<std::string, 6> t;
    for (size_t i = 0; i < t.size(); ++i) {
      if (kLevelColors[i] != 0) {
        t[i] = ColorSeqBold(static_cast<Color>(kLevelColors[i]));
      }
    }
    return t;
  }();
  return table;
}

Status LogBackend::Log(Level level, int calldepth, Record* record) {
  if (Logger == nullptr) {
    return Status::error("logger: no line logger");
  }
  // An empty file name means the call site is unknown, which output expects as null.
  const std::source_location* caller =
      record->Caller.file_name()[0] != '\0' ? &record->Caller : nullptr;
  if (!Color) {
    return Logger->output(record->Formatted(calldepth + 1), caller);
  }
  std::string_view color;
  size_t index = static_cast<size_t>(level);
  // A non-empty ColorConfig entry wins; a missing or empty one falls back to the built-in table.
  // Levels outside both get no colour, and the sign test keeps a negative level, huge as size_t,
  // from being used as an index.
  if (level >= CRITICAL && index < ColorConfig.size() &&
      !ColorConfig[index].empty()) {
    color = ColorConfig[index];
  } else if (level >= CRITICAL && level <= DEBUG) {
    color = colors()[index];
  }
  std::string text(color);
  text += record->Formatted(calldepth + 1);
  text += kResetSeq;
  return Logger->output(text, caller);
}

std::shared_ptr<LogBackend> NewLogBackend(std::shared_ptr<LineLogger> logger) {
  return std::make_shared<LogBackend>(std::move(logger));
}

}  // namespace tolvasp::logging
