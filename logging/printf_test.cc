/*
 * Pins the exact text that Sprintf, Sprint and defaultText give for numbers, text, booleans,
 * levels and objects. Most of it is one table: each row holds a format, its arguments and the
 * wanted result, and one loop feeds the rows to Sprintf. The shorter tests cover calls that don't
 * fit that shape, such as variadic arguments, refused widths and redactors. Formatting faults are
 * expected as %!... markers within the returned text, so they are compared like ordinary output.
 */
#include "logging/printf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tolvasp::logging {
namespace {

struct SprintfCase {
  const char* format;
  std::vector<Value> args;
  std::string want;
};

// Derives from nothing: message() is all it offers, and the table expects that text from %s and
// %v, and the quoted text from %q.
struct Failure {
  std::string message() const { return "no such file"; }
};

TEST(Sprintf, Cases) {
  const double kInf = std::numeric_limits<double>::infinity();
  // Rounding follows the stored binary value: 2.345 is held slightly above itself and gives 2.35
  // at two places, while 2.25 is exact, so the tie goes to the even digit and %.1f gives 2.2. The
  // sign counts towards the width, so %05d of -42 is -0042.
  const SprintfCase kCases[] = {
      // The program's own formats.
      {"%d path(s) renamed in %.3f seconds",
       {3, 0.1234},
       "3 path(s) renamed in 0.123 seconds"},
      {"illegal value of flag --verbose: %d, only 0/1/2 allowed",
       {5},
       "illegal value of flag --verbose: 5, only 0/1/2 allowed"},
      {"%-8s|", {"ab"}, "ab      |"},
      // Widths and text precisions count code points, not bytes.
      {"%-6s|", {"äöü"}, "äöü   |"},
      {"%6s|", {"日本"}, "    日本|"},
      {"%-3s|", {"longer"}, "longer|"},
      {"%.2s", {"äöü"}, "äö"},
      {"%-4s|", {"\xff\xfe"}, "\xff\xfe  |"},
      {"%05s", {"ab"}, "000ab"},
      {"%v %v", {true, false}, "true false"},
      {"%t", {true}, "true"},
      {"%s|%v|%q",
       {Failure{}, Failure{}, Failure{}},
       "no such file|no such file|\"no such file\""},
      // Integers.
      {"%d %d",
       {int64_t{-9223372036854775807 - 1}, uint64_t{18446744073709551615u}},
       "-9223372036854775808 18446744073709551615"},
      {"%5d|%-5d|%05d|%+d|% d",
       {42, 42, -42, 42, 42},
       "   42|42   |-0042|+42| 42"},
      {"%.3d|%8.3d|%.0d|", {7, -7, 0}, "007|    -007||"},
      {"%x %X %#x %o %#o %b",
       {255, 255, 255, 8, 8, 5},
       "ff FF 0xff 10 010 101"},
      {"%x", {-255}, "-ff"},
      {"%c%c%c", {'h', 0xe9, 0x1F600}, "hé😀"},
      {"%q %q", {'x', '\n'}, "'x' '\\n'"},
      {"%U", {0x1F600}, "U+1F600"},
      {"%v", {static_cast<unsigned char>(200)}, "200"},
      // Floating point.
      {"%f %.2f %8.3f %-8.1f|",
       {1.5, 2.345, 3.14159, -2.5},
       "1.500000 2.35    3.142 -2.5    |"},
      {"%e %E %.2e",
       {1234.5678, 0.000123, 1e10},
       "1.234568e+03 1.230000E-04 1.00e+10"},
      {"%v %v %v %v %v",
       {1.5, 1e6, 123456.0, 1e-5, 0.0001},
       "1.5 1e+06 123456 1e-05 0.0001"},
      {"%g %.3g %v", {100000000.0, 3.14159, 1e21}, "1e+08 3.14 1e+21"},
      {"%v %v %v %5.1f|%08.2f",
       {kInf, -kInf, std::nan(""), kInf, -3.5},
       "+Inf -Inf NaN  +Inf|-0003.50"},
      {"%v", {-0.0}, "-0"},
      {"%v", {2.5f}, "2.5"},
      // Quoting.
      {"%q", {"a\"b\\c"}, "\"a\\\"b\\\\c\""},
      {"%q", {"tab\there\nnl\r\a\b\f\v"}, "\"tab\\there\\nnl\\r\\a\\b\\f\\v\""},
      {"%q", {"\x01\x7f\xff é\xc2\xa0"}, "\"\\x01\\x7f\\xff é\\u00a0\""},
      {"%q", {"\xf3\xa0\x80\x81"}, "\"\\U000e0001\""},
      {"%+q", {"é"}, "\"\\u00e9\""},
      {"%#q %#q", {"raw", "has`tick"}, "`raw` \"has`tick\""},
      {"%x %X % x %#x", {"hi", "hi", "hi", "hi"}, "6869 6869 68 69 0x6869"},
      // Percent signs, width from arguments, and faults.
      {"100%%", {}, "100%"},
      {"%*d|%-*d|", {4, 7, 3, 7}, "   7|7  |"},
      {"%.*f", {1, 2.25}, "2.2"},
      {"%*d", {"x", 7}, "%!(BADWIDTH)7"},
      {"%d", {"text"}, "%!d(string=text)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%d", {1.5}, "%!d(float64=1.5)"},
      {"%z", {1}, "%!z(int=1)"},
      {"%d %s", {1}, "1 %!s(MISSING)"},
      {"%d", {1, "extra", 2}, "1%!(EXTRA string=extra, int=2)"},
      {"tail %", {}, "tail %!(NOVERB)"},
      {"%!", {}, "%!!(MISSING)"},
      {"%s", {"%d"}, "%d"},
      // Levels print their name as text and their number as an integer.
      {"%s %d %v %.1s",
       {WARNING, WARNING, ERROR, WARNING},
       "WARNING 2 ERROR W"},
  };
  for (const SprintfCase& c : kCases) {
    // The rows share one EXPECT line, so the trace is what tells which format failed.
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Sprintf(c.format, c.args), c.want);
  }
}

TEST(Sprintf, VariadicFormMatchesTheListForm) {
  EXPECT_EQ(Sprintf("%s=%d", "n", 3), "n=3");
  EXPECT_EQ(Sprintf("plain"), "plain");
}

// The marker replaces only the padding or precision; the value still prints in its default form,
// so 1.5 comes out with six decimals.
TEST(Sprintf, HugeWidthOrPrecisionIsRefused) {
  EXPECT_EQ(Sprintf("%99999999999d", 1), "%!(BADWIDTH)1");
  EXPECT_EQ(Sprintf("%.99999999999f", 1.5), "%!(BADPREC)1.500000");
  // 99999999 fits easily in an int, so a width is refused for its size and not just for failing to
  // parse.
  EXPECT_EQ(Sprintf("%*d", 99999999, 1), "%!(BADWIDTH)1");
  EXPECT_EQ(Sprintf("%4d", 1), "   1");
}

TEST(Sprint, SeparatesEveryArgumentBySingleSpaces) {
  EXPECT_EQ(Sprint({}), "");
  EXPECT_EQ(Sprint({"a", "b", 1, 2, false}), "a b 1 2 false");
  EXPECT_EQ(Sprint({Failure{}}), "no such file");
}

class Hidden final : public Redactor {
 public:
  Value Redacted() const override { return Value("[hidden]"); }
};

TEST(Value, RedactorPrintsItsRedactedValue) {
  // Width and precision act on the redacted text: .2 cuts [hidden] to [h, then 5 pads it with
  // three spaces on the left.
  EXPECT_EQ(Sprintf("%s|%v|%5.2s|", Hidden(), Hidden(), Hidden()),
            "[hidden]|[hidden]|   [h|");
  // Wrapping keeps the redactor kind instead of turning the object into text at once.
  EXPECT_EQ(Value(Hidden()).kind(), Value::Kind::kRedactor);
}

TEST(Value, NullTextPrintsNil) {
  const char* null_text = nullptr;
  EXPECT_EQ(defaultText(Value(null_text)), "<nil>");
}

}  // namespace
}  // namespace tolvasp::logging
