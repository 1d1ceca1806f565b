/*
 * Sends calls through loggers, the shared backend and a formatter into a string or pipe, and
 * compares the text that comes out. Backend, formatter, record counter and time source are
 * process-wide, so the fixture calls Reset before and after each of its tests, and tests without
 * it do so where they need a known state. Record caching is tested on records alone. The thread
 * tests log from two threads at once, join them, and only then check that lines are whole and IDs
 * unique.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"

namespace tolvasp::logging {
namespace {

// Installs the program's set-up, writing into a string instead of standard
// error: "%{message}", no prefix, no flags, colour off.
class ProgramLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets the record counter back to 0, so IDs in each test start at 1.
    Reset();
    writer_ = std::make_shared<StringWriter>();
    backend_ = NewLogBackend(NewLineLogger(writer_, "", 0));
    backend_->Color = false;
    // Keeps the levelled backend that SetBackend returns; tests change levels through it.
    shared_ = SetBackend(
        NewBackendFormatter(backend_, MustStringFormatter("%{message}")));
    log_ = MustGetLogger("tolvasp");
  }
  // Also drops a time source that a test has installed.
  void TearDown() override { Reset(); }

  std::string output() const { return writer_->text(); }

  std::shared_ptr<StringWriter> writer_;
  std::shared_ptr<LogBackend> backend_;
  std::shared_ptr<LeveledBackend> shared_;
  Logger log_;
};

TEST_F(ProgramLogging, QuietLetsOnlyErrorsThrough) {
  shared_->SetLevel(ERROR, "tolvasp");
  log_.Warning("a warning");
  log_.Infof("%d path(s) renamed in %.3f seconds", 2, 0.5);
  log_.Error("an error");
  log_.Critical("critical");
  EXPECT_EQ(output(), "an error\ncritical\n");

  // Empties the writer, so the second comparison sees only the lines logged at DEBUG.
  writer_->clear();
  shared_->SetLevel(DEBUG, "tolvasp");
  log_.Warning("a warning");
  log_.Infof("%d path(s) renamed in %.3f seconds", 2, 0.5);
  log_.Error("an error");
  EXPECT_EQ(output(),
            "a warning\n2 path(s) renamed in 0.500 seconds\nan error\n");
}

TEST_F(ProgramLogging, LoggersShareTheBackend) {
  Logger other = MustGetLogger("tolvasp");
  // The level is kept in the shared backend under the module name, so it governs every logger of
  // that name, including one made earlier.
  GetBackend()->SetLevel(ERROR, "tolvasp");
  other.Info("dropped");
  other.Errorf("illegal value of flag --verbose: %d, only 0/1/2 allowed", 3);
  EXPECT_EQ(output(),
            "illegal value of flag --verbose: 3, only 0/1/2 allowed\n");
}

TEST_F(ProgramLogging, CallWithoutArgumentsPrintsAnEmptyLine) {
  log_.Info();
  // An empty format is still a format: this call renders through Sprintf, the one above through
  // Sprint, and both give an empty line.
  log_.Infof("");
  EXPECT_EQ(output(), "\n\n");
}

TEST_F(ProgramLogging, MessageEndingInLineFeedGetsNoSecond) {
  log_.Warningf("  %s\n", "text");
  log_.Info("two\n");
  // A lone line feed is already a complete line, so it adds one empty line and not two.
  log_.Info("\n");
  EXPECT_EQ(output(), "  text\ntwo\n\n");
}

// Has nothing but a message method, which is enough for a Value to be made from it.
struct FakeError {
  std::string message() const { return "open a.txt: No such file"; }
};

TEST_F(ProgramLogging, ErrorValuePrintsExactlyItsMessage) {
  log_.Error(FakeError{});
  log_.Errorf("undo: %v", FakeError{});
  EXPECT_EQ(output(),
            "open a.txt: No such file\nundo: open a.txt: No such file\n");
}

TEST_F(ProgramLogging, PlainFormSeparatesArgumentsBySpaces) {
  log_.Info("renamed", 3, "paths", true, 1.5, std::string("x"),
            std::string_view("y"), WARNING);
  EXPECT_EQ(output(), "renamed 3 paths true 1.5 x y WARNING\n");
}

TEST_F(ProgramLogging, PercentInPlainFormIsText) {
  // The plain form passes no format, so the text never reaches Sprintf and "%d" needs no argument.
  log_.Info("100% done %d");
  EXPECT_EQ(output(), "100% done %d\n");
}

TEST_F(ProgramLogging, FirstRecordIsOneAndSuppressedCallsLeaveNoGaps) {
  // The new backend starts with its own levels, so WARNING is set on the one just returned and not
  // on shared_.
  SetBackend(
      NewBackendFormatter(backend_, MustStringFormatter("%{id} %{message}")))
      ->SetLevel(WARNING, "tolvasp");
  log_.Warning("a");
  log_.Info("suppressed");
  log_.Debug("suppressed");
  log_.Error("b");
  log_.Infof("suppressed %d", 1);
  log_.Critical("c");
  // Three suppressed calls lie between these lines; had they taken IDs, "b" would not be 2.
  EXPECT_EQ(output(), "1 a\n2 b\n3 c\n");
}

TEST_F(ProgramLogging, OwnBackendStillAsksTheSharedLevel) {
  auto own_writer = std::make_shared<StringWriter>();
  auto own = AddModuleLevel(NewLogBackend(NewLineLogger(own_writer, "", 0)));
  // The own backend would accept everything, so only the shared level can be what drops the Info
  // call.
  own->SetLevel(DEBUG, "");
  Logger logger = MustGetLogger("tolvasp");
  logger.SetBackend(own);
  shared_->SetLevel(ERROR, "tolvasp");
  logger.Info("dropped by the shared level");
  logger.Error("to the own backend");
  EXPECT_EQ(own_writer->text(), "to the own backend\n");
  EXPECT_EQ(output(), "");
}

// Counts its redactions in a counter owned by the test, since the object itself is passed as a
// temporary. The counter must outlive each Secret that points to it.
class Secret final : public Redactor {
 public:
  explicit Secret(std::atomic<int>* calls) : calls_(calls) {}
  Value Redacted() const override {
    ++*calls_;
    return Value("***");
  }

 private:
  std::atomic<int>* calls_;
};

TEST_F(ProgramLogging, RedactorIsReplacedAndRenderedOnce) {
  std::atomic<int> calls{0};
  auto second = std::make_shared<StringWriter>();
  // Two backends receive the same record with different formats; both need the message, which must
  // be rendered only once.
  SetBackend({NewBackendFormatter(backend_, MustStringFormatter("%{message}")),
              NewBackendFormatter(NewLogBackend(NewLineLogger(second, "", 0)),
                                  MustStringFormatter("2: %{message}"))});
  log_.Infof("token %s for %s", Secret(&calls), "user");
  EXPECT_EQ(output(), "token *** for user\n");
  EXPECT_EQ(second->text(), "2: token *** for user\n");
  // A second rendering would have asked the redactor again and made this 2.
  EXPECT_EQ(calls.load(), 1);
}

// However the copies are made, before the message is rendered or after,
// they all show the one rendering; a new format drops it in one record only.
TEST(Record, CopiesShareOneRenderingUntilTheFormatChanges) {
  std::atomic<int> calls{0};
  Record record;
  record.Args = {Value(Secret(&calls)), Value(7)};
  record.setFormat(std::string("%s=%d"));
  // Copied before rendering: the copy makes both records share one empty slot, which the next line
  // fills for both.
  Record before = record;
  EXPECT_EQ(before.Message(), "***=7");
  // The reference is held across the copies below, to show that copying does not move the text.
  const std::string& rendered = record.Message();
  Record after = record;
  Record assigned;
  assigned = after;
  EXPECT_EQ(rendered, "***=7");
  EXPECT_EQ(after.Message(), "***=7");
  EXPECT_EQ(assigned.Message(), "***=7");
  // Four records have shown the message, but the redactor ran once.
  EXPECT_EQ(calls.load(), 1);
  // Gives this record a slot of its own. New Args alone would not do: a message already rendered
  // stays cached.
  after.setFormat(std::string("%d"));
  after.Args = {Value(8)};
  EXPECT_EQ(after.Message(), "8");
  EXPECT_EQ(record.Message(), "***=7");
  EXPECT_EQ(rendered, "***=7");

  Record alone;
  alone.Args = {Value("a"), Value("b")};
  // A record never copied keeps its message in place. The copy below moves both records to a
  // shared slot, while the old text stays where this reference points.
  const std::string& own = alone.Message();
  Record copy = alone;
  EXPECT_EQ(own, "a b");
  EXPECT_EQ(copy.Message(), "a b");
  // The same address proves one shared string, not two equal ones.
  EXPECT_EQ(&alone.Message(), &copy.Message());
}

TEST_F(ProgramLogging, RecordTimeComesFromTheTimeSource) {
  // The expected time ends in Z, so the zone is fixed to UTC; tzset makes the C library read the
  // changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  // The 120 milliseconds appear as ".12": the trailing zero is left out.
  auto fixed = std::chrono::system_clock::from_time_t(1257894000) +
               std::chrono::milliseconds(120);
  setTimeSource([fixed] { return fixed; });
  SetBackend(
      NewBackendFormatter(backend_, MustStringFormatter("%{time} %{message}")));
  log_.Info("x");
  EXPECT_EQ(output(), "2009-11-10T23:00:00.12Z x\n");
}

TEST_F(ProgramLogging, PanicLogsAndThrows) {
  try {
    log_.Panicf("bad state %d", 7);
    // Reached only if Panicf neither throws nor ends the process.
    FAIL() << "Panicf returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad state 7");
  }
  EXPECT_THROW(log_.Panic("plain", 1), std::runtime_error);
  // Both messages were logged before the exceptions were thrown.
  EXPECT_EQ(output(), "bad state 7\nplain 1\n");
}

TEST(LoggerDeathTest, FatalLogsAndExitsWithOne) {
  // The statement runs in a child process, so its backend does not leak into other tests. The
  // anchors in the pattern allow nothing else on standard error.
  EXPECT_EXIT(
      {
        SetBackend(NewLogBackend(NewLineLogger(STDERR_FILENO, "", 0)));
        MustGetLogger("tolvasp").Fatalf("cannot go on: %s", "reason");
      },
      ::testing::ExitedWithCode(1), "^cannot go on: reason\n$");
}

TEST(Logger, ReportsWhereTheCallWasMade) {
  Reset();
  auto writer = std::make_shared<StringWriter>();
  SetBackend(
      NewBackendFormatter(NewLogBackend(NewLineLogger(writer, "", 0)),
                          MustStringFormatter("%{shortfile} %{message}")));
  Logger log = MustGetLogger("m");
  // Must stay directly above the call it measures, as must the one for fline.
  int line = __LINE__ + 1;
  log.Info("here");
  int fline = __LINE__ + 1;
  log.Infof("%s", "there");
  // Stands one line below the Infof call, hence fline + 1. Its empty message leaves just the space
  // from the format.
  log.Info();
  Reset();
  EXPECT_EQ(writer->text(),
            "logger_test.cc:" + std::to_string(line) + " here\n" +
                "logger_test.cc:" + std::to_string(fline) + " there\n" +
                "logger_test.cc:" + std::to_string(fline + 1) + " \n");
}

TEST(Logger, ResetRestoresTheDefaults) {
  SetBackend(
      NewLogBackend(NewLineLogger(std::make_shared<StringWriter>(), "", 0)))
      ->SetLevel(ERROR, "");
  SetFormatter(MustStringFormatter("x %{message}"));
  Reset();
  EXPECT_EQ(GetLevel("anything"), DEBUG);
  // Compares pointers, so bareMessageFormatter must return the same object each time.
  EXPECT_EQ(getFormatter(), bareMessageFormatter());
  // Reset installs a plain LogBackend; the cast shows that the shared backend has become a
  // moduleLeveled.
  auto* leveled = dynamic_cast<moduleLeveled*>(GetBackend().get());
  EXPECT_NE(leveled, nullptr);
}

// Writes one byte at a time and yields in between, so that two lines
// written at once would interleave unless the line logger serialises them.
class SlowWriter final : public Writer {
 public:
  Status write(std::string_view data) override {
    ++writes_;
    for (char c : data) {
      {
        // Guards one byte at a time and is released before the yield, so another writer could slip
        // in between two bytes.
        std::lock_guard lock(mu_);
        text_ += c;
      }
      std::this_thread::yield();
    }
    return Status();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int writes() const { return writes_.load(); }

 private:
  std::mutex mu_;
  std::string text_;
  std::atomic<int> writes_{0};
};

// Every line must be whole: "<thread> <n> <padding>" exactly as logged.
void expectWholeLines(const std::string& text, int threads, int per_thread,
                      const std::string& padding) {
  std::istringstream in(text);
  std::string line;
  std::set<std::string> seen;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    std::istringstream fields(line);
    int t = -1;
    // If the thread number cannot be read, this is never assigned and its -1 fails the range
    // check.
    int n = -1;
    std::string rest;
    fields >> t >> n >> rest;
    ASSERT_TRUE(t >= 0 && t < threads && n >= 0 && n < per_thread &&
                rest == padding)
        << "torn line: " << line;
    ASSERT_TRUE(seen.insert(line).second) << "duplicate line: " << line;
  }
  EXPECT_EQ(count, threads * per_thread);
}

TEST(LoggerThreads, ConcurrentLinesNeverTear) {
  Reset();
  auto writer = std::make_shared<SlowWriter>();
  SetBackend(NewBackendFormatter(NewLogBackend(NewLineLogger(writer, "", 0)),
                                 MustStringFormatter("%{message}")));
  const int kThreads = 2;
  const int kLines = 2000;
  const std::string padding(40, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Takes t by value, as the loop changes it; padding may be a reference because the threads are
    // joined while it still exists.
    threads.emplace_back([t, &padding] {
      Logger log = MustGetLogger("tolvasp");
      for (int i = 0; i < kLines; ++i) {
        // Alternates the two forms, which must produce the same layout.
        if (i % 2 == 0) {
          log.Infof("%d %d %s", t, i, padding);
        } else {
          log.Warning(t, i, padding);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  Reset();
  // One write for each line: a line logger that wrote in pieces would give more.
  EXPECT_EQ(writer->writes(), kThreads * kLines);
  expectWholeLines(writer->text(), kThreads, kLines, padding);
}

TEST(LoggerThreads, ConcurrentLinesOnAPipeNeverTear) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // Has to read while the others write: the lines together far exceed what a pipe holds, and the
  // writers would block for good.
  std::thread reader([&received, fd = fds[0]] {
    char buf[65536];
    ssize_t n;
    // Ends when read returns 0, which needs the write end to be closed and the pipe empty.
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      received.append(buf, static_cast<size_t>(n));
    }
  });
  Reset();
  SetBackend(NewBackendFormatter(NewLogBackend(NewLineLogger(fds[1], "", 0)),
                                 MustStringFormatter("%{message}")));
  const int kThreads = 2;
  const int kLines = 1000;
  // Longer than a pipe's atomic write, so only the lock keeps lines whole.
  const std::string padding(3 * PIPE_BUF, 'y');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      Logger log = MustGetLogger("tolvasp");
      for (int i = 0; i < kLines; ++i) {
        log.Infof("%d %d %s", t, i, padding);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  Reset();
  ::close(fds[1]);
  // Comes after closing the write end, or the reader would never finish. Only after it may the
  // received text be read here.
  reader.join();
  ::close(fds[0]);
  expectWholeLines(received, kThreads, kLines, padding);
}

TEST(LoggerThreads, RecordIdsAreUnique) {
  // Starts the IDs at 1 again, which the exact bounds below rely on.
  Reset();
  auto writer = std::make_shared<StringWriter>();
  SetBackend(NewBackendFormatter(NewLogBackend(NewLineLogger(writer, "", 0)),
                                 MustStringFormatter("%{id}")));
  const int kLines = 3000;
  auto work = [] {
    Logger log = MustGetLogger("m");
    for (int i = 0; i < kLines; ++i) {
      log.Info();
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  Reset();
  std::istringstream in(writer->text());
  std::set<uint64_t> ids;
  uint64_t id;
  while (in >> id) {
    ids.insert(id);
  }
  // 6000 distinct IDs with smallest 1 and largest 6000 leave no room for a gap.
  ASSERT_EQ(ids.size(), 2u * kLines);
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 2u * kLines);
}

}  // namespace
}  // namespace tolvasp::logging
