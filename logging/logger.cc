/*
 * Turns a logging call into a record and hands it to a backend. Logger::log asks the shared
 * backend about the level, then numbers and stamps the record and passes it on. A record renders
 * its message and its line on first request and keeps them. The counter and the time source are
 * process-wide, and Reset restores them along with the shared backend and formatter.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "logging/log.h"

namespace tolvasp::logging {
namespace {

constinit std::atomic<uint64_t> g_sequence{0};

std::chrono::system_clock::time_point wallClock() {
  return std::chrono::system_clock::now();
}

TimeSource& timeSource() {
  // Built on first use, so it is ready even for calls made during static initialisation.
  static TimeSource now = wallClock;
  return now;
}

}  // namespace

const std::string& Record::Message() {
  std::optional<std::string>& message = message_.get();
  if (!message.has_value()) {
    // Replaces the arguments in place, so the original values are gone from this record
    // afterwards.
    for (Value& arg : Args) {
      if (arg.kind() == Value::Kind::kRedactor && arg.redactor() != nullptr) {
        arg = arg.redactor()->Redacted();
      }
    }
    message = fmt_.has_value() ? Sprintf(*fmt_, Args) : Sprint(Args);
  }
  return *message;
}

const std::string& Record::Formatted(int calldepth) {
  // An empty line counts as not cached and is formatted again on the next call.
  if (formatted_.empty()) {
    // The shared formatter is counted: SetFormatter may replace it meanwhile.
    std::shared_ptr<Formatter> shared;
    Formatter* f = formatter_.get();
    if (f == nullptr) {
      shared = getFormatter();
      f = shared.get();
    }
    if (f->messageOnly()) {
      return Message();  // the line itself, rendered once
    }
    std::string line;
    // A formatter's error leaves what it wrote; logging never fails.
    (void)f->Format(calldepth + 1, this, &line);
    formatted_ = std::move(line);
  }
  return formatted_;
}

void Logger::SetBackend(std::shared_ptr<LeveledBackend> backend) {
  // Must be read before the move empties the pointer. Null sends the logger back to the shared
  // backend.
  haveBackend_ = backend != nullptr;
  backend_ = std::move(backend);
}

bool Logger::IsEnabledFor(Level level) const {
  return currentBackend()->IsEnabledFor(level, Module);
}

void Logger::log(Level level, std::optional<std::string_view> format,
                 std::vector<Value> args,
                 const std::source_location& caller) const {
  // The level check comes first and always asks the shared backend: a
  // suppressed call makes no record and takes no ID.
  const std::shared_ptr<LeveledBackend>& shared = currentBackend();
  if (!shared->IsEnabledFor(level, Module)) {
    return;
  }
  Record record;
  // fetch_add returns the old value: 0 gives ID 1.
  record.ID = g_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  record.Time = timeSource()();
  record.Module = Module;
  record.Level = level;
  record.Args = std::move(args);
  record.Caller = caller;
  if (format.has_value()) {
    record.setFormat(std::string(*format));
  }
  const std::shared_ptr<LeveledBackend>& backend =
      haveBackend_ ? backend_ : shared;
  (void)backend->Log(level, 2 + ExtraCalldepth, &record);
}

void Logger::exitNow() {
  std::_Exit(1);
}

void Logger::throwPanic(std::string message) {
  throw std::runtime_error(message);
}

Logger MustGetLogger(std::string_view module) {
  Logger logger;
  logger.Module = std::string(module);
  return logger;
}

void Reset() {
  g_sequence.store(0, std::memory_order_relaxed);
  SetBackend(
      NewLogBackend(NewLineLogger(STDERR_FILENO, "", LineLogger::kStdFlags)))
      ->SetLevel(DEBUG, "");
  SetFormatter(bareMessageFormatter());
  setTimeSource(nullptr);
}

void setTimeSource(TimeSource now) {
  // An empty function selects the wall clock, so log can call the source unchecked.
  timeSource() = now ? std::move(now) : TimeSource(wallClock);
}

}  // namespace tolvasp::logging
