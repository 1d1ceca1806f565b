// The search pipeline under load: a producer thread and the consumer of the
// run driver hand 200,000 operations over the bounded queue while both log;
// a consumer that cannot write stops the producer; a cancelled queue ends the
// consumer at once; and a fatal error in the walk while the consumer is still
// busy ends the binary cleanly. Meant to run under ThreadSanitizer as well.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/tolvasp/run/driver.h"
#include "app/tolvasp/run/pipeline.h"
#include "base/threads/queue.h"
#include "logging/backend.h"
#include "logging/format.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "testing/logcapture.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

constexpr int kOperations = 200000;

// Every code, and one past the last for the undefined one.
constexpr int kCodes = static_cast<int>(code::kNotPortable) + 2;

// The code of the i-th operation: every code, the undefined one included.
code codeOf(int i) {
  return static_cast<code>(i % kCodes);
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Sends the program's log records into a string for the test's lifetime.
class Pipeline : public ::testing::Test {
 protected:
  testing::LogCapture log_;
};

TEST(QueueSink, SendsUntilTheConsumerCancelsTheQueue) {
  OperationQueue queue(4);
  QueueSink sink(queue);
  EXPECT_TRUE(sink.send({"a", "b"}));
  queue.cancel();
  EXPECT_FALSE(sink.send({"c", "d"}));
  EXPECT_EQ(queue.pop(), std::nullopt);
}

// A slow walk's operations reach the queue at the latest with the next one
// sent after the first of them waited long enough.
TEST(QueueSink, AnOperationThatWaitedLongGoesOnWithTheNext) {
  OperationQueue queue(4);
  QueueSink sink(queue);
  EXPECT_TRUE(sink.send({"a", "b"}));
  std::this_thread::sleep_for(QueueSink::kMostWait * 2);
  EXPECT_TRUE(sink.send({"c", "d"}));
  queue.close();
  for (const char* source : {"a", "c"}) {
    std::optional<operation> op = queue.pop();
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(op->source, source);
  }
  EXPECT_EQ(queue.pop(), std::nullopt);
}

TEST_F(Pipeline, TwoHundredThousandOperationsPassTheQueue) {
  Options opts;
  opts.Verbose = 0;  // every operation is reported: the consumer stays busy
  opts.OverwriteMode = OverwriteMode::kOverwrite;
  OperationQueue queue(kOperationQueueCapacity);
  DoneSignal done;
  ConsumerResult result;
  std::thread consumer([&] { consumeOperations(opts, queue, &result, done); });
  std::thread producer([&] {
    logging::Logger log = logging::MustGetLogger("tolvasp");
    for (int i = 0; i < kOperations; ++i) {
      operation op{"dir/s" + std::to_string(i), "dir/t" + std::to_string(i),
                   codeOf(i)};
      ASSERT_TRUE(queue.push(std::move(op)));
      if (i % 1000 == 0) {
        log.Infof("producer at %d", i);  // logs while the consumer does
      }
    }
    queue.close();
  });
  producer.join();
  EXPECT_EQ(done.wait(), 1);
  consumer.join();

  // Kept: OK, and both target-exists codes under overwrite mode 1, in the
  // order they were sent. Potential errors: missing target, a name ending in
  // a space or a period, a name too long, the refusals found at planning,
  // the undefined code. Unchanged is dropped. Every code but the undefined one
  // is reported.
  std::vector<int> want_kept;
  int64_t want_potential = 0;
  size_t want_reported = 0;
  size_t want_arrows = 0;  // a missing value's line gives its reason instead
  size_t want_overwrited = 0;
  for (int i = 0; i < kOperations; ++i) {
    const int c = static_cast<int>(codeOf(i));
    want_reported += c != kCodes - 1;
    want_arrows +=
        c != kCodes - 1 && c != static_cast<int>(code::kMissingValue);
    want_overwrited += c == 2 || c == 3;
    switch (c) {
      case 0:
      case 2:
      case 3:
        want_kept.push_back(i);
        break;
      case 1:
        break;
      default:
        ++want_potential;
    }
  }
  ASSERT_EQ(result.kept.size(), want_kept.size());
  EXPECT_EQ(result.kept_count, static_cast<int64_t>(want_kept.size()));
  for (size_t k = 0; k < want_kept.size(); ++k) {
    const std::string n = std::to_string(want_kept[k]);
    ASSERT_EQ(result.kept[k],
              (operation{"dir/s" + n, "dir/t" + n, codeOf(want_kept[k])}))
        << "at kept operation " << k;
  }
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.potential_errors, want_potential);

  // One whole line per report and per producer record, none torn apart.
  const std::string text = log_.text();
  EXPECT_EQ(countOf(text, " -> dir/t"), want_arrows);
  EXPECT_EQ(countOf(text, ": dir/t"), want_reported - want_arrows);
  EXPECT_EQ(countOf(text, "(will be overwrited)\n"), want_overwrited);
  EXPECT_EQ(countOf(text, "producer at "),
            static_cast<size_t>(kOperations / 1000));
  EXPECT_EQ(countOf(text, "\n"),
            want_reported + static_cast<size_t>(kOperations / 1000));
}

TEST_F(Pipeline, AListThatCannotBeWrittenStopsTheProducer) {
  Options opts;
  opts.ListPath = true;
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);  // the first write fails
  OperationQueue queue(kOperationQueueCapacity);
  DoneSignal done;
  ConsumerResult result;
  std::thread consumer(
      [&] { consumeOperations(opts, queue, &result, done, full); });
  int sent = 0;
  while (sent < kOperations &&
         queue.push(operation{"s" + std::to_string(sent), "", code::kOK})) {
    ++sent;
  }
  EXPECT_EQ(done.wait(), 1);
  consumer.join();
  std::fclose(full);
  EXPECT_LT(sent, kOperations);  // refused once the consumer had failed
  EXPECT_TRUE(queue.cancelled());
  EXPECT_EQ(result.status.message(),
            "write standard output: No space left on device");
  EXPECT_EQ(result.status.sys_errno(), ENOSPC);
  EXPECT_TRUE(result.kept.empty());
}

TEST_F(Pipeline, ACancelledListEndsAtOnceAndAClosedOneIsWrittenOut) {
  struct Case {
    bool cancel;
    std::string listed;
  } const kCases[] = {
      {false, "a,b,c\n"},
      {true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cancel ? "cancelled" : "closed");
    Options opts;
    opts.ListPath = true;
    opts.ListPathSep = ",";
    OperationQueue queue(16);
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_TRUE(queue.push(operation{name, name, code::kUnchanged}));
    }
    if (c.cancel) {
      queue.cancel();
      EXPECT_FALSE(queue.push(operation{"d", "d", code::kUnchanged}));
    } else {
      queue.close();
    }
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    DoneSignal done;
    ConsumerResult result;
    consumeOperations(opts, queue, &result, done, out);
    std::fclose(out);
    EXPECT_EQ(std::string(text, size), c.listed);
    std::free(text);
    EXPECT_OK(result.status);
    EXPECT_EQ(done.wait(), 1);
  }
}

// The end of a long standard error, for messages.
std::string tail(const std::string& text, size_t bytes = 400) {
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// Whether a sanitizer wrote its report into text.
bool sanitizerReported(const std::string& text) {
  return text.find("ThreadSanitizer") != std::string::npos ||
         text.find("AddressSanitizer") != std::string::npos ||
         text.find("LeakSanitizer") != std::string::npos ||
         text.find("runtime error:") != std::string::npos;
}

// A directory of many files whose operations keep the consumer reporting.
void fillWithFiles(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    testing::writeFile(dir + "/f" + std::to_string(i) + ".txt");
  }
}

TEST_F(Pipeline, FatalErrorWhileTheConsumerIsBusy) {
  struct Fatal {
    const char* name;
    std::string unreadable;  // a directory the walk meets late
    std::vector<std::string> args;
    std::string error_line;
  };
  const Fatal kCases[] = {
      {"second search path unreadable",
       "locked",
       {"-d", "-v", "0", "-p", "f", "-r", "g", "many", "locked"},
       "error detected when reading dir: locked: Permission denied, you "
       "can use "
       "-E/--ignore-err to skip this\n"},
      {"unreadable directory late in the walk",
       "many/zz",
       {"-d", "-v", "0", "-R", "-p", "f", "-r", "g", "many"},
       "error detected when reading dir: many/zz: Permission denied, you "
       "can use "
       "-E/--ignore-err to skip this\n"},
  };
  for (const Fatal& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fillWithFiles(dir / "many", 5000);
    testing::writeFile(dir / c.unreadable + "/f.txt");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // The user may rename what lies in many.
    ASSERT_EQ(chown((dir / "many").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((dir / c.unreadable).c_str(), 0), 0);
    testing::RunOptions o;
    o.cwd = dir.path();
    o.uid = 65534;  // root would read the directory anyway
    const testing::Tree before = testing::snapshot(dir.path());
    testing::RunResult r = testing::runTool(c.args, o);
    EXPECT_EQ(r.status, 1) << tail(r.err);
    // Reports of the consumer may still follow the error line.
    EXPECT_NE(r.err.find(c.error_line), std::string::npos) << tail(r.err);
    EXPECT_FALSE(sanitizerReported(r.err)) << tail(r.err, 3000);
    // The consumer had reported part of the operations when the walk failed.
    EXPECT_GT(countOf(r.err, "[OK] many/f"), 0u);
    ASSERT_EQ(chmod((dir / c.unreadable).c_str(), 0755), 0);
    EXPECT_EQ(testing::snapshot(dir.path()), before);
  }
}

}  // namespace
}  // namespace tolvasp
