// The run function in process: every mode comes back with its exit status,
// its failure logged, and a search's tables handed to the caller.
#include "app/tolvasp/run/driver.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tolvasp/cli/capturedlog.h"
#include "app/tolvasp/cli/cli.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

class Driver : public ::testing::Test {
 protected:
  Driver() : cd_(dir_.path()) {}

  RunOutcome run(const std::vector<std::string>& args) {
    flags::ParsedCommand parsed;
    EXPECT_OK(rootCommand().parse(args, &parsed));
    return runCommand(parsed, parsed.positional());
  }

  testing::TempDir dir_;
  testing::ScopedChdir cd_;
  testing::CapturedLog log_;
};

TEST_F(Driver, EveryModeReturnsItsStatusAndLogsItsFailure) {
  testing::writeFile("a.txt");
  testing::writeFile("b.txt");
  testing::writeFile("sub/.tolvasp_detail.txt");
  testing::makeDirs(".tolvasp_detail.txt");  // an undo log that is no file
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string log_ends_with;
    bool search;  // tables handed out
  } const kCases[] = {
      {{"-p", "("},
       1,
       "illegal regular expression for search pattern: (: missing ): (\n",
       false},
      {{"-p", "a", "a.txt", "missing"},
       1,
       "lstat missing: No such file or directory\n",
       false},
      {{"-d", "-x", "-p", "^a", "-r", "c"},
       0,
       "\n1 path(s) to be renamed\n",
       true},
      // A dry run checks where the history log would go.
      {{"-d", "-p", "^a", "-r", "c"},
       1,
       "\n1 path(s) to be renamed\n"
       "undo log must be a regular file: .tolvasp_detail.txt\n",
       true},
      {{"-d", "-p", "^a", "-r", "b"},
       1,
       "\n1 potential error(s) detected, please check; nothing was renamed\n"
       "use -o 2 to leave out the entries whose new path is taken and rename "
       "the rest\n"
       "use --fix-conflicts to give them the first free names such as \"a "
       "(2).jpg\"\n",
       true},
      {{"-l", "-p", "zzz"}, 0, "", true},
      {{"--clear", "-d", "-R"},
       0,
       "would remove: sub/.tolvasp_detail.txt\n",
       false},
      {{"--clear", "-R", "gone"},
       1,
       "lstat gone: No such file or directory\n",
       false},
      {{"-u"},
       1,
       "undo log must be a regular file: .tolvasp_detail.txt\n",
       false},
  };
  const testing::Tree before = testing::snapshot(dir_.path());
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    log_.clear();
    ::testing::internal::CaptureStdout();
    RunOutcome outcome = run(c.args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(log_.text().ends_with(c.log_ends_with)) << log_.text();
    EXPECT_EQ(outcome.leftovers != nullptr, c.search);
    // Only a list writes on standard output, and one without a match
    // writes nothing, not even its final line feed.
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(testing::snapshot(dir_.path()), before);
}

TEST_F(Driver, ARunThatRenamesReturnsAfterItsSummary) {
  testing::writeFile("a.txt", "A");
  RunOutcome outcome = run({"-q", "-x", "-p", "^a", "-r", "c"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.leftovers, nullptr);
  EXPECT_EQ(log_.text(), "");
  EXPECT_EQ(testing::readFile("c.txt"), "A");
  EXPECT_FALSE(testing::exists("a.txt"));
}

}  // namespace
}  // namespace tolvasp
