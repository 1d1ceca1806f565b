/*
 * Holds PathKeyCache against pathKey and absolutePath, the functions whose results it must
 * reproduce. The fixture's tree has links, a plain file and missing directories, so that paths
 * with a shared or similar directory text would expose a prefix kept for the wrong one. Further
 * tests pin down that keys follow links while absolute forms do not, and that a failed lookup
 * leaves nothing behind.
 */
#include "app/rename/planning/keycache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/rename/identity/pathkey.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::makeDirs;
using testing::makeSymlink;
using testing::ScopedChdir;
using testing::TempDir;
using testing::writeFile;

class PathKeyCacheTest : public ::testing::Test {
 protected:
  PathKeyCacheTest() : cd_(dir_.path()) {
    makeDirs("a/b");
    makeSymlink("a", "l");
    makeSymlink("a/b", "lb");
    writeFile("a/f");
  }

  // Paths that share directories in every way the cache could confuse:
  // through links, missing, lexically odd, with dot or empty last elements,
  // absolute and relative, and through a file.
  std::vector<std::string> paths() const {
    const std::string abs = dir_.path();
    return {
        "x",          "y",          "a/x",         "a/y",         "l/x",
        "l/y",        "lb/x",       "a/b/x",       "a/b/../x",    "a//x",
        "a/./x",      "gone/x",     "gone/y",      "gone/deep/x", "a/f/x",
        "a/f/y",      ".",          "..",          "a/.",         "a/..",
        "a/",         "",           "/",           "/x",          abs + "/l/x",
        abs + "/l/y", abs + "/a/b", abs + "/a/b/x"};
  }

  TempDir dir_;
  ScopedChdir cd_;
};

TEST_F(PathKeyCacheTest, GivesWhatTheKeyAndTheAbsoluteFormGiveForEveryPath) {
  PathKeyCache cache;
  // Twice over, so the second round answers from what the first learned.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& path : paths()) {
      SCOPED_TRACE(path + " in round " + std::to_string(round));
      std::string want;
      // The old text must be gone after a successful call, as a cached answer is appended to the
      // caller's string.
      std::string got = "stale";
      Status want_status = pathKey(path, &want);
      Status got_status = cache.key(path, &got);
      ASSERT_EQ(got_status.ok(), want_status.ok());
      if (want_status.ok()) {
        EXPECT_EQ(got, want);
      } else {
        EXPECT_EQ(got_status.message(), want_status.message());
      }
      // The absolute form has to succeed for every path in the list, even for those through the
      // file a/f, whose key fails.
      ASSERT_TRUE(absolutePath(path, &want).ok());
      ASSERT_TRUE(cache.absolute(path, &got).ok());
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(PathKeyCacheTest, ResolvesTheDirectoryOfALinkedPathToItsTarget) {
  std::string wd;
  ASSERT_TRUE(workingDirectory(&wd).ok());
  PathKeyCache cache;
  std::string through_link;
  std::string direct;
  ASSERT_TRUE(cache.key("l/x", &through_link).ok());
  ASSERT_TRUE(cache.key("a/x", &direct).ok());
  EXPECT_EQ(through_link, direct);
  EXPECT_EQ(direct, wd + "/a/x");
  // The same cache now answers differently for the same directory text "l/", so the prefixes
  // learned for keys and for absolute forms must stay apart.
  ASSERT_TRUE(cache.absolute("l/x", &through_link).ok());
  EXPECT_EQ(through_link, wd + "/l/x");
}

TEST_F(PathKeyCacheTest, DoesNotRememberAFailure) {
  std::string wd;
  ASSERT_TRUE(workingDirectory(&wd).ok());
  PathKeyCache cache;
  std::string key;
  EXPECT_EQ(cache.key("a/f/x", &key).kind(), ErrorKind::kNotDirectory);
  EXPECT_EQ(cache.key("a/f/y", &key).kind(), ErrorKind::kNotDirectory);
  // Putting a directory in the file's place makes the same path valid. Had either failure been
  // stored under "a/f/", the next call could not succeed.
  ASSERT_EQ(::unlink("a/f"), 0);
  makeDirs("a/f");
  ASSERT_TRUE(cache.key("a/f/x", &key).ok());
  EXPECT_EQ(key, wd + "/a/f/x");
}

}  // namespace
}  // namespace tolvasp
