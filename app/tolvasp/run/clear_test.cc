/*
 * Runs clear() against a real directory tree and checks both its outcomes: the lines it logs and,
 * in most tests, what is left on disk. The fixture makes a temporary directory the working
 * directory, sends logging into a string, builds the tree and takes a snapshot of it. A test then
 * calls clear() and compares the new snapshot with the first one less the paths that had to go.
 * Tests that run several removing cases rebuild the tree between them, as each case starts from
 * the full tree.
 */
#include "app/tolvasp/run/clear.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tolvasp/cli/cli.h"
#include "logging/log.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::makeDirs;
using testing::makeSymlink;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

// options() leaves LastOpDetailFile at its default, so the tests hold only while that default
// equals this name.
constexpr char kLog[] = ".tolvasp_detail.txt";

class Clear : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty prefix and no flags the text holds just the messages, so tests can compare it
    // whole.
    log_ = std::make_shared<logging::StringWriter>();
    setUpLogging(logging::NewLineLogger(log_, "", 0));
    build();
  }
  void TearDown() override {
    // The logger set in SetUp is not tied to the fixture's lifetime, so output is pointed back at
    // standard error here.
    setUpLogging(logging::NewLineLogger(STDERR_FILENO, "", 0));
  }

  // The same tree afresh: logs at every depth, temporary logs and recovery
  // files that killed runs left, links named like the log or pointing at a
  // directory with a log, and names that only look like one.
  void build() {
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      // remove_all deletes a symbolic link itself, so clearing dirlink does not reach through it
      // into target.
      std::filesystem::remove_all(e.path());
    }
    writeFile(kLog, "top");
    writeFile(".tolvasp_detail.txt.tmp-1", "temporary");
    // The suffix after tmp- is not purely a number, so this is no temporary log name and stays in
    // all cases.
    writeFile(".tolvasp_detail.txt.tmp-1x", "no number");
    writeFile(".tolvasp_detail.txt.undo-7", "recovery");
    // Both suffixes stacked: a recovery file made for a temporary log also counts as a cleared
    // name.
    writeFile(".hidden/.tolvasp_detail.txt.tmp-2.undo-3",
              "recovery of temporary");
    writeFile(".TOLVASP_DETAIL.TXT", "other case");
    writeFile("x.tolvasp_detail.txt", "other name");
    writeFile("sub/.tolvasp_detail.txt", "sub");
    writeFile("sub/deep/.tolvasp_detail.txt", "deep");
    writeFile(".hidden/.tolvasp_detail.txt", "hidden");
    writeFile("target/.tolvasp_detail.txt", "target of links");
    makeDirs("links");
    // The link text is resolved from links/, so it leads to the target directory at the top.
    // Removing the link must leave target and its log alone.
    makeSymlink("../target", "links/.tolvasp_detail.txt");
    makeSymlink("target", "dirlink");
    // A directory with the log's name, holding a real log. From "." named is depth 2 and this
    // directory depth 3, so a limit of 2 leaves the inner log.
    writeFile("named/.tolvasp_detail.txt/.tolvasp_detail.txt", "in a dir");
    before_ = snapshot(dir_.path());
  }

  // A max_depth of 0 means no limit.
  Options options(bool recursive, int64_t max_depth) {
    Options o;
    o.ClearOpDetailFiles = true;
    o.Recursive = recursive;
    o.MaxDepth = max_depth;
    return o;
  }
  // The snapshot taken in SetUp less the given paths.
  Tree without(const std::vector<std::string>& removed) {
    Tree t = before_;
    for (const std::string& p : removed) {
      // Erasing exactly one entry proves that the expected path was in the tree, so a misspelt
      // expectation fails here by name.
      EXPECT_EQ(t.erase(p), 1u) << p;
    }
    return t;
  }

  // Declared before chdir_, which is built from its path; members are destroyed in reverse, so
  // chdir_ ends while the directory still exists.
  TempDir dir_;
  testing::ScopedChdir chdir_{dir_.path()};
  std::shared_ptr<logging::StringWriter> log_;
  Tree before_;
};

TEST_F(Clear, RecursionAndDepthDecideWhichLogsGo) {
  const std::vector<std::string> top = {".tolvasp_detail.txt",
                                        ".tolvasp_detail.txt.tmp-1",
                                        ".tolvasp_detail.txt.undo-7"};
  // In removal order: entries are sorted by byte value, so .hidden comes before
  // .tolvasp_detail.txt and links before sub. sub/deep is depth 3 and is not entered.
  const std::vector<std::string> two_levels = {
      ".hidden/.tolvasp_detail.txt", ".hidden/.tolvasp_detail.txt.tmp-2.undo-3",
      ".tolvasp_detail.txt",         ".tolvasp_detail.txt.tmp-1",
      ".tolvasp_detail.txt.undo-7",  "links/.tolvasp_detail.txt",
      "sub/.tolvasp_detail.txt",     "target/.tolvasp_detail.txt"};
  const std::vector<std::string> all = {
      ".hidden/.tolvasp_detail.txt",
      ".hidden/.tolvasp_detail.txt.tmp-2.undo-3",
      ".tolvasp_detail.txt",
      ".tolvasp_detail.txt.tmp-1",
      ".tolvasp_detail.txt.undo-7",
      "links/.tolvasp_detail.txt",
      "named/.tolvasp_detail.txt/.tolvasp_detail.txt",
      "sub/.tolvasp_detail.txt",
      "sub/deep/.tolvasp_detail.txt",
      "target/.tolvasp_detail.txt"};
  struct Case {
    const char* name;
    bool recursive;
    int64_t max_depth;
    const std::vector<std::string>& removed;  // in the order removed
  } cases[] = {
      {"not recursive", false, 0, top},
      {"not recursive, depth ignored", false, 3, top},
      {"recursive, depth 1", true, 1, top},
      {"recursive, depth 2", true, 2, two_levels},
      {"recursive, no limit", true, 0, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want_log;
    for (const std::string& p : c.removed) {
      want_log += "removed: " + p + "\n";
    }
    // A dry run names the same paths and removes nothing.
    Options o = options(c.recursive, c.max_depth);
    o.DryRun = true;
    log_->clear();
    ASSERT_OK(clear(o, ".", 1));
    std::string want_dry;
    for (const std::string& p : c.removed) {
      want_dry += "would remove: " + p + "\n";
    }
    EXPECT_EQ(log_->text(), want_dry);
    // The dry run has to leave the tree whole, as the real run below works on the same one.
    EXPECT_EQ(snapshot(dir_.path()), before_);

    log_->clear();
    ASSERT_OK(clear(options(c.recursive, c.max_depth), ".", 1));
    EXPECT_EQ(log_->text(), want_log);
    const Tree after = snapshot(dir_.path());
    EXPECT_EQ(after, without(c.removed)) << describe(after);
    build();  // the same tree again for the next case
  }
}

TEST_F(Clear, ATemporaryFileThatALiveProcessHoldsStays) {
  // This process holds the file as a running run would: flock on its own
  // open file description.
  const int fd = ::open(".tolvasp_detail.txt.tmp-1", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The dry run goes first because the real pass removes files. Both must pass over the held file,
  // since the lock is tested before the dry-run branch.
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "real");
    Options o = options(false, 0);
    o.DryRun = dry_run;
    log_->clear();
    ASSERT_OK(clear(o, ".", 1));
    const std::string verb = dry_run ? "would remove: " : "removed: ";
    EXPECT_EQ(log_->text(), verb + ".tolvasp_detail.txt\n" + verb +
                                ".tolvasp_detail.txt.undo-7\n");
  }
  EXPECT_EQ(snapshot(dir_.path()),
            without({".tolvasp_detail.txt", ".tolvasp_detail.txt.undo-7"}));
  ::close(fd);
}

TEST_F(Clear, QuietRemovesSilently) {
  Options o = options(true, 0);
  o.Quiet = true;
  // The depth counts from the given path: sub is depth 1 here, and both logs below it go.
  ASSERT_OK(clear(o, "sub", 1));
  EXPECT_EQ(log_->text(), "");
  EXPECT_EQ(snapshot(dir_.path()), without({"sub/.tolvasp_detail.txt",
                                            "sub/deep/.tolvasp_detail.txt"}));
}

TEST_F(Clear, SearchPathsThatAreNoDirectories) {
  struct Case {
    const char* path;
    std::string logged;
    std::vector<std::string> removed;
  } cases[] = {
      {"sub/.tolvasp_detail.txt",
       "removed: sub/.tolvasp_detail.txt\n",
       {"sub/.tolvasp_detail.txt"}},
      {"links/.tolvasp_detail.txt",
       "removed: links/.tolvasp_detail.txt\n",
       {"links/.tolvasp_detail.txt"}},
      // A link to a directory is not entered, and a name that is not the
      // log's is left alone.
      {"dirlink", "", {}},
      {".TOLVASP_DETAIL.TXT", "", {}},
      {"missing", "", {}},
      {"missing/.tolvasp_detail.txt", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log_->clear();
    // A path that is no directory is judged by its own last element, so Recursive has no effect; a
    // missing one counts as success.
    ASSERT_OK(clear(options(true, 0), c.path, 1));
    EXPECT_EQ(log_->text(), c.logged);
    EXPECT_EQ(snapshot(dir_.path()), without(c.removed));
    build();
  }
}

TEST_F(Clear, ShownPathsAreCleanedJoins) {
  // The "/./" and the trailing slash vanish from the logged path, though clear() gets them as
  // given.
  ASSERT_OK(clear(options(false, 0), dir_.path() + "/./sub/", 1));
  EXPECT_EQ(log_->text(),
            "removed: " + dir_.path() + "/sub/.tolvasp_detail.txt\n");
}

TEST_F(Clear, ADirectoryNamedLikeTheLogIsEnteredNeverRemoved) {
  // Recursive governs only directories found in a listing; the path given is entered even without
  // it. The one log inside is counted, so no warning follows.
  ASSERT_OK(clear(options(false, 0), "named/.tolvasp_detail.txt", 1));
  EXPECT_EQ(log_->text(),
            "removed: named/.tolvasp_detail.txt/.tolvasp_detail.txt\n");
  EXPECT_TRUE(testing::exists("named/.tolvasp_detail.txt"));
}

TEST_F(Clear, ADirectoryNamedLikeTheLogWithoutOneInItSaysSo) {
  // inner gives the recursive search a directory to enter, which still leaves the count of removed
  // logs at zero.
  makeDirs("empty/.tolvasp_detail.txt/inner");
  // before_ was taken without the empty directory, so this test needs its own snapshot.
  const Tree made = snapshot(dir_.path());
  struct Case {
    const char* path;
    bool dry_run, quiet;
    std::string logged;
  } cases[] = {
      {"empty/.tolvasp_detail.txt", false, false,
       "removed nothing: empty/.tolvasp_detail.txt is a directory, not a "
       "history log\n"},
      {"empty/./.tolvasp_detail.txt/", true, false,
       "would remove nothing: empty/.tolvasp_detail.txt is a directory, not "
       "a history log\n"},
      {"empty/.tolvasp_detail.txt", false, true, ""},
      // Only a path named like the log gets the warning.
      {"empty", false, false, ""},
      {"empty/.tolvasp_detail.txt/inner", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log_->clear();
    Options o = options(true, 0);
    o.DryRun = c.dry_run;
    o.Quiet = c.quiet;
    ASSERT_OK(clear(o, c.path, 1));
    EXPECT_EQ(log_->text(), c.logged);
    // No case removes anything, so the cases share one tree without a rebuild.
    EXPECT_EQ(snapshot(dir_.path()), made);
  }
}

}  // namespace
}  // namespace tolvasp
