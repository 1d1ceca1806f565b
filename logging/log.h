// Leveled logger: the line logger (prefix, optional date/time/file header,
// one write per line under its lock) and LogBackend, the backend that writes
// each record as one line through it, optionally coloured by level. Safe on
// any number of threads: lines never interleave.
#ifndef TOLVASP_LOGGING_LOG_H_
#define TOLVASP_LOGGING_LOG_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/threads/mutex.h"
#include "logging/backend.h"
#include "logging/level.h"

namespace tolvasp::logging {

// Where a line logger's bytes go.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data; an error when that failed (part may be written).
  virtual Status write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own: one write(2) per call,
// continued only after a short write or EINTR; on standard error through
// standardError(), which may hold the bytes.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status write(std::string_view data) override;

 private:
  int fd_;
};

// Bytes bound for one descriptor, written at once or, while held, gathered
// in a buffer of kCapacity bytes that goes out in one write(2) when full,
// flushed or released. Every FdWriter on standard error goes through
// standardError(); whatever else writes to that descriptor flushes it first,
// so the bytes and their order stay those of unbuffered writes. Thread-safe.
class HeldOutput {
 public:
  static constexpr size_t kCapacity = 64 * 1024;
  explicit HeldOutput(int fd) : fd_(fd) {}

  // Writes data, or appends it while held; the write error, if any (the
  // bytes of a failed write are dropped, part may be written).
  Status write(std::string_view data);
  // From now on writes are gathered until release.
  void hold();
  // Writes what is gathered, and keeps holding. Best effort, as for the
  // logger's records: a failed write drops the bytes.
  void flush();
  // Flushes, then writes go straight out again.
  void release();

 private:
  Status flushLocked() REQUIRES(mu_);  // writes and empties the buffer
  Mutex mu_;
  const int fd_;
  bool held_ GUARDED_BY(mu_) = false;
  std::string buffer_ GUARDED_BY(mu_);
};

// The process's held output on standard error.
HeldOutput& standardError();

// Collects everything written, for tests of code that logs. Thread-safe.
class StringWriter final : public Writer {
 public:
  Status write(std::string_view data) override;
  std::string text() const;  // all bytes written so far
  void clear();

 private:
  mutable Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// Writes lines: the prefix, the header its flags ask for, the text and a
// line feed unless the text already ends with one; each line in one write
// under the logger's lock.
class LineLogger {
 public:
  static constexpr int kDate = 1;          // 2009/01/23
  static constexpr int kTime = 2;          // 01:23:23
  static constexpr int kMicroseconds = 4;  // 01:23:23.123123 (with kTime)
  static constexpr int kLongFile = 8;      // /a/b/c/d.cc:23
  static constexpr int kShortFile = 16;    // d.cc:23 (wins over kLongFile)
  static constexpr int kUtc = 32;          // date and time in UTC
  static constexpr int kMsgPrefix = 64;    // prefix after the header
  static constexpr int kStdFlags = kDate | kTime;

  LineLogger(std::shared_ptr<Writer> out, std::string prefix, int flags)
      : out_(std::move(out)), prefix_(std::move(prefix)), flags_(flags) {}

  // Writes text as one line; the file flags use caller ("???:0" if null).
  // The writer's error, if any.
  Status output(std::string_view text,
                const std::source_location* caller = nullptr);

  std::string prefix() const;
  void setPrefix(std::string prefix);
  int flags() const;
  void setFlags(int flags);

 private:
  mutable Mutex mu_;
  std::shared_ptr<Writer> out_;
  std::string prefix_ GUARDED_BY(mu_);
  std::atomic<int> flags_;  // read once per line, without the lock
};

// A line logger writing to fd (not owned), e.g. STDERR_FILENO.
std::shared_ptr<LineLogger> NewLineLogger(int fd, std::string prefix,
                                          int flags);
std::shared_ptr<LineLogger> NewLineLogger(std::shared_ptr<Writer> out,
                                          std::string prefix, int flags);

// ANSI colour numbers, and the sequences built from them: ESC "[<n>m" and,
// bold, ESC "[<n>;1m".
enum Color : int {
  kColorBlack = 30,
  kColorRed,
  kColorGreen,
  kColorYellow,
  kColorBlue,
  kColorMagenta,
  kColorCyan,
  kColorWhite,
};
std::string ColorSeq(Color color);
std::string ColorSeqBold(Color color);
inline constexpr std::string_view kResetSeq = "\033[0m";
// The colour of each level (INFO has none: empty texts), plain and bold.
const std::array<std::string, 6>& colors();
const std::array<std::string, 6>& boldcolors();

// Writes each record as one line through a line logger.
class LogBackend final : public Backend {
 public:
  explicit LogBackend(std::shared_ptr<LineLogger> logger)
      : Logger(std::move(logger)) {}

  // The record's formatted line, wrapped in its level's colour and the reset
  // sequence when Color is on; the line logger's error, if any.
  Status Log(Level level, int calldepth, Record* record) override;

  std::shared_ptr<LineLogger> Logger;
  bool Color = false;
  // Per-level colour sequences; a non-empty entry overrides colors().
  std::vector<std::string> ColorConfig;
};

// A LogBackend over logger, colour off.
std::shared_ptr<LogBackend> NewLogBackend(std::shared_ptr<LineLogger> logger);

}  // namespace tolvasp::logging

#endif  // TOLVASP_LOGGING_LOG_H_
