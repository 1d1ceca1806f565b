// The install rules of this build tree, run into a scratch DESTDIR with the
// prefix /usr: every file in its place with its contents and mode, the
// installed binary runs, and `make uninstall` removes it all again.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tolvasp/cli/cli.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::findProgram;

const std::string kSourceDir = TOLVASP_SOURCE_DIR;
const std::string kBuildDir = TOLVASP_BUILD_DIR;
const std::string kCompletionDir = TOLVASP_COMPLETION_DIR;

// cmake --install rewrites install_manifest.txt of the build tree, which
// `make uninstall` reads: the manifest of a real install is put back.
class ManifestGuard {
 public:
  ManifestGuard() {
    if (testing::exists(path_)) {
      saved_ = testing::readFile(path_);
    }
  }
  ~ManifestGuard() {
    if (saved_) {
      testing::writeFile(path_, *saved_);
    } else {
      ::unlink(path_.c_str());
    }
  }

 private:
  const std::string path_ = kBuildDir + "/install_manifest.txt";
  std::optional<std::string> saved_;
};

struct Installed {
  const char* path;  // below DESTDIR
  std::string from;  // the file it is a copy of; empty for the binary
  mode_t mode;
};

TEST(Install, PutsEveryFileInPlaceAndUninstallRemovesThem) {
  ManifestGuard guard;
  testing::TempDir dest;
  testing::RunOptions opts;
  opts.env = {"DESTDIR=" + dest.path()};
  testing::RunResult r = testing::run(
      {TOLVASP_CMAKE_COMMAND, "--install", kBuildDir, "--prefix", "/usr"},
      opts);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const Installed kFiles[] = {
      {"/usr/bin/tolvasp", "", 0755},
      {"/usr/share/man/man1/tolvasp.1", kSourceDir + "/doc/tolvasp.1", 0644},
      {"/usr/share/bash-completion/completions/tolvasp",
       kCompletionDir + "/bash/tolvasp", 0644},
      {"/usr/share/zsh/vendor-completions/_tolvasp",
       kCompletionDir + "/zsh/_tolvasp", 0644},
      {"/usr/share/fish/vendor_completions.d/tolvasp.fish",
       kCompletionDir + "/fish/tolvasp.fish", 0644},
      {"/usr/share/doc/tolvasp/history_format.md",
       kSourceDir + "/doc/history_format.md", 0644},
      {"/usr/share/doc/tolvasp/README.md", kSourceDir + "/README.md", 0644},
  };
  for (const Installed& f : kFiles) {
    SCOPED_TRACE(f.path);
    const std::string path = dest.path() + f.path;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "not installed";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, f.mode);
    if (!f.from.empty()) {
      EXPECT_EQ(testing::readFile(path), testing::readFile(f.from));
    }
  }

  r = testing::run({dest.path() + "/usr/bin/tolvasp", "-h"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, helpText());

  const std::string make = findProgram("make");
  if (make.empty()) {
    GTEST_SKIP() << "make is not installed: uninstall not checked";
  }
  r = testing::run({make, "-s", "--no-print-directory", "-C", kSourceDir,
                    "uninstall", "BUILD=" + kBuildDir,
                    "DESTDIR=" + dest.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const Installed& f : kFiles) {
    EXPECT_FALSE(testing::exists(dest.path() + f.path)) << f.path;
  }
  EXPECT_FALSE(testing::exists(dest.path() + "/usr/share/doc/tolvasp"));
}

}  // namespace
}  // namespace tolvasp
