// Leveled logger: argument values and their printf-style rendering, the
// Formatter interface, the string formatter compiled from "%{verb:layout}"
// placeholders, the shared formatter and backendFormatter. Sprintf and
// compiled formatters are safe on any number of threads; the shared
// formatter is read and replaced under a reader-writer lock.
#ifndef TOLVASP_LOGGING_FORMAT_H_
#define TOLVASP_LOGGING_FORMAT_H_

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "logging/backend.h"
#include "logging/level.h"

namespace tolvasp::logging {

class Value;

// An argument that prints something else in its place (a secret, say).
class Redactor {
 public:
  virtual ~Redactor() = default;
  // The value to print instead of this argument.
  virtual Value Redacted() const = 0;
};

// Any type with a message() method that gives a text, such as an error
// status: it prints as that message.
template <typename T>
concept HasMessage = requires(const T& t) {
  { t.message() } -> std::convertible_to<std::string_view>;
};

// One argument of a logging call or of Sprintf: a text, an integer, a
// floating-point number, a boolean, a level, an error message or a
// Redactor. Cheap to copy; immutable.
class Value {
 public:
  enum class Kind {
    kString,
    kInt,
    kUint,
    kDouble,
    kBool,
    kError,
    kLevel,
    kRedactor
  };

  Value() = default;  // the empty text
  Value(std::string text) : text_(std::move(text)) {}
  Value(std::string_view text) : text_(text) {}
  Value(const char* text) : text_(text != nullptr ? text : "<nil>") {}
  template <std::integral T>
  Value(T number) {
    if constexpr (std::is_same_v<T, bool>) {
      kind_ = Kind::kBool;
      int_ = number ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      int_ = number;
    } else {
      kind_ = Kind::kUint;
      uint_ = number;
    }
  }
  template <std::floating_point T>
  Value(T number)
      : kind_(Kind::kDouble), double_(static_cast<double>(number)) {}
  Value(Level level) : kind_(Kind::kLevel), int_(level) {}
  Value(std::shared_ptr<const Redactor> redactor)
      : kind_(Kind::kRedactor), redactor_(std::move(redactor)) {}
  template <typename T>
  requires std::derived_from<T, Redactor> Value(const T& redactor)
      : Value(std::shared_ptr<const Redactor>(std::make_shared<T>(redactor))) {}
  template <typename T>
  requires(HasMessage<T> && !std::derived_from<T, Redactor> &&
           !std::convertible_to<const T&, std::string_view>)
      Value(const T& error)
      : kind_(Kind::kError), text_(error.message()) {}

  Kind kind() const { return kind_; }
  // The text of a kString or kError value.
  const std::string& text() const { return text_; }
  // The number of a kInt, kBool (0/1) or kLevel value.
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double double_value() const { return double_; }
  bool bool_value() const { return int_ != 0; }
  // The Redactor of a kRedactor value, else null.
  const std::shared_ptr<const Redactor>& redactor() const { return redactor_; }

 private:
  Kind kind_ = Kind::kString;
  std::string text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  std::shared_ptr<const Redactor> redactor_;
};

// printf-style rendering: %v (default form), %s %q %x %X for texts, %d %b
// %o %x %X %c %q %U for integers, %e %f %g (and upper case) for numbers, %t
// for booleans, %% for a percent sign; flags "-+# 0", width and precision
// (digits or *). Widths and text precisions count code points. A verb that
// does not fit its argument prints "%!d(string=abc)", a missing argument
// "%!d(MISSING)" and unused arguments "%!(EXTRA int=1)"; nothing throws.
std::string Sprintf(std::string_view format, const std::vector<Value>& args);
template <typename... A>
requires(std::constructible_from<Value, const A&>&&...) std::string
    Sprintf(std::string_view format, const A&... args) {
  return Sprintf(format, std::vector<Value>{Value(args)...});
}
// Every value in its default form (%v), single spaces between them.
std::string Sprint(const std::vector<Value>& args);
// The value's default form; a Redactor prints its Redacted value.
std::string defaultText(const Value& value);

// Turns a record into its line.
class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the formatted record to *out; calldepth as for Backend::Log.
  virtual Status Format(int calldepth, Record* record, std::string* out) = 0;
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
      : parts_(std::move(parts)) {}
  Status Format(int calldepth, Record* record, std::string* out) override;
  const std::vector<part>& parts() const { return parts_; }

 private:
  std::vector<part> parts_;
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
