// Leveled logger: the Formatter interface, the string formatter compiled
// from "%{verb:layout}" placeholders, the shared formatter and
// backendFormatter. Compiled formatters are safe on any number of threads;
// the shared formatter is read and replaced under a reader-writer lock.
#ifndef TOLVASP_LOGGING_FORMAT_H_
#define TOLVASP_LOGGING_FORMAT_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/backend.h"
#include "logging/level.h"
#include "logging/printf.h"

namespace tolvasp::logging {

// Turns a record into its line.
class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the formatted record to *out; calldepth as for Backend::Log.
  virtual Status Format(int calldepth, Record* record, std::string* out) = 0;
  // Whether every line Format writes is the record's message and nothing
  // else, so that the message can stand for the line; false unless the
  // formatter knows.
  virtual bool messageOnly() const { return false; }
};

// Verb codes of a compiled string formatter, in verb-table order.
enum fmtVerb : int {
  kFmtVerbTime = 0,
  kFmtVerbLevel,
  kFmtVerbId,
  kFmtVerbPid,
  kFmtVerbProgram,
  kFmtVerbModule,
  kFmtVerbMessage,
  kFmtVerbLongfile,
  kFmtVerbShortfile,
  kFmtVerbLongpkg,
  kFmtVerbShortpkg,
  kFmtVerbLongfunc,
  kFmtVerbShortfunc,
  kFmtVerbCallpath,
  kFmtVerbLevelColor,
  kFmtVerbUnknown,  // a name outside the table; never stored
  kFmtVerbStatic,   // static text, held in the layout
};

// One piece of a compiled format. For verbs other than time, callpath and
// color the layout is a printf conversion ("%s", "%05d").
struct part {
  fmtVerb verb;
  std::string layout;
};

// The formatter NewStringFormatter compiles.
//
// Time layouts are strftime formats (local time) with two additions: "%.Nf"
// (N = 1..9) prints a dot and up to N fraction digits of the second with
// trailing zeros dropped (nothing when all are zero), and "%:z" prints "Z"
// at offset zero, else the offset as +hh:mm. The default layout is
// "%Y-%m-%dT%H:%M:%S%.3f%:z".
//
// File verbs print the logging call's file and line, function verbs its
// function: a C++ name a::b::C::f has the package path "a/b/C" (longpkg),
// package "C" (shortpkg) and function "f" (longfunc, shortfunc); a function
// outside any namespace or class has none, and prints "???" for all four.
// callpath walks the stack with backtrace() and names frames through
// dladdr(), so it names only functions in the dynamic symbol table (link
// with -rdynamic); unnamed frames contribute nothing but their separator.
class stringFormatter final : public Formatter {
 public:
  explicit stringFormatter(std::vector<part> parts)
      : parts_(std::move(parts)),
        message_only_(parts_.size() == 1 && parts_[0].verb == kFmtVerbMessage &&
                      parts_[0].layout == "%s") {}
  Status Format(int calldepth, Record* record, std::string* out) override;
  // True for the one part "%{message}".
  bool messageOnly() const override { return message_only_; }
  const std::vector<part>& parts() const { return parts_; }

 private:
  std::vector<part> parts_;
  bool message_only_;
};

// Compiles format. Fails with "logger: invalid log format: <format>" when
// it holds no placeholder and "logger: unknown variable: <name>" for a verb
// outside the table; *out is set only on success.
Status NewStringFormatter(std::string_view format,
                          std::shared_ptr<Formatter>* out);
// NewStringFormatter, for constant formats: on failure it writes "Failed to
// initialized string formatter: <message>" to standard error and aborts.
std::shared_ptr<Formatter> MustStringFormatter(std::string_view format);

// The format of the bare-message formatter, and that formatter.
inline constexpr std::string_view kBareMessageFormat = "%{message}";
std::shared_ptr<Formatter> bareMessageFormatter();
// The compact diagnostic formatter: level letter, MMDD hh:mm:ss.ffffff,
// process ID, file:line, "] " and the message.
inline constexpr std::string_view kDiagnosticFormat =
    "%{level:.1s}%{time:%m%d %H:%M:%S%.6f} %{pid} %{shortfile}] %{message}";
std::shared_ptr<Formatter> diagnosticFormatter();

// Replaces the shared formatter, which moduleLeveled backends take on their
// first Log (ones that already logged keep theirs).
void SetFormatter(std::shared_ptr<Formatter> formatter);
std::shared_ptr<Formatter> getFormatter();

// A backend that imposes its own formatter on every record it forwards.
class backendFormatter final : public Backend {
 public:
  backendFormatter(std::shared_ptr<Backend> b, std::shared_ptr<Formatter> f)
      : b_(std::move(b)), f_(std::move(f)) {}
  // Forwards a copy of the record with formatter f, calldepth + 1.
  Status Log(Level level, int calldepth, Record* record) override;

 private:
  std::shared_ptr<Backend> b_;
  std::shared_ptr<Formatter> f_;
};

std::shared_ptr<Backend> NewBackendFormatter(std::shared_ptr<Backend> b,
                                             std::shared_ptr<Formatter> f);

}  // namespace tolvasp::logging

#endif  // TOLVASP_LOGGING_FORMAT_H_
