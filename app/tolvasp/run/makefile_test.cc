// The top-level Makefile in a scratch copy of it, with a fake cmake and a
// fake dependency installer that only log what they are asked: a configure
// that failed is run again by the next build, and only `make run` and
// `make test` install the dependencies.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::RunResult;
using testing::TempDir;

// Configure writes the cache, and the generated Makefile unless the file
// fail-configure exists; a build without that Makefile fails as make does,
// and otherwise leaves a tolvasp that logs its run (make runs it in the top
// directory). ctest, run in build, only logs.
constexpr char kFakeCmake[] = R"sh(#!/bin/sh
if [ "$1" = "-S" ]; then
  echo configure >> log
  mkdir -p build && : > build/CMakeCache.txt
  [ -e fail-configure ] && exit 1
  : > build/Makefile
  exit 0
fi
echo build >> log
[ -e build/Makefile ] || { echo "No rule to make target 'Makefile'" >&2; exit 2; }
printf '#!/bin/sh\necho run >> log\n' > build/tolvasp
chmod +x build/tolvasp
)sh";

constexpr char kFakeInstaller[] = "#!/bin/sh\necho deps >> log\n";
constexpr char kFakeCtest[] = "#!/bin/sh\necho ctest >> ../log\n";

void writeScript(const std::string& path, const std::string& text) {
  testing::writeFile(path, text);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

class MakefileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::findProgram("make").empty()) {
      GTEST_SKIP() << "make is not installed";
    }
    testing::writeFile(dir_ / "Makefile",
                       testing::readFile(TOLVASP_SOURCE_DIR "/Makefile"));
    writeScript(dir_ / "fake/cmake", kFakeCmake);
    writeScript(dir_ / "fake/ctest", kFakeCtest);
    writeScript(dir_ / "scripts/install-deps", kFakeInstaller);
  }
  // Runs make with the targets; the log starts empty each time.
  RunResult make(std::vector<std::string> targets) {
    ::unlink((dir_ / "log").c_str());
    std::vector<std::string> argv = {testing::findProgram("make"), "-s",
                                     "CMAKE=" + (dir_ / "fake/cmake")};
    argv.insert(argv.end(), targets.begin(), targets.end());
    testing::RunOptions opts;
    opts.cwd = dir_.path();
    opts.env = {"PATH=" + (dir_ / "fake") + ":/usr/bin:/bin"};
    return testing::run(argv, opts);
  }
  std::string log() const {
    return testing::exists(dir_ / "log") ? testing::readFile(dir_ / "log") : "";
  }
  TempDir dir_;
};

TEST_F(MakefileTest, AFailedConfigureIsRunAgainByTheNextBuild) {
  testing::writeFile(dir_ / "fail-configure");
  RunResult failed = make({});
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(log(), "configure\n");
  EXPECT_TRUE(testing::exists(dir_ / "build/CMakeCache.txt"));

  ::unlink((dir_ / "fail-configure").c_str());
  RunResult r = make({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log(), "configure\nbuild\n");

  // Configured once, a build only builds.
  r = make({"build"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log(), "build\n");
}

TEST_F(MakefileTest, OnlyRunAndTestInstallTheDependencies) {
  struct Case {
    std::vector<std::string> targets;
    std::string log;
  } const kCases[] = {
      {{}, "configure\nbuild\n"},
      {{"build"}, "build\n"},
      {{"run"}, "deps\nbuild\nrun\n"},
      {{"test"}, "deps\nbuild\nctest\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.targets));
    RunResult r = make(c.targets);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(log(), c.log);
  }
}

}  // namespace
}  // namespace tolvasp
