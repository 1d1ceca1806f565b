/*
 * Exercises checkHistoryPlace and validateHistoryPath against real directories, links and owners,
 * comparing the exact message each returns. The fixture makes a scratch directory the working
 * directory, so relative names such as the log's resolve there. Tables of cases share one
 * directory per test and remove the log before each case, while checks that depend on the user run
 * in a child under another uid and hand their result back as a string.
 */
#include "app/history/log/historypath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/history/log/history_testing.h"
#include "app/rename/operation.h"
#include "base/dirreader.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::ChildLimits;
using testing::inChild;
using testing::writeFile;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr char kLog[] = ".tolvasp_detail.txt";
const std::string kSep(kHistorySeparator);

using history_testing::opsOf;

using history_testing::listDir;

// Runs the child as uid 65534, the same id the place test gives to chown, so ownership of the log
// can be switched between this user and root.
ChildLimits asNobody() {
  return {std::nullopt, 65534};
}

// Folds a status into one string, so a single comparison covers success and the exact error, and a
// child can return it.
std::string messageOr(const Status& s, const std::string& ok) {
  return s.ok() ? ok : s.message();
}

// Every test runs in a scratch working directory, where the log lives.
class HistoryPath : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return dir_ / rel; }

  // Must stay above chdir_, whose initializer reads dir_.path(). Destruction runs in reverse, so
  // chdir_ is gone before the directory is.
  testing::TempDir dir_;
  testing::ScopedChdir chdir_{dir_.path()};
};

// As root every writable directory is a place for the log; a directory
// that is missing is reported with the system's reason. The cases only
// another user meets are run end to end.
TEST_F(HistoryPath, ThePlaceOfTheLogIsCheckedWithoutCreatingAnything) {
  // Mode 0755 lets uid 65534 pass through to sticky but not write here; the child checks below
  // depend on both.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  EXPECT_EQ(messageOr(checkHistoryPlace(kLog), "ok"), "ok");
  testing::makeDirs(path("sticky"));
  // Everyone may write here, so the access check passes for uid 65534 and only the sticky rule can
  // refuse.
  ASSERT_EQ(::chmod(path("sticky").c_str(), 01777), 0);
  writeFile(path("sticky/.tolvasp_detail.txt"));
  // The log now belongs to 65534 and the directory still to root. Root passes by its uid, the
  // child as owner of the log.
  ASSERT_EQ(::chown(path("sticky/.tolvasp_detail.txt").c_str(), 65534, 65534),
            0);
  EXPECT_EQ(messageOr(checkHistoryPlace("sticky/.tolvasp_detail.txt"), "ok"),
            "ok");
  EXPECT_EQ(inChild(asNobody(),
                    [] {
                      return messageOr(
                          checkHistoryPlace("sticky/.tolvasp_detail.txt"),
                          "ok");
                    }),
            "ok");
  // With log and directory both owned by uid 0, neither owner matches the child, which is then
  // refused.
  ASSERT_EQ(::chown(path("sticky/.tolvasp_detail.txt").c_str(), 0, 0), 0);
  EXPECT_EQ(
      inChild(asNobody(),
              [] {
                Status s = checkHistoryPlace("sticky/.tolvasp_detail.txt");
                // This message carries no system reason, so the errno is appended to check EPERM
                // as well.
                return messageOr(s, "ok") + " " + std::to_string(s.sys_errno());
              }),
      "history log sticky/.tolvasp_detail.txt cannot be replaced: it is "
      "owned by uid 0 in the sticky directory sticky " +
          std::to_string(EPERM));
  EXPECT_EQ(inChild(asNobody(),
                    [] { return messageOr(checkHistoryPlace(kLog), "ok"); }),
            "history log .tolvasp_detail.txt cannot be created in .: "
            "Permission denied");
  EXPECT_EQ(messageOr(checkHistoryPlace("missing/.tolvasp_detail.txt"), "ok"),
            "history log missing/.tolvasp_detail.txt cannot be created in "
            "missing: No such file or directory");
  // Only the log planted above remains, so none of the checks left a temporary file behind.
  EXPECT_EQ(listDir(path("sticky")),
            (std::set<std::string>{".tolvasp_detail.txt"}));
}

TEST_F(HistoryPath, ValidationRejectsLogsThatAreNoRegularFiles) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"missing", [] {}, "ok"},
      {"regular file", [&] { writeFile(path(kLog)); }, "ok"},
      {"directory", [&] { testing::makeDirs(path(kLog)); },
       "undo log must be a regular file: .tolvasp_detail.txt"},
      {"symlink to a file",
       [&] {
         writeFile(path("real"));
         testing::makeSymlink("real", path(kLog));
       },
       "undo log must be a regular file: .tolvasp_detail.txt"},
      {"dangling symlink", [&] { testing::makeSymlink("gone", path(kLog)); },
       "undo log must be a regular file: .tolvasp_detail.txt"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(path(kLog).c_str(), 0600), 0); },
       "undo log must be a regular file: .tolvasp_detail.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Removes a link itself, not its target, and a missing log is no error, so each case starts
    // without one.
    std::filesystem::remove_all(path(kLog), ec);
    c.make();
    // The file type is judged before the loop over paths, so an empty list must give the same
    // answer as harmless records.
    EXPECT_EQ(messageOr(validateHistoryPath(kLog, {}), "ok"), c.error);
    EXPECT_EQ(messageOr(validateHistoryPath(kLog, opsOf({{"a", "b"}})), "ok"),
              c.error);
  }
}

// Conflicts are found by key, in lower case, even when no log exists. The link here points to ".",
// so here/.tolvasp_detail.txt has the log's own key, while the same name under sub has another
// directory and passes.
TEST_F(HistoryPath, ValidationRejectsMovesOfTheLog) {
  writeFile(path("file"));
  testing::makeDirs(path("sub"));
  testing::makeSymlink(".", path("here"));
  struct Case {
    const char* what;
    bool log_exists;
    Pairs ops;
    std::string conflict;  // the path named, empty for none
  } cases[] = {
      {"ordinary moves", true, {{"file", "file2"}, {"sub", "sub2"}}, ""},
      {"temporary name is fine",
       true,
       {{"file", std::string(kLog) + ".tmp-1"}},
       ""},
      {"source is the log", true, {{"file", "x"}, {kLog, "y"}}, kLog},
      {"target is the log", false, {{"file", kLog}}, kLog},
      {"target is the log, dotted",
       true,
       {{"file", "./.tolvasp_detail.txt"}},
       "./.tolvasp_detail.txt"},
      {"through a directory link",
       true,
       {{"file", "here/.tolvasp_detail.txt"}},
       "here/.tolvasp_detail.txt"},
      {"through a directory link, after a path there",
       false,
       {{"here/a", "here/b"}, {"here/c", "here/.tolvasp_detail.txt"}},
       "here/.tolvasp_detail.txt"},
      {"absolute", true, {{path(kLog), "x"}}, path(kLog)},
      {"below the log",
       false,
       {{"file", ".tolvasp_detail.txt/x"}},
       ".tolvasp_detail.txt/x"},
      {"in another directory", true, {{"file", "sub/.tolvasp_detail.txt"}}, ""},
      {"a name that begins with the log's",
       true,
       {{"file", ".tolvasp_detail.txt.old"}},
       ""},
      // On a case-insensitive file system this spelling is the log itself.
      {"the log's name in another letter case",
       true,
       {{"file", ".TOLVASP_Detail.txt"}},
       ".TOLVASP_Detail.txt"},
      {"that spelling after paths in another directory",
       true,
       {{"sub/a", "sub/b"},
        {"sub/c", "sub/.TOLVASP_DETAIL.TXT"},
        {"file", ".TOLVASP_DETAIL.TXT"}},
       ".TOLVASP_DETAIL.TXT"},
      {"below that spelling",
       false,
       {{"file", "sub/x"}, {"file", ".Tolvasp_Detail.TXT/x"}},
       ".Tolvasp_Detail.TXT/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(kLog);
    if (c.log_exists) {
      writeFile(path(kLog));
    }
    // The error quotes the path as the record wrote it, not its resolved key.
    EXPECT_EQ(messageOr(validateHistoryPath(kLog, opsOf(c.ops)), "ok"),
              c.conflict.empty()
                  ? "ok"
                  : "undo log conflicts with renamed path: " + c.conflict);
  }
}

TEST_F(HistoryPath, ValidationRejectsAHardLinkToTheLog) {
  writeFile(path(kLog), "a" + kSep + "b\n");
  // The second link raises the link count to 2, so the shortcut for logs with a single link is off
  // and each path gets its own lstat. The key of alias differs from the log's; only the matching
  // device and inode reveal it.
  ASSERT_EQ(::link(kLog, "alias"), 0);
  Status s = validateHistoryPath(kLog, opsOf({{"x", "y"}, {"alias", "z"}}));
  EXPECT_EQ(messageOr(s, "ok"), "undo log conflicts with renamed path: alias");
  // No sub directory exists in this test, so the lstat of sub/alias fails and counts as no
  // conflict.
  s = validateHistoryPath(kLog, opsOf({{"z", "sub/alias"}}));
  EXPECT_OK(s);
}

}  // namespace
}  // namespace tolvasp
