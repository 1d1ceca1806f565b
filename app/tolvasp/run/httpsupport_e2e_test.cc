// libcurl is loaded only by the runs that speak HTTP: the binary does not
// link it, runs without HTTP start even where it cannot be loaded, and each
// HTTP user then fails with one line saying why.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

// The libraries in the dynamic section of the binary, as readelf -d names
// them.
std::vector<std::string> neededLibraries(const std::string& binary) {
  const std::string readelf = testing::findProgram("readelf");
  EXPECT_NE(readelf, "") << "readelf (binutils) is not installed";
  if (readelf.empty()) {
    return {};
  }
  testing::RunResult r = testing::run({readelf, "-d", "-W", binary});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> needed;
  for (const std::string& line : testing::splitLines(r.out)) {
    const size_t open = line.find("(NEEDED)");
    const size_t from = line.find('[', open);
    const size_t to = line.rfind(']');
    if (open != std::string::npos && from != std::string::npos &&
        to != std::string::npos && to > from) {
      needed.push_back(line.substr(from + 1, to - from - 1));
    }
  }
  return needed;
}

TEST(HttpSupport, BinaryDoesNotLinkLibcurl) {
  const std::vector<std::string> needed =
      neededLibraries(testing::binaryPath());
  // The list was read at all: every binary here needs the C library.
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end())
      << ::testing::PrintToString(needed);
  for (const std::string& lib : needed) {
    EXPECT_EQ(lib.find("libcurl"), std::string::npos) << lib;
  }
}

// A libcurl.so.4 that the loader finds first and cannot load.
class BrokenLibcurl : public ::testing::Test {
 protected:
  void SetUp() override { testing::writeFile(lib_ / "libcurl.so.4"); }

  testing::RunResult tool(const std::vector<std::string>& args) {
    testing::RunOptions opts;
    opts.cwd = work_.path();
    opts.env = {"LD_LIBRARY_PATH=" + lib_.path()};
    return testing::runTool(args, opts);
  }

  // The one line of an HTTP user that could not load libcurl.
  std::string unavailable() const {
    return "HTTP support unavailable: " + lib_.path() +
           "/libcurl.so.4: file too short";
  }

  testing::TempDir lib_;
  testing::TempDir work_;
};

TEST_F(BrokenLibcurl, RunsWithoutHttpDoNotLoadIt) {
  testing::build(work_.path(), {{"d/a.jpeg", "f:"}, {"d/b.txt", "f:"}});
  testing::RunResult r = tool({"-l", "-p", "jpeg", "d"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "d/a.jpeg\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(BrokenLibcurl, UpdateCheckSaysItCouldNotCheck) {
  testing::RunResult r = tool({"-V"});
  EXPECT_EQ(r.out, "tolvasp v2.15.0\n\nChecking new version...\n");
  EXPECT_EQ(r.err, "check latest release: " + unavailable() + "\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(BrokenLibcurl, HttpInputFailsToOpen) {
  testing::build(work_.path(), {{"d/a", "f:"}});
  // Nothing is asked for: the library is missing before any connection.
  const std::string url = "http://127.0.0.1:9/kv";
  testing::RunResult r =
      tool({"-p", "(.+)", "-r", "{kv}", "-k", url, "-d", "d"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "read key-value file: " + url +
                       "\nread key-value file: get \"" + url +
                       "\": " + unavailable() + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testing::snapshot(work_.path()),
            (testing::Tree{{"d", "d"}, {"d/a", "f:"}}));
}

}  // namespace
}  // namespace tolvasp
