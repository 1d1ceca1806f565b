// Leveled logger: the argument values of a logging call and their
// printf-style rendering (Sprintf, Sprint), which Record messages and the
// placeholder formatter's layouts go through. Values are immutable and the
// functions pure, so both are safe on any number of threads.
#ifndef TOLVASP_LOGGING_PRINTF_H_
#define TOLVASP_LOGGING_PRINTF_H_

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

}  // namespace tolvasp::logging

#endif  // TOLVASP_LOGGING_PRINTF_H_
