// End to end with both output streams piped, as in a script: standard
// output carries the listed paths and nothing else, every message goes to
// standard error, and no colour code reaches either stream.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/strace.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::RunResult;
using testing::TempDir;

// Names that a careless reader of the list would split or mangle.
const std::vector<std::string> kAwkwardNames = {
    "-dash.txt", "a.txt",      "bad\xffx.txt", std::string(251, 'l') + ".txt",
    "nl\nx.txt", "sp ace.txt", "tab\tx.txt",
};

class OutputE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : kAwkwardNames) {
      testing::writeFile(dir_ / ("d/" + name));
    }
    testing::writeFile(dir_ / "d/sub/b.txt");
    testing::writeFile(dir_ / "d/notes.md");
  }
  RunResult tool(const std::vector<std::string>& args, int uid = -1) {
    return testing::runToolIn(dir_.path(), args, uid);
  }
  // The listed paths below d in the walk's order, each behind prefix.
  std::vector<std::string> listed(const std::string& prefix) const {
    std::vector<std::string> paths;
    for (const std::string& name : kAwkwardNames) {
      paths.push_back(prefix + "d/" + name);
    }
    paths.push_back(prefix + "d/sub/b.txt");
    return paths;
  }
  static std::string joined(const std::vector<std::string>& paths,
                            const std::string& separator) {
    std::string out;
    for (const std::string& p : paths) {
      out += (out.empty() ? "" : separator) + p;
    }
    return out + "\n";
  }
  TempDir dir_;
};

TEST_F(OutputE2E, AListHoldsExactlyThePathsAndSeparators) {
  const std::vector<std::string> relative = listed("");
  const std::vector<std::string> absolute = listed(dir_.path() + "/");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool banner;  // -v 0 prints the banner and the option summary
  } const kCases[] = {
      {{"-l", "-R", "-a", "-s", "::", "-v", "0", "-p", "txt", "d"},
       joined(absolute, "::"),
       true},
      {{"-l", "-R", "-s", "", "-p", "txt", "d"}, joined(relative, ""), false},
      {{"-l", "-R", "-a", "-s", "\n--\n", "-p", "txt", "d"},
       joined(absolute, "\n--\n"),
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The banner and the option summary are messages; the list never
    // repeats on standard error.
    EXPECT_EQ(r.err.starts_with("tolvasp v"), c.banner) << r.err;
    EXPECT_EQ(r.err.ends_with("search paths: d\n\n"), c.banner) << r.err;
    EXPECT_EQ(r.err.find("a.txt"), std::string::npos) << r.err;
  }
}

TEST_F(OutputE2E, AListCutShortByAnErrorHoldsNoMessage) {
  testing::writeFile(dir_ / "d/locked/c.txt");
  ASSERT_EQ(chmod((dir_ / "d/locked").c_str(), 0), 0);
  RunResult r = tool({"-l", "-R", "-p", "txt", "d"}, 65534);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "  error detected when reading dir: d/locked: Permission "
            "denied, you can use "
            "-E/--ignore-err to skip this\n");
  // Whatever was listed before the error is a part of the list.
  EXPECT_TRUE(joined(listed(""), "\n").starts_with(r.out)) << r.out;
}

TEST_F(OutputE2E, RunsThatPlanOrMoveWriteNothingOnStandardOutput) {
  // In this order: the real run leaves the log that undo and --clear see.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> messages;  // each of these on standard error
  } const kCases[] = {
      {{"-d", "-v", "0", "-R", "-p", "md$", "-r", "txt", "d"},
       0,
       {"search paths: d\n", "Searching for paths to rename...\n",
        "  [OK] d/notes.md -> d/notes.txt\n", "\n1 path(s) to be renamed\n"}},
      {{"-v", "0", "-R", "-p", "md$", "-r", "txt", "d"},
       0,
       {"search paths: d\n", "Searching for paths to rename...\n",
        "\nRenaming paths...\n", "  [DONE] d/notes.md -> d/notes.txt\n",
        "\n1 path(s) renamed in "}},
      {{"-u", "-d"}, 0, {"  [UNDO] d/notes.txt -> d/notes.md\n"}},
      {{"--clear", "-d"}, 0, {"would remove: .tolvasp_detail.txt\n"}},
      {{"-v", "0", "-p", "^a", "-r", "sp ace", "d"},
       1,
       {"  [new path existed] d/a.txt -> d/sp ace.txt\n",
        "\n1 potential error(s) detected, please check; nothing was "
        "renamed\n"}},
      {{"-p", "x", "-r", "y", "d", "gone"},
       1,
       {"lstat gone: No such file or directory\n"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    // The progress line is for a terminal only.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    for (const std::string& m : c.messages) {
      EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
    }
  }
}

// Each stream's colour follows that stream: piped, both are plain even when
// the environment asks for none of the reasons to turn colour off.
TEST_F(OutputE2E, PipedStreamsCarryNoColourCodes) {
  const std::vector<std::string> kRuns[] = {
      {"-l", "-R", "-p", "txt", "d"},
      {"-d", "-v", "0", "-R", "-p", "txt$", "-r", "md", "d"},
      {"-v", "0", "-R", "-p", "txt$", "-r", "md", "d"},
      {"-p", "^a", "-r", "sp ace", "d"},  // red reports
  };
  for (const std::vector<std::string>& args : kRuns) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "NO_COLOR",
                                     "TERM=xterm-256color",
                                     testing::binaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions o;
    o.cwd = dir_.path();
    RunResult r = testing::run(argv, o);
    EXPECT_NE(r.out.size() + r.err.size(), 0u);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  }
}

// Off a terminal the lines of moves made in batches go out a batch at a
// time, byte for byte as a run of single moves writes them a line at a time;
// so do the lines of the undo, a batch at a time.
TEST(OutputWrites, TheLinesOfManyMovesGoOutInFewWrites) {
  if (!testing::ptraceProblem().empty()) {
    GTEST_SKIP() << testing::ptraceProblem();
  }
  struct Result {
    std::string err;
    int writes = 0;  // to standard error
  };
  // The tool run in dir with args, its writes traced.
  auto traced = [](const TempDir& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {testing::kStrace,      "-f", "-o",
                                     dir.path() + "/trace", "-e", "trace=write",
                                     testing::binaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions in;
    in.cwd = dir.path();
    // A sanitizer build's leak check cannot work in a traced process.
    in.env = {"ASAN_OPTIONS=detect_leaks=0"};
    RunResult r = testing::run(argv, in);
    EXPECT_EQ(r.status, 0) << r.err;
    Result out;
    // The time taken differs from run to run.
    out.err = r.err.substr(0, r.err.rfind(" in "));
    std::ifstream trace(dir.path() + "/trace");
    for (std::string line; std::getline(trace, line);) {
      out.writes += line.find("write(2,") != std::string::npos ? 1 : 0;
    }
    return out;
  };
  auto renameAndUndo = [&](const std::string& extra) {
    TempDir dir;
    for (int i = 0; i < 600; ++i) {
      testing::writeFile(dir / ("d/f" + std::to_string(i)));
    }
    std::vector<std::string> args = {"-p", "^f", "-r", "g", "d"};
    if (!extra.empty()) {
      args.insert(args.begin(), extra);
    }
    Result renamed = traced(dir, args);
    return std::pair(renamed, traced(dir, {"-u"}));
  };
  const auto [batched, batched_undo] = renameAndUndo("");
  const auto [single, single_undo] = renameAndUndo("--serial");
  EXPECT_EQ(batched.err, single.err);
  EXPECT_NE(batched.err.find("  [DONE] d/f599 -> d/g599\n"), std::string::npos);
  EXPECT_GE(single.writes, 600);
  EXPECT_LE(batched.writes, 20);
  EXPECT_EQ(batched_undo.err, single_undo.err);
  size_t lines = 0;
  for (size_t at = 0;
       (at = batched_undo.err.find("  [DONE] d/g", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 600u);
  EXPECT_LE(batched_undo.writes, 30);
}

}  // namespace
}  // namespace tolvasp
