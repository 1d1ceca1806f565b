// Leveled logger: records, named loggers and the process-wide defaults.
// Loggers are cheap values; any number of threads may log at once: record
// IDs come from an atomic counter and each record belongs to one call. The
// time source, like the shared backend, is set while no other thread logs.
#ifndef TOLVASP_LOGGING_LOGGER_H_
#define TOLVASP_LOGGING_LOGGER_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/backend.h"
#include "logging/format.h"
#include "logging/level.h"

namespace tolvasp::logging {

// One log event. Message and Formatted render lazily and cache their result.
class Record {
 public:
  uint64_t ID = 0;  // 1 for the first record of the process
  std::chrono::system_clock::time_point Time;
  std::string Module;
  logging::Level Level = DEBUG;
  std::vector<Value> Args;
  // Where the logging call was made; an empty file name when unknown.
  std::source_location Caller;

  // The rendered message: Redactor arguments are first replaced by their
  // Redacted values; then the format printf-style with Args, or without a
  // format every argument in its default form, single spaces between.
  const std::string& Message();
  // The record as its formatter (the shared one when none is set) turns it
  // into a line; cached once non-empty, as the message when that is all
  // the formatter writes.
  const std::string& Formatted(int calldepth);

  // The call's format; none for calls without one.
  // Setting the format drops a message rendered before.
  void setFormat(std::optional<std::string> format) {
    fmt_ = std::move(format);
    message_ = MessageSlot();
  }
  const std::optional<std::string>& format() const { return fmt_; }
  // A new formatter drops the line cached from the old one.
  void setFormatter(std::shared_ptr<Formatter> formatter) {
    if (formatter != formatter_) {
      formatted_.clear();
    }
    formatter_ = std::move(formatter);
  }
  const std::shared_ptr<Formatter>& formatter() const { return formatter_; }

 private:
  // Lends the record to its backend with another formatter in place of a
  // copy, and puts the record's own formatter and line back after.
  friend class backendFormatter;

  // The rendered message. Shared by the copies a fan-out backend makes, so
  // that a record is rendered once however many backends write it; a record
  // never copied keeps it in place, without an allocation. Making a copy
  // changes the original, so it takes the same thread as using it.
  class MessageSlot {
   public:
    MessageSlot() = default;
    MessageSlot(const MessageSlot& other) : shared_(other.share()) {}
    MessageSlot& operator=(const MessageSlot& other) {
      shared_ = other.share();
      own_.reset();
      return *this;
    }
    MessageSlot(MessageSlot&&) = default;
    MessageSlot& operator=(MessageSlot&&) = default;
    std::optional<std::string>& get() { return shared_ ? *shared_ : own_; }

   private:
    // Copied, not moved: a reference to the message stays good.
    const std::shared_ptr<std::optional<std::string>>& share() const {
      if (shared_ == nullptr) {
        shared_ = std::make_shared<std::optional<std::string>>(own_);
      }
      return shared_;
    }
    std::optional<std::string> own_;
    mutable std::shared_ptr<std::optional<std::string>> shared_;
  };

  MessageSlot message_;
  std::optional<std::string> fmt_;
  std::shared_ptr<Formatter> formatter_;
  std::string formatted_;
};

// The first argument of a plain logging call, with the caller's location.
struct LocatedValue {
  template <typename T>
  requires std::constructible_from<Value, T&&> LocatedValue(
      T&& v, std::source_location where = std::source_location::current())
      : value(std::forward<T>(v)), caller(where) {}
  Value value;
  std::source_location caller;
};

// The format of an f logging call, with the caller's location.
struct LocatedFormat {
  template <typename T>
  requires std::convertible_to<const T&, std::string_view> LocatedFormat(
      const T& text,
      std::source_location where = std::source_location::current())
      : format(std::string_view(text)), caller(where) {}
  std::string_view format;
  std::source_location caller;
};

// A named logger. It writes through the shared backend unless it has one of
// its own; the level check always asks the shared backend.
class Logger {
 public:
  std::string Module;
  int ExtraCalldepth = 0;  // added to the call depth handed to backends

  // Gives this logger its own backend.
  void SetBackend(std::shared_ptr<LeveledBackend> backend);
  // Whether the shared backend lets records of level through for Module.
  bool IsEnabledFor(Level level) const;

  // Logs one call: nothing at all (no record, no ID) unless enabled; then a
  // record with the next ID goes to the backend, whose error is dropped.
  // No format (nullopt) means a call without one.
  void log(Level level, std::optional<std::string_view> format,
           std::vector<Value> args, const std::source_location& caller) const;

  // One method pair per level: the plain form renders its arguments in
  // their default form with spaces between (no arguments: an empty line);
  // the f form renders the format printf-style.
#define TOLVASP_LOGGING_LEVEL_METHODS(Name, level)                   \
  void Name(const std::source_location& caller =                     \
                std::source_location::current()) const {             \
    log(level, std::nullopt, {}, caller);                            \
  }                                                                  \
  template <typename... A>                                           \
  requires(std::constructible_from<Value, A&&> && ...) void Name(    \
      LocatedValue first, A&&... rest) const {                       \
    log(level, std::nullopt,                                         \
        values(std::move(first.value), std::forward<A>(rest)...),    \
        first.caller);                                               \
  }                                                                  \
  template <typename... A>                                           \
  requires(std::constructible_from<Value, A&&> && ...) void Name##f( \
      LocatedFormat format, A&&... args) const {                     \
    log(level, format.format, values(std::forward<A>(args)...),      \
        format.caller);                                              \
  }

  TOLVASP_LOGGING_LEVEL_METHODS(Critical, CRITICAL)
  TOLVASP_LOGGING_LEVEL_METHODS(Error, ERROR)
  TOLVASP_LOGGING_LEVEL_METHODS(Warning, WARNING)
  TOLVASP_LOGGING_LEVEL_METHODS(Notice, NOTICE)
  TOLVASP_LOGGING_LEVEL_METHODS(Info, INFO)
  TOLVASP_LOGGING_LEVEL_METHODS(Debug, DEBUG)
#undef TOLVASP_LOGGING_LEVEL_METHODS

  // Fatal logs at CRITICAL, then ends the process with status 1 at once
  // (no unwinding, no static destructors).
  template <typename... A>
  requires(std::constructible_from<Value, A&&>&&...)
      [[noreturn]] void Fatal(LocatedValue first, A&&... rest) const {
    log(CRITICAL, std::nullopt,
        values(std::move(first.value), std::forward<A>(rest)...), first.caller);
    exitNow();
  }
  template <typename... A>
  requires(std::constructible_from<Value, A&&>&&...)
      [[noreturn]] void Fatalf(LocatedFormat format, A&&... args) const {
    log(CRITICAL, format.format, values(std::forward<A>(args)...),
        format.caller);
    exitNow();
  }
  // Panic logs at CRITICAL, then throws std::runtime_error with the
  // rendered message: a programming error, not an expected failure.
  template <typename... A>
  requires(std::constructible_from<Value, A&&>&&...)
      [[noreturn]] void Panic(LocatedValue first, A&&... rest) const {
    std::vector<Value> args{std::move(first.value),
                            Value(std::forward<A>(rest))...};
    std::string message = Sprint(args);
    log(CRITICAL, std::nullopt, std::move(args), first.caller);
    throwPanic(std::move(message));
  }
  template <typename... A>
  requires(std::constructible_from<Value, A&&>&&...)
      [[noreturn]] void Panicf(LocatedFormat format, A&&... args) const {
    std::vector<Value> values{Value(std::forward<A>(args))...};
    std::string message = Sprintf(format.format, values);
    log(CRITICAL, format.format, std::move(values), format.caller);
    throwPanic(std::move(message));
  }

 private:
  // The arguments moved into a vector: a braced list would copy each one,
  // the texts included.
  template <typename... A>
  static std::vector<Value> values(A&&... args) {
    std::vector<Value> out;
    out.reserve(sizeof...(A));
    (out.emplace_back(std::forward<A>(args)), ...);
    return out;
  }
  [[noreturn]] static void exitNow();
  [[noreturn]] static void throwPanic(std::string message);

  std::shared_ptr<LeveledBackend> backend_;
  bool haveBackend_ = false;
};

// A logger for module with no backend of its own; never fails.
Logger MustGetLogger(std::string_view module);

// Restores the defaults: record counter 0, a line logger on standard error
// with date and time in a LogBackend without colour as the shared backend
// (level DEBUG for ""), the bare-message formatter, the wall clock.
void Reset();

// Where record times come from (the wall clock by default).
using TimeSource = std::function<std::chrono::system_clock::time_point()>;
void setTimeSource(TimeSource now);

}  // namespace tolvasp::logging

#endif  // TOLVASP_LOGGING_LOGGER_H_
