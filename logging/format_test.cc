/*
 * Checks that log formats compile into the right parts and that those parts turn a record into the
 * expected text. NewStringFormatter's errors and compiled parts are tested on their own first; a
 * fixture then compiles a format and applies it to a fixed record, with the time zone set to UTC.
 * The call path tests instead send a message through the shared backend into a string, because the
 * path comes from the real call stack. TZ and the shared backend belong to the whole process, so
 * the code that changes them restores or resets them afterwards.
 */
#include "logging/format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "logging/log.h"
#include "logging/logger.h"

// Records made in functions of known names, for the function verbs.
tolvasp::logging::Record globalRecord() {
  tolvasp::logging::Record r;
  r.Caller = std::source_location::current();
  return r;
}

namespace tolvasp::logging::fmt_test {

// A static member function, so that the class name shows up as the last element of the package:
// FunctionsOfTheCall expects tolvasp/logging/fmt_test/Widget for it.
struct Widget {
  static Record made() {
    Record r;
    r.Caller = std::source_location::current();
    return r;
  }
};

Record freeFunction() {
  Record r;
  r.Caller = std::source_location::current();
  return r;
}

}  // namespace tolvasp::logging::fmt_test

namespace tolvasp::logging {
namespace {

// Compiles a format that must fail and returns the error text. It also expects the output pointer
// to stay null, so a format that compiles by mistake is reported here as well as by the caller's
// comparison.
std::string compileError(std::string_view format) {
  std::shared_ptr<Formatter> f;
  Status err = NewStringFormatter(format, &f);
  EXPECT_EQ(f, nullptr);
  return err.message();
}

TEST(NewStringFormatter, RejectsFormatsWithoutPlaceholders) {
  EXPECT_EQ(compileError("plain text"),
            "logger: invalid log format: plain text");
  EXPECT_EQ(compileError(""), "logger: invalid log format: ");
  // An empty layout is no placeholder.
  EXPECT_EQ(compileError("%{level:}"), "logger: invalid log format: %{level:}");
  // Verb names are lower case. %{Level} is not even taken as a placeholder, so the error is the
  // one for a format without any, not "unknown variable".
  EXPECT_EQ(compileError("%{Level}"), "logger: invalid log format: %{Level}");
}

TEST(NewStringFormatter, RejectsUnknownVerbs) {
  // One good placeholder does not save the format: a single unknown verb fails it, and the error
  // names the verb without its layout, as the next case shows with lvl.
  EXPECT_EQ(compileError("%{message} %{bogus}"),
            "logger: unknown variable: bogus");
  EXPECT_EQ(compileError("%{lvl:.1s}"), "logger: unknown variable: lvl");
}

TEST(NewStringFormatter, CompilesPartsWithLayouts) {
  std::shared_ptr<Formatter> f;
  ASSERT_TRUE(NewStringFormatter(
                  "[%{level:.1s}] %{message} %{time} %{color}%{callpath:2}", &f)
                  .ok());
  auto* sf = dynamic_cast<stringFormatter*>(f.get());
  ASSERT_NE(sf, nullptr);
  // Placeholders without a layout get a default one, such as %s for the message. A given layout
  // for level gains a leading %, so .1s becomes %.1s, while callpath keeps the bare 2. No static
  // part stands between %{color} and %{callpath:2}, because no text separates them.
  const std::vector<part> want = {
      {kFmtVerbStatic, "["},   {kFmtVerbLevel, "%.1s"},
      {kFmtVerbStatic, "] "},  {kFmtVerbMessage, "%s"},
      {kFmtVerbStatic, " "},   {kFmtVerbTime, "%Y-%m-%dT%H:%M:%S%.3f%:z"},
      {kFmtVerbStatic, " "},   {kFmtVerbLevelColor, ""},
      {kFmtVerbCallpath, "2"},
  };
  // Must be an ASSERT: the loop below indexes parts() up to want.size().
  ASSERT_EQ(sf->parts().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sf->parts()[i].verb, want[i].verb) << i;
    EXPECT_EQ(sf->parts()[i].layout, want[i].layout) << i;
  }
}

TEST(MustStringFormatterDeathTest, StopsOnABadFormat) {
  // The call runs in a child process, which has to die; the text is matched as a regular
  // expression against what the child wrote to standard error.
  EXPECT_DEATH(MustStringFormatter("no placeholder"),
               "Failed to initialized string formatter: logger: invalid log "
               "format: no placeholder");
}

// Formats a record made here (line where) at level with the format.
class FormatRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned. had_tz_ keeps an
    // unset TZ apart from an empty one, so that TearDown can unset it again.
    old_tz_ = tz != nullptr ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // localtime_r is not required to look at TZ again by itself, so each change of the variable is
    // followed by tzset.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Compiles the layout and formats the record with it. A layout that does not compile fails the
  // test and gives "", so the null formatter is never used.
  std::string format(std::string_view layout, Record record) {
    std::shared_ptr<Formatter> f;
    Status err = NewStringFormatter(layout, &f);
    EXPECT_TRUE(err.ok()) << err.message();
    if (!err.ok()) {
      return "";
    }
    std::string out;
    EXPECT_TRUE(f->Format(0, &record, &out).ok());
    return out;
  }

  // The default argument is evaluated where record() is called, so Caller holds the line of the
  // calling test and not a line of this helper.
  static Record record(
      Level level, std::string message,
      std::source_location where = std::source_location::current()) {
    Record r;
    r.ID = 42;
    r.Level = level;
    r.Module = "tolvasp";
    // 2009-11-10 23:00:00 UTC plus 120500 microseconds, which is a fraction of .1205. The digits
    // show how each layout cuts the fraction: three places give .12, four give .1205.
    r.Time = std::chrono::system_clock::from_time_t(1257894000) +
             std::chrono::microseconds(120500);
    r.Args = {Value(std::move(message))};
    r.Caller = where;
    return r;
  }

  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(FormatRecord, Levels) {
  EXPECT_EQ(format("%{level:.1s}", record(WARNING, "")), "W");
  EXPECT_EQ(format("%{level:d}", record(WARNING, "")), "2");
  // CRITICAL already fills the eight columns of -8s, so nothing is added; INFO below is padded
  // with four spaces on the right.
  EXPECT_EQ(format("%{level}|%{level:-8s}|", record(CRITICAL, "")),
            "CRITICAL|CRITICAL|");
  EXPECT_EQ(format("%{level:-8s}|", record(INFO, "")), "INFO    |");
}

TEST_F(FormatRecord, RecordFields) {
  EXPECT_EQ(format("%{id:05d} %{id} %{module} %{message}", record(INFO, "hi")),
            "00042 42 tolvasp hi");
  EXPECT_EQ(format("%{pid}", record(INFO, "")), std::to_string(getpid()));
  // Holds only while the test binary is named logging_test.
  EXPECT_EQ(format("%{program}", record(INFO, "")), "logging_test");
  EXPECT_EQ(format("<%{message:-5s}>", record(INFO, "ab")), "<ab   >");
}

TEST_F(FormatRecord, BackslashBeforeBraceStaysInTheLayout) {
  // The C++ literal stands for %{message:s\}}. The backslash does not escape the brace: both come
  // out as text after the message.
  EXPECT_EQ(format("%{message:s\\}}", record(INFO, "m")), "m\\}");
}

TEST_F(FormatRecord, Times) {
  Record r = record(INFO, "");
  // The default layout has three fraction digits, but .120 loses its trailing zero. A time on the
  // full second, as in the next check, shows no fraction and no dot.
  EXPECT_EQ(format("%{time}", r), "2009-11-10T23:00:00.12Z");
  r.Time = std::chrono::system_clock::from_time_t(1257894000);
  EXPECT_EQ(format("%{time}", r), "2009-11-10T23:00:00Z");
  // Needs a system clock that counts nanoseconds; with a coarser one this addition does not
  // compile.
  r.Time += std::chrono::nanoseconds(123456789);
  EXPECT_EQ(format("%{time:%H:%M:%S%.9f}|%{time:%.2f}|%{time:%%}", r),
            "23:00:00.123456789|.12|%");
  // The sign in a POSIX TZ value is reversed: ABC-2 lies two hours ahead of UTC, so 23:00 becomes
  // 01:00 on the next day with offset +02:00. ABC+5:30 below lies behind, giving 17:30 and -05:30.
  setenv("TZ", "ABC-2", 1);
  tzset();
  EXPECT_EQ(format("%{time}", r), "2009-11-11T01:00:00.123+02:00");
  setenv("TZ", "ABC+5:30", 1);
  tzset();
  EXPECT_EQ(format("%{time}", r), "2009-11-10T17:30:00.123-05:30");
}

TEST_F(FormatRecord, DiagnosticFormatter) {
  Record r = record(WARNING, "disk low");
  std::string out;
  ASSERT_TRUE(diagnosticFormatter()->Format(0, &r, &out).ok());
  // W is the first letter of WARNING and 1110 is month and day, November 10. The line number comes
  // from the record itself, so edits above this test do not break it.
  EXPECT_EQ(out, "W1110 23:00:00.1205 " + std::to_string(getpid()) +
                     " format_test.cc:" + std::to_string(r.Caller.line()) +
                     "] disk low");
}

TEST_F(FormatRecord, BareMessageFormatter) {
  Record r = record(ERROR, "only this");
  std::string out;
  ASSERT_TRUE(bareMessageFormatter()->Format(0, &r, &out).ok());
  EXPECT_EQ(out, "only this");
}

TEST_F(FormatRecord, Colors) {
  EXPECT_EQ(format("%{color}x%{color:reset}", record(ERROR, "")),
            "\033[31mx\033[0m");
  EXPECT_EQ(format("%{color:bold}x", record(CRITICAL, "")), "\033[35;1mx");
  // INFO has no colour, so %{color} writes nothing, yet the reset sequence is still written.
  EXPECT_EQ(format("%{color}x%{color:reset}", record(INFO, "")), "x\033[0m");
}

TEST_F(FormatRecord, FilesOfTheCall) {
  Record r = record(INFO, "");
  std::string line = std::to_string(r.Caller.line());
  EXPECT_EQ(format("%{shortfile}", r), "format_test.cc:" + line);
  std::string longfile = format("%{longfile}", r);
  EXPECT_TRUE(longfile.ends_with("/logging/format_test.cc:" + line))
      << longfile;
  EXPECT_EQ(longfile[0], '/');

  Record unknown;
  EXPECT_EQ(format("%{shortfile}|%{longfile}|%{longpkg}|%{shortfunc}", unknown),
            "???:0|???:0|???|???");
}

TEST_F(FormatRecord, FunctionsOfTheCall) {
  const char* kFormat = "%{longpkg}|%{shortpkg}|%{longfunc}|%{shortfunc}";
  EXPECT_EQ(format(kFormat, fmt_test::Widget::made()),
            "tolvasp/logging/fmt_test/Widget|Widget|made|made");
  EXPECT_EQ(format(kFormat, fmt_test::freeFunction()),
            "tolvasp/logging/fmt_test|fmt_test|freeFunction|freeFunction");
  EXPECT_EQ(format(kFormat, ::globalRecord()), "???|???|???|???");
}

}  // namespace
}  // namespace tolvasp::logging

// ---- callpath: functions with external linkage, so dladdr can name them.

namespace callpath_test {

using tolvasp::logging::Logger;

// The call path is read from the stack, so each function here needs a frame of its own: noinline
// keeps it from being merged into its caller, and the empty asm after the call keeps the call from
// becoming a tail call, which would drop the frame.
[[gnu::noinline]] void leaf(const Logger& log) {
  log.Info("leaf");
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void recurse(const Logger& log, int n) {
  if (n == 0) {
    leaf(log);
    asm volatile("" ::: "memory");
    return;
  }
  recurse(log, n - 1);
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void save(const Logger& log) {
  log.Info("save");
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void run(const Logger& log) {
  save(log);
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void outer(const Logger& log) {
  run(log);
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void outerRecursive(const Logger& log) {
  recurse(log, 3);
  asm volatile("" ::: "memory");
}

}  // namespace callpath_test

namespace tolvasp::logging {
namespace {

// Runs start with a logger whose lines hold nothing but the formatted text and a line feed: empty
// prefix, flags 0. The shared backend is reset before and after, so neither earlier nor later
// tests see this one; the local writer pointer keeps the text alive past the second Reset.
std::string callPathOf(std::string_view layout, void (*start)(const Logger&)) {
  Reset();
  auto writer = std::make_shared<StringWriter>();
  SetBackend(NewBackendFormatter(NewLogBackend(NewLineLogger(writer, "", 0)),
                                 MustStringFormatter(layout)));
  start(MustGetLogger("m"));
  Reset();
  return writer->text();
}

TEST(CallPath, NamesTheChainFromMain) {
  std::string full = callPathOf("%{callpath}", callpath_test::outer);
  // The frames between main and outer belong to the test runner, so only both ends of the path are
  // checked.
  EXPECT_TRUE(full.starts_with("main.")) << full;
  EXPECT_TRUE(full.ends_with(".outer.run.save\n")) << full;
  // The number counts functions from the innermost outwards; "~." marks that outer ones were cut
  // off.
  EXPECT_EQ(callPathOf("%{callpath:3}", callpath_test::outer),
            "~.outer.run.save\n");
  EXPECT_EQ(callPathOf("%{callpath:1}", callpath_test::outer), "~.save\n");
  // Text that is no number counts as 0: the whole chain.
  EXPECT_EQ(callPathOf("%{callpath:x}", callpath_test::outer), full);
}

TEST(CallPath, MarksRecursion) {
  // Six frames are asked for: outerRecursive, recurse four times (n = 3, 2, 1, 0) and leaf. The
  // repeated calls are folded into recurse...recurse.
  EXPECT_EQ(callPathOf("%{callpath:6}", callpath_test::outerRecursive),
            "~.outerRecursive.recurse...recurse.leaf\n");
}

// A formatter backend writes with its own formatter; the record it was
// handed keeps its formatter and the line rendered with it.
TEST(BackendFormatter, WritesWithItsFormatterAndLeavesTheCallersOwn) {
  auto writer = std::make_shared<StringWriter>();
  std::shared_ptr<Formatter> own = MustStringFormatter("own %{message}");
  std::shared_ptr<Backend> backend =
      NewBackendFormatter(NewLogBackend(NewLineLogger(writer, "", 0)),
                          MustStringFormatter("%{id} lent %{message}"));
  Record record;
  record.ID = 7;
  record.Args = {Value("x")};
  record.setFormatter(own);
  // Renders the line with the record's own formatter before the backend lends its own, so the last
  // check would notice if the lent text had replaced it.
  ASSERT_EQ(record.Formatted(0), "own x");
  ASSERT_TRUE(backend->Log(INFO, 0, &record).ok());
  ASSERT_TRUE(backend->Log(INFO, 0, &record).ok());
  EXPECT_EQ(writer->text(), "7 lent x\n7 lent x\n");
  EXPECT_EQ(record.formatter(), own);
  EXPECT_EQ(record.Formatted(0), "own x");
}

// Only the bare message format lets the message stand for the line; for
// every format the line is what Format writes.
TEST(StringFormatter, OnlyTheBareMessageStandsForTheLine) {
  struct Case {
    const char* format;
    bool message_only;
  };
  const Case kCases[] = {
      {"%{message}", true},       {"%{message:q}", false},
      {"> %{message}", false},    {"%{message}\n", false},
      {"%{message}%{id}", false}, {"%{level} %{message}", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    std::shared_ptr<Formatter> f = MustStringFormatter(c.format);
    EXPECT_EQ(f->messageOnly(), c.message_only);
    Record record;
    record.ID = 3;
    record.Level = WARNING;
    // Two arguments, one with a tab, so the message has to be put together from several values
    // before it can stand for the line.
    record.Args = {Value("a\tb"), Value(1)};
    record.setFormatter(f);
    std::string written;
    ASSERT_TRUE(f->Format(0, &record, &written).ok());
    // Holds for both kinds of format: taking the message as the line must give the same bytes as
    // Format.
    EXPECT_EQ(record.Formatted(0), written);
  }
}

}  // namespace
}  // namespace tolvasp::logging
