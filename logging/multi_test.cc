/*
 * Checks the fan-out backend with members that write into memory, so that each test can compare
 * the exact text every member produced. The first tests build a multiLogger directly and cover
 * levels, formats and a failing member. The last two go through SetBackend and a named logger
 * instead, and call Reset once they have logged.
 */
#include "logging/multi.h"

#include <gtest/gtest.h>

#include "logging/format.h"
#include "logging/log.h"
#include "logging/logger.h"

namespace tolvasp::logging {
namespace {

// A member that writes "<name>:<line>" through its own formatter, or fails.
struct Member {
  // With fail set, the backend logs to a FailingWriter instead, and writer stays empty.
  explicit Member(std::string_view format, bool fail = false) {
    writer = std::make_shared<StringWriter>();
    auto line = NewLineLogger(writer, "", 0);
    std::shared_ptr<Backend> out = NewLogBackend(line);
    if (fail) {
      out = NewLogBackend(
          NewLineLogger(std::make_shared<FailingWriter>(), "", 0));
    }
    backend =
        AddModuleLevel(NewBackendFormatter(out, MustStringFormatter(format)));
  }
  class FailingWriter final : public Writer {
   public:
    Status write(std::string_view) override {
      return Status::error("disk full");
    }
  };
  std::shared_ptr<StringWriter> writer;
  std::shared_ptr<LeveledBackend> backend;
};

Record message(std::string module, std::string text) {
  Record r;
  r.Module = std::move(module);
  r.Args = {Value(std::move(text))};
  return r;
}

TEST(MultiLogger, EmptyReportsCriticalAndEnablesNothing) {
  multiLogger empty({});
  EXPECT_EQ(empty.GetLevel("m"), CRITICAL);
  // Even CRITICAL is refused, as there is no member to accept it.
  EXPECT_FALSE(empty.IsEnabledFor(CRITICAL, "m"));
  Record r = message("m", "x");
  EXPECT_TRUE(empty.Log(CRITICAL, 0, &r).ok());
}

TEST(MultiLogger, LevelsAreTheMostVerboseMember) {
  Member a("%{message}");
  Member b("%{message}");
  a.backend->SetLevel(ERROR, "m");
  b.backend->SetLevel(NOTICE, "m");
  multiLogger multi({a.backend, b.backend});
  EXPECT_EQ(multi.GetLevel("m"), NOTICE);
  EXPECT_TRUE(multi.IsEnabledFor(NOTICE, "m"));
  // INFO is more verbose than both members allow.
  EXPECT_FALSE(multi.IsEnabledFor(INFO, "m"));
  multi.SetLevel(WARNING, "m");
  EXPECT_EQ(a.backend->GetLevel("m"), WARNING);
  EXPECT_EQ(b.backend->GetLevel("m"), WARNING);
}

TEST(MultiLogger, EachMemberWritesItsOwnFormatOfTheRecord) {
  Member a("a: %{message}");
  Member b("b: %{level} %{message}");
  Member quiet("q: %{message}");
  quiet.backend->SetLevel(ERROR, "");
  multiLogger multi({a.backend, b.backend, quiet.backend});
  Record r = message("m", "hello");
  r.Level = WARNING;
  // The level passed here decides which members are asked to write: quiet stops at ERROR, so it
  // skips a WARNING.
  EXPECT_TRUE(multi.Log(WARNING, 0, &r).ok());
  EXPECT_EQ(a.writer->text(), "a: hello\n");
  EXPECT_EQ(b.writer->text(), "b: WARNING hello\n");
  EXPECT_EQ(quiet.writer->text(), "");
}

TEST(MultiLogger, ReturnsTheErrorOfAFailingMemberAndStillWritesTheOthers) {
  // The failing member comes first, which shows that the loop goes on after an error and that the
  // later success does not clear it.
  Member broken("%{message}", /*fail=*/true);
  Member ok("%{message}");
  multiLogger multi({broken.backend, ok.backend});
  Record r = message("m", "x");
  Status err = multi.Log(INFO, 0, &r);
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_EQ(ok.writer->text(), "x\n");
}

TEST(MultiLogger, SetBackendWithSeveralFansOut) {
  Member a("a %{message}");
  Member b("b %{message}");
  SetBackend({a.backend, b.backend});
  EXPECT_NE(dynamic_cast<multiLogger*>(GetBackend().get()), nullptr);
  MustGetLogger("m").Infof("%d", 7);
  Reset();
  // Each Member holds its own pointer to its writer, so the text can still be read after Reset.
  EXPECT_EQ(a.writer->text(), "a 7\n");
  EXPECT_EQ(b.writer->text(), "b 7\n");
}

TEST(MultiLogger, SetBackendWithNoneLogsNothing) {
  SetBackend(std::vector<std::shared_ptr<Backend>>{});
  EXPECT_FALSE(GetBackend()->IsEnabledFor(CRITICAL, "m"));
  MustGetLogger("m").Critical("nowhere");
  Reset();
}

}  // namespace
}  // namespace tolvasp::logging
