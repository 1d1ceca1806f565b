/*
 * Drives line loggers, writers, the held output and the colouring backend, and compares the bytes
 * that arrive with the expected text. Output is caught in memory, as separate writes or as one
 * string, or in a pipe that the test reads back. Date and time vary, so those lines are compared
 * by shape only. The colour tests share a fixture that builds a record by hand and gives it
 * straight to a backend, without a logger. The last test does install a process-wide backend, and
 * calls Reset to take it out again.
 */
#include "logging/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "logging/format.h"
#include "logging/logger.h"

namespace tolvasp::logging {
namespace {

// Counts the writes it gets, to show each line is one.
class CountingWriter final : public Writer {
 public:
  Status write(std::string_view data) override {
    // Builds a string from the view, so the chunk outlives the caller's buffer.
    chunks.emplace_back(data);
    return Status();
  }
  std::vector<std::string> chunks;
};

// Whether text matches shape, in which 9 stands for any digit.
bool hasShape(std::string_view text, std::string_view shape) {
  // Equal sizes let one index serve both below, and make a missing or extra line feed a mismatch.
  if (text.size() != shape.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // With shape "99:9", "12:3" matches and "1a:3" fails at index 1.
    bool ok = shape[i] == '9' ? (text[i] >= '0' && text[i] <= '9')
                              : text[i] == shape[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

struct LineCase {
  std::string prefix;
  int flags;
  std::string text;
  std::string want;
};

TEST(LineLogger, WritesEachLineOnceWithItsPrefix) {
  // The cases expect this line's number, not that of the output call, because this location is
  // what the call receives.
  std::source_location here = std::source_location::current();
  const std::string where = "log_test.cc:" + std::to_string(here.line());
  // A line feed is added only to text that does not end in one: "" becomes "\n", while "two\n\n"
  // keeps exactly its two. With kMsgPrefix the prefix moves from the start of the line to just
  // before the message.
  const LineCase kCases[] = {
      {"", 0, "plain", "plain\n"},
      {"", 0, "ends\n", "ends\n"},
      {"", 0, "", "\n"},
      {"", 0, "two\n\n", "two\n\n"},
      {"tolvasp: ", 0, "x", "tolvasp: x\n"},
      {"", LineLogger::kShortFile, "x", where + ": x\n"},
      {"p ", LineLogger::kShortFile | LineLogger::kMsgPrefix, "x",
       where + ": p x\n"},
  };
  for (const LineCase& c : kCases) {
    SCOPED_TRACE(c.want);
    // A fresh writer for each case, so the count below covers a single output call.
    auto writer = std::make_shared<CountingWriter>();
    LineLogger line(writer, c.prefix, c.flags);
    EXPECT_TRUE(line.output(c.text, &here).ok());
    ASSERT_EQ(writer->chunks.size(), 1u);
    EXPECT_EQ(writer->chunks[0], c.want);
  }
}

TEST(LineLogger, UnknownCallerAndLongFile) {
  auto writer = std::make_shared<CountingWriter>();
  LineLogger line(writer, "", LineLogger::kLongFile);
  ASSERT_TRUE(line.output("x").ok());
  std::source_location here = std::source_location::current();
  ASSERT_TRUE(line.output("y", &here).ok());
  ASSERT_EQ(writer->chunks.size(), 2u);
  EXPECT_EQ(writer->chunks[0], "???:0: x\n");
  EXPECT_EQ(writer->chunks[1], std::string(here.file_name()) + ":" +
                                   std::to_string(here.line()) + ": y\n");
}

TEST(LineLogger, DateAndTimeHeader) {
  auto writer = std::make_shared<CountingWriter>();
  LineLogger line(writer, "", LineLogger::kStdFlags);
  ASSERT_TRUE(line.output("x").ok());
  // Both setters act on a logger already in use; the next line must show the new header without a
  // date.
  line.setFlags(LineLogger::kTime | LineLogger::kMicroseconds |
                LineLogger::kUtc);
  line.setPrefix("[p] ");
  ASSERT_TRUE(line.output("y").ok());
  ASSERT_EQ(writer->chunks.size(), 2u);
  // Only digits and separators can be checked, as the time is that of the run.
  EXPECT_TRUE(hasShape(writer->chunks[0], "9999/99/99 99:99:99 x\n"))
      << writer->chunks[0];
  EXPECT_TRUE(hasShape(writer->chunks[1], "[p] 99:99:99.999999 y\n"))
      << writer->chunks[1];
  EXPECT_EQ(line.prefix(), "[p] ");
}

TEST(FdWriter, WritesToTheDescriptorAndReportsFailures) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto line = NewLineLogger(fds[1], "", 0);
  ASSERT_TRUE(line->output("through a pipe").ok());
  char buf[64] = {};
  // One read is enough: the 15 bytes are in the pipe before it starts.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "through a pipe\n");
  ::close(fds[0]);
  ::close(fds[1]);
  // The number is used after its descriptor was closed, so the write fails with EBADF. Nothing may
  // open a descriptor in between, or the number could be valid again.
  FdWriter closed(fds[1]);
  Status err = closed.write("x");
  EXPECT_EQ(err.message(), "write: Bad file descriptor");
  EXPECT_EQ(err.sys_errno(), EBADF);
  EXPECT_EQ(err.kind(), ErrorKind::kIOError);
}

// A pipe large enough for everything a test writes, read without blocking.
class HeldPipe {
 public:
  HeldPipe() {
    // Without O_NONBLOCK the last read in drain would wait forever, since the write end stays
    // open.
    EXPECT_EQ(::pipe2(fds_, O_NONBLOCK), 0);
    // F_SETPIPE_SZ returns the size really set, which may be rounded up, hence "at least".
    EXPECT_GE(::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  }
  ~HeldPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  // Returns what arrived since the last drain. The loop ends when read gives -1 on the empty pipe.
  std::string drain() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(HeldOutput, WritesStraightThroughUnlessHeld) {
  HeldPipe pipe;
  HeldOutput out(pipe.writeEnd());
  ASSERT_TRUE(out.write("before\n").ok());
  EXPECT_EQ(pipe.drain(), "before\n");
  out.hold();
  ASSERT_TRUE(out.write("one\n").ok());
  ASSERT_TRUE(out.write("two\n").ok());
  // Held lines must not have reached the descriptor yet.
  EXPECT_EQ(pipe.drain(), "");
  out.flush();
  EXPECT_EQ(pipe.drain(), "one\ntwo\n");
  ASSERT_TRUE(out.write("three\n").ok());
  // Releasing also has to write what is still buffered; afterwards lines go straight through
  // again.
  out.release();
  EXPECT_EQ(pipe.drain(), "three\n");
  ASSERT_TRUE(out.write("after\n").ok());
  EXPECT_EQ(pipe.drain(), "after\n");
}

TEST(HeldOutput, AFullBufferGoesOutBeforeTheLineThatDoesNotFit) {
  HeldPipe pipe;
  HeldOutput out(pipe.writeEnd());
  out.hold();
  const std::string line(1000, 'x');
  std::string expected;
  // Each round adds 1001 bytes and stops when another 1001 would not fit, so at most 1000 bytes
  // stay free.
  while (expected.size() + line.size() + 1 <= HeldOutput::kCapacity) {
    ASSERT_TRUE(out.write(line + "\n").ok());
    expected += line + "\n";
  }
  EXPECT_EQ(pipe.drain(), "");
  // At 1002 bytes this is longer than the free space, whatever the capacity is.
  const std::string last = line + "!\n";  // does not fit any more
  ASSERT_TRUE(out.write(last).ok());
  // Only the old content has gone out; the new line now waits in the buffer.
  EXPECT_EQ(pipe.drain(), expected);
  // One byte more than the buffer can ever hold. The waiting line must leave first to keep the
  // order, and nothing remains for release to write.
  const std::string huge(HeldOutput::kCapacity + 1, 'y');
  ASSERT_TRUE(out.write(huge).ok());
  EXPECT_EQ(pipe.drain(), last + huge);
  out.release();
  EXPECT_EQ(pipe.drain(), "");
}

TEST(HeldOutput, LinesFromTwoThreadsStayWholeAndInTheirOrder) {
  HeldPipe pipe;
  HeldOutput out(pipe.writeEnd());
  out.hold();
  auto writeLines = [&](char tag) {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(
          out.write(std::string(1, tag) + std::to_string(i) + "\n").ok());
    }
  };
  std::thread other(writeLines, 'b');
  writeLines('a');
  // Both writers must be done before release, so that the pipe then holds everything.
  other.join();
  out.release();
  std::string got = pipe.drain();
  // The next number expected from each thread: index 0 for 'a', 1 for 'b'. The threads may
  // interleave freely, but each one's own numbers must rise without a gap.
  int next[2] = {0, 0};
  size_t start = 0;
  for (size_t end; (end = got.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string text = got.substr(start, end - start);
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(text[0] == 'a' || text[0] == 'b') << text;
    int& want = next[text[0] - 'a'];
    EXPECT_EQ(text.substr(1), std::to_string(want));
    ++want;
  }
  // Equal only if the output ends in a line feed, with no partial line behind it.
  EXPECT_EQ(start, got.size());
  EXPECT_EQ(next[0], 2000);
  EXPECT_EQ(next[1], 2000);
}

TEST(Colors, TablesFollowTheLevels) {
  EXPECT_EQ(ColorSeq(kColorRed), "\033[31m");
  EXPECT_EQ(ColorSeqBold(kColorRed), "\033[31;1m");
  const char* kPlain[] = {"\033[35m", "\033[31m", "\033[33m",
                          "\033[32m", "",         "\033[36m"};
  const char* kBold[] = {"\033[35;1m", "\033[31;1m", "\033[33;1m",
                         "\033[32;1m", "",           "\033[36;1m"};
  // Levels serve as indexes into the tables, so their order matters; the empty entry belongs to
  // INFO.
  for (int l = CRITICAL; l <= DEBUG; ++l) {
    EXPECT_EQ(colors()[static_cast<size_t>(l)], kPlain[l]) << l;
    EXPECT_EQ(boldcolors()[static_cast<size_t>(l)], kBold[l]) << l;
  }
}

class LogBackendTest : public ::testing::Test {
 protected:
  // Clears the writer first, so the result is this one line. The record carries its own formatter
  // and does not depend on the shared one.
  std::string write(Level level, std::string text) {
    writer_->clear();
    Record r;
    r.Level = level;
    r.Args = {Value(std::move(text))};
    r.setFormatter(bareMessageFormatter());
    EXPECT_TRUE(backend_->Log(level, 0, &r).ok());
    return writer_->text();
  }
  std::shared_ptr<StringWriter> writer_ = std::make_shared<StringWriter>();
  // Must stay below writer_: members are initialised in declaration order, and this one uses it.
  std::shared_ptr<LogBackend> backend_ =
      NewLogBackend(NewLineLogger(writer_, "", 0));
};

TEST_F(LogBackendTest, ColourOffWritesThePlainLine) {
  EXPECT_FALSE(backend_->Color);
  EXPECT_EQ(write(ERROR, "x"), "x\n");
}

TEST_F(LogBackendTest, ColourWrapsTheLineAndInfoGetsOnlyTheReset) {
  backend_->Color = true;
  EXPECT_EQ(write(ERROR, "x"), "\033[31mx\033[0m\n");
  // INFO has no colour sequence, yet the reset is still appended.
  EXPECT_EQ(write(INFO, "x"), "x\033[0m\n");
  // The reset follows the message, so its line feed is still added.
  EXPECT_EQ(write(WARNING, "x\n"), "\033[33mx\n\033[0m\n");
}

TEST_F(LogBackendTest, ColorConfigOverridesNonEmptyEntries) {
  backend_->Color = true;
  // CRITICAL has an empty entry and DEBUG lies past the end of the list; both fall back to the
  // built-in colour.
  backend_->ColorConfig = {"", "<err>", "", "", "<info>"};
  EXPECT_EQ(write(ERROR, "x"), "<err>x\033[0m\n");
  EXPECT_EQ(write(CRITICAL, "x"), "\033[35mx\033[0m\n");
  EXPECT_EQ(write(INFO, "x"), "<info>x\033[0m\n");
  EXPECT_EQ(write(DEBUG, "x"), "\033[36mx\033[0m\n");
}

TEST(LogBackend, WriteErrorsReachTheCallerOfLogButNotTheLogger) {
  class Broken final : public Writer {
   public:
    Status write(std::string_view) override {
      return Status::error("broken pipe");
    }
  };
  auto backend =
      NewLogBackend(NewLineLogger(std::make_shared<Broken>(), "", 0));
  Record r;
  r.setFormatter(bareMessageFormatter());
  // Called directly, the backend returns the writer's error; the logger below drops it.
  EXPECT_EQ(backend->Log(INFO, 0, &r).message(), "broken pipe");
  SetBackend(backend);
  MustGetLogger("m").Error("dropped quietly");  // must simply return
  Reset();
}

}  // namespace
}  // namespace tolvasp::logging
