/*
 * Checks the word splitter against a table of lines, and the command reader by running small real
 * programs and comparing their output and final status. Most reader tests open a command, drain it
 * and look at the status that ended it; others close it early or fail to start it. They need the
 * usual Unix tools on PATH, and some read /proc. Two tests change state of the whole process, a
 * signal disposition and descriptor 0, and put it back before their first check that could leave
 * the test after the change.
 */
#include "inputopen/command.h"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp::inputopen {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Reads the command's output to its end; the error that ends it, if any.
Status drain(commandReader* cmd, std::string* out) {
  out->clear();
  char buf[4096];
  while (true) {
    size_t got = 0;
    Status s = cmd->Read(buf, sizeof buf, &got);
    if (!s.ok() || got == 0) {
      return s;
    }
    out->append(buf, got);
  }
}

TEST(SplitCommand, QuotingRules) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
    const char* error;  // nullptr: the split succeeds
  };
  // C++ escaping comes on top of the splitter's own. The literal "a\\b" is the three bytes a,
  // backslash, b and stays so, since b needs no escape outside quotes; within double quotes the
  // backslash before n is dropped, giving anb.
  const Case kCases[] = {
      {"printf", {"printf"}, nullptr},
      {"  a  b\t\tc\r\nd  ", {"a", "b", "c", "d"}, nullptr},
      {"a\"b c\"d", {"ab cd"}, nullptr},
      {"a'b'\"c\"d", {"abcd"}, nullptr},
      {"x ''", {"x", ""}, nullptr},
      {"x \"\" y", {"x", "", "y"}, nullptr},
      {"'a\\b \"c'", {"a\\b \"c"}, nullptr},
      {"\"a\\\"b\"", {"a\"b"}, nullptr},
      {"\"a\\nb\\\\c\"", {"anb\\c"}, nullptr},
      {"\"it's\"", {"it's"}, nullptr},
      {"a\\ b", {"a b"}, nullptr},
      {"a\\\tb", {"a\tb"}, nullptr},
      {"a\\'b a\\\"b", {"a'b", "a\"b"}, nullptr},
      {"a\\b", {"a\\b"}, nullptr},
      {"a\\\\b", {"a\\\\b"}, nullptr},
      {"a\\", {"a\\"}, nullptr},
      {"\\ ", {" "}, nullptr},
      {"printf '%s\\n' $HOME;x", {"printf", "%s\\n", "$HOME;x"}, nullptr},
      {"", {}, "rudlix: empty command"},
      {" \t\r\n", {}, "rudlix: empty command"},
      {"''", {}, "rudlix: empty command"},
      {"\"\" x", {}, "rudlix: empty command"},
      {"'abc", {}, "rudlix: unterminated quote in command"},
      {"a \"b", {}, "rudlix: unterminated quote in command"},
      {"a \"b\\\"", {}, "rudlix: unterminated quote in command"},
      {"a \"b\\", {}, "rudlix: trailing escape in command"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> words;
    Status s = splitCommand(c.line, &words);
    if (c.error == nullptr) {
      ASSERT_OK(s);
      EXPECT_THAT(words, ElementsAreArray(c.words));
    } else {
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(s.message(), c.error);
      EXPECT_TRUE(s.isInvalidArgument());
    }
  }
}

TEST(OpenCommand, ReadsTheOutputOfTheProgram) {
  std::unique_ptr<commandReader> cmd;
  // The splitter keeps the backslashes inside single quotes, and printf itself turns them into a
  // tab and a line feed. "c d" arrives as one argument for %s.
  ASSERT_OK(openCommand("printf 'a\\tb\\n%s' \"c d\"", &cmd));
  std::string out;
  EXPECT_OK(drain(cmd.get(), &out));
  EXPECT_EQ(out, "a\tb\nc d");
  EXPECT_OK(cmd->Close());
}

TEST(OpenCommand, RunsNoShell) {
  std::unique_ptr<commandReader> cmd;
  // A shell would make a pipeline, expand the variable, run id and write a file. Here printf gets
  // the format %s|%s and two literal arguments.
  ASSERT_OK(openCommand("printf %s|%s $HOME;`id`>x '*'", &cmd));
  std::string out;
  EXPECT_OK(drain(cmd.get(), &out));
  EXPECT_EQ(out, "$HOME;`id`>x|*");
}

TEST(OpenCommand, StandardInputAndErrorAreTheNullDevice) {
  std::unique_ptr<commandReader> cmd;
  // The links are resolved inside the child, so the output names what its own descriptors 0 and 2
  // are open on.
  ASSERT_OK(openCommand("readlink /proc/self/fd/0 /proc/self/fd/2", &cmd));
  std::string out;
  EXPECT_OK(drain(cmd.get(), &out));
  EXPECT_EQ(out, "/dev/null\n/dev/null\n");
}

TEST(OpenCommand, CommandGetsDefaultSigpipe) {
  // This process ignoring SIGPIPE must not make the command ignore it.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  std::unique_ptr<commandReader> cmd;
  Status s = openCommand("grep -E ^SigIgn: /proc/self/status", &cmd);
  // Restored before the assertion, which could leave the test with SIGPIPE still ignored.
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_OK(s);
  std::string out;
  EXPECT_OK(drain(cmd.get(), &out));
  ASSERT_THAT(out, StartsWith("SigIgn:"));
  // Skips the 7 characters of "SigIgn:"; stoull passes over the blank after it and reads
  // hexadecimal. Signal n is bit n - 1, so SIGPIPE, 13 on Linux, would show as 0x1000.
  unsigned long long mask = std::stoull(out.substr(7), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << out;
}

TEST(OpenCommand, FailedCommandMakesTheEndAnError) {
  std::unique_ptr<commandReader> cmd;
  // The output written before the failure must still be delivered; only the read that meets the
  // end carries the error.
  ASSERT_OK(openCommand("sh -c 'printf partial; exit 3'", &cmd));
  std::string out;
  Status s = drain(cmd.get(), &out);
  EXPECT_EQ(out, "partial");
  EXPECT_EQ(s.message(), "command \"sh\": exit status 3");
  // Sticky, and Close reports the same outcome, every time.
  size_t got = 1;
  char c;
  EXPECT_EQ(cmd->Read(&c, 1, &got).message(), s.message());
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(cmd->Close().message(), s.message());
  EXPECT_EQ(cmd->Close().message(), s.message());
}

TEST(OpenCommand, CommandKilledBySignalIsAnError) {
  std::unique_ptr<commandReader> cmd;
  // The single quotes bring $$ unchanged to sh, which replaces it with its own process id.
  ASSERT_OK(openCommand("sh -c 'kill -TERM $$'", &cmd));
  std::string out;
  Status s = drain(cmd.get(), &out);
  EXPECT_THAT(s.message(), StartsWith("command \"sh\": killed by signal " +
                                      std::to_string(SIGTERM)));
}

TEST(OpenCommand, CloseKillsARunningCommand) {
  std::unique_ptr<commandReader> cmd;
  // yes writes without end, so it cannot have finished by itself when Close is called.
  ASSERT_OK(openCommand("yes", &cmd));
  char buf[16];
  size_t got = 0;
  ASSERT_OK(cmd->Read(buf, sizeof buf, &got));
  EXPECT_GT(got, 0u);
  pid_t pid = cmd->pid();
  Status s = cmd->Close();
  // SIGKILL, or SIGPIPE when it writes to the closed pipe first.
  EXPECT_THAT(s.message(), StartsWith("command \"yes\": killed by signal "));
  EXPECT_EQ(cmd->Close().message(), s.message());
  // Reaped: no such child any more.
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(OpenCommand, CloseAfterCleanEndIsOk) {
  std::unique_ptr<commandReader> cmd;
  // Draining reaches the end and waits for the child, so Close has nothing left to kill and
  // repeats the kept OK.
  ASSERT_OK(openCommand("true", &cmd));
  std::string out;
  EXPECT_OK(drain(cmd.get(), &out));
  EXPECT_EQ(out, "");
  EXPECT_OK(cmd->Close());
  EXPECT_OK(cmd->Close());
}

TEST(OpenCommand, MissingProgramFailsToStart) {
  // One name is searched on PATH, the other holds slashes and is used as a path; both must fail in
  // openCommand itself, not at the first read.
  const char* kCases[] = {"tolvasp-no-such-program-x arg",
                          "/nonexistent/dir/prog"};
  for (const char* line : kCases) {
    SCOPED_TRACE(line);
    std::unique_ptr<commandReader> cmd;
    Status s = openCommand(line, &cmd);
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(s.isNotFound()) << s.message();
    EXPECT_THAT(s.message(), StartsWith("start command \""));
    EXPECT_EQ(cmd, nullptr);
  }
}

TEST(OpenCommand, SplitErrorsAreReturned) {
  std::unique_ptr<commandReader> cmd;
  EXPECT_EQ(openCommand("", &cmd).message(), "rudlix: empty command");
  EXPECT_EQ(openCommand("echo 'x", &cmd).message(),
            "rudlix: unterminated quote in command");
}

TEST(OpenCommand, WorksWithStandardDescriptorsClosed) {
  // With 0 closed the pipe could land on it; the child must still get it
  // as its standard output.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  // A new descriptor takes the lowest free number, so the pipe's read end gets 0 and has to be
  // moved by openCommand.
  close(0);
  std::unique_ptr<commandReader> cmd;
  Status s = openCommand("printf ok", &cmd);
  std::string out;
  Status r = s.ok() ? drain(cmd.get(), &out) : s;
  // Descriptor 0 is put back before any check of the results, so a failure here does not leave
  // later tests without it.
  dup2(saved, 0);
  close(saved);
  ASSERT_OK(s);
  EXPECT_OK(r);
  EXPECT_EQ(out, "ok");
}

}  // namespace
}  // namespace tolvasp::inputopen
