#include "app/rename/identity/pathkey.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::makeDirs;
using testing::makeSymlink;
using testing::ScopedChdir;
using testing::TempDir;
using testing::writeFile;

// A tree with a working directory w, a linked directory and a few odd
// entries:
//   real/dir/         a directory
//   x/y/              a directory
//   w/                the working directory
//   w/d -> real/dir   (absolute target)
//   w/a -> x/y        (absolute target)
//   w/rel -> ../real  (relative target)
//   w/file.txt        a regular file
//   w/dl -> missing   a dangling link
//   w/l1 -> l2, w/l2 -> l1   a loop
class PathKeyTest : public ::testing::Test {
 protected:
  PathKeyTest() : w_(tmp_ / "w") {
    makeDirs(tmp_ / "real/dir");
    makeDirs(tmp_ / "x/y");
    makeDirs(w_);
    makeSymlink(tmp_ / "real/dir", w_ + "/d");
    makeSymlink(tmp_ / "x/y", w_ + "/a");
    makeSymlink("../real", w_ + "/rel");
    writeFile(w_ + "/file.txt");
    makeSymlink("missing", w_ + "/dl");
    makeSymlink(w_ + "/l2", w_ + "/l1");
    makeSymlink(w_ + "/l1", w_ + "/l2");
    cd_.emplace(w_);
  }

  std::string root() const { return tmp_.path(); }

  TempDir tmp_;
  std::string w_;
  std::optional<ScopedChdir> cd_;
};

TEST_F(PathKeyTest, KeysOfExistingAndMissingPaths) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string r = root();
  const Case kCases[] = {
      {"", w_},
      {".", w_},
      {"./", w_},
      {"/", "/"},
      {"file.txt", w_ + "/file.txt"},
      {".//file.txt", w_ + "/file.txt"},
      // The last element is never resolved, even when it is a link.
      {"d", w_ + "/d"},
      {w_ + "/d", w_ + "/d"},
      {"dl", w_ + "/dl"},
      {"l1", w_ + "/l1"},
      // A trailing "/", "." or ".." resolves the whole path.
      {"d/", r + "/real/dir"},
      {"d/.", r + "/real/dir"},
      {"d/..", r + "/real"},
      {"d/f", r + "/real/dir/f"},
      {"d//f/", r + "/real/dir/f"},
      {"rel/dir/f", r + "/real/dir/f"},
      // ".." climbs the physical directory, not the written name.
      {"a/../b", r + "/x/b"},
      {"..", r},
      {"../w/d/f", r + "/real/dir/f"},
      // Missing directories are kept as written below the deepest
      // existing one.
      {w_ + "/new/deeper/f.txt", w_ + "/new/deeper/f.txt"},
      {w_ + "/new/", w_ + "/new"},
      {"new/deeper/", w_ + "/new/deeper"},
      {"d/new/f", r + "/real/dir/new/f"},
      {"dl/", w_ + "/dl"},
      {"name\nwith\ttabs/\xff", w_ + "/name\nwith\ttabs/\xff"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("key of \"" + c.in + "\"");
    std::string key;
    ASSERT_OK(pathKey(c.in, &key));
    EXPECT_EQ(key, c.want);
  }
}

TEST_F(PathKeyTest, KeyFailures) {
  struct Case {
    std::string in;
    ErrorKind kind;
    int sys_errno;
  };
  const Case kCases[] = {
      {"file.txt/x", ErrorKind::kNotDirectory, ENOTDIR},
      {w_ + "/file.txt/", ErrorKind::kNotDirectory, ENOTDIR},
      {"missing/../f", ErrorKind::kNotFound, ENOENT},
      {"missing/./f", ErrorKind::kNotFound, ENOENT},
      {"missing/..", ErrorKind::kNotFound, ENOENT},
      {"l1/x", ErrorKind::kIOError, ELOOP},
      {std::string("nul\0byte/f", 10), ErrorKind::kInvalidArgument, EINVAL},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("key of \"" + c.in + "\"");
    std::string key;
    Status s = pathKey(c.in, &key);
    ASSERT_FALSE(s.ok()) << key;
    EXPECT_EQ(s.kind(), c.kind) << s.message();
    EXPECT_EQ(s.sys_errno(), c.sys_errno) << s.message();
  }
}

TEST_F(PathKeyTest, ErrorMessagesNameTheFailingStep) {
  std::string out;
  Status s = pathKey("missing/../f", &out);
  EXPECT_EQ(s.message(), "lstat " + w_ + "/missing: No such file or directory");
  s = pathKey("l1/x", &out);
  EXPECT_EQ(s.message(), "resolve " + w_ + "/l1/: too many links");
  s = resolveDirectory(w_ + "/file.txt", &out);
  EXPECT_EQ(s.message(), "not a directory: " + w_ + "/file.txt");
  EXPECT_TRUE(s.isNotDirectory());
  // Through a link the same check names the path as passed.
  s = resolveDirectory("d/../../w/file.txt", &out);
  EXPECT_EQ(s.message(), "not a directory: d/../../w/file.txt");
}

TEST_F(PathKeyTest, ResolveDirectory) {
  std::string out;
  ASSERT_OK(resolveDirectory(w_ + "/d", &out));
  EXPECT_EQ(out, root() + "/real/dir");
  ASSERT_OK(resolveDirectory("d", &out));
  EXPECT_EQ(out, root() + "/real/dir");
  ASSERT_OK(resolveDirectory(w_ + "/d/gone/deeper//", &out));
  EXPECT_EQ(out, root() + "/real/dir/gone/deeper");
  // A dangling link exists, so it cannot stand for a missing directory;
  // with a trailing "/" it is looked through and found missing.
  EXPECT_TRUE(resolveDirectory(w_ + "/dl", &out).isNotFound());
  ASSERT_OK(resolveDirectory(w_ + "/dl/", &out));
  EXPECT_EQ(out, w_ + "/dl");
}

// A link chain as long as the limit still resolves; one more link fails.
TEST_F(PathKeyTest, LinkLimit) {
  const int kLimit = 255;
  makeDirs(w_ + "/chain");
  makeDirs(w_ + "/end");
  for (int i = 0; i < kLimit; ++i) {
    std::string next =
        i + 1 < kLimit ? "c" + std::to_string(i + 1) : w_ + "/end";
    makeSymlink(next, w_ + "/chain/c" + std::to_string(i));
  }
  std::string out;
  ASSERT_OK(pathKey("chain/c0/f", &out));
  EXPECT_EQ(out, w_ + "/end/f");
  makeSymlink("c0", w_ + "/chain/c");
  Status s = pathKey("chain/c/f", &out);
  EXPECT_EQ(s.sys_errno(), ELOOP) << s.message();
}

TEST_F(PathKeyTest, NormalizePath) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string r = root();
  const Case kCases[] = {
      {"./a//b/", "a/b"},
      {"a/./b", "a/b"},
      {"...", "..."},
      {"a/...", "a/..."},
      {"a..b/c", "a..b/c"},
      {"", "."},
      {"/x/./y/", "/x/y"},
      // Links are not resolved without "..": d stays d.
      {"d/f", "d/f"},
      // ".." makes the path its key.
      {"a/../b", r + "/x/b"},
      {"..", r},
      {"./..", r},
      {"../w/file.txt", w_ + "/file.txt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("normalize \"" + c.in + "\"");
    std::string out;
    ASSERT_OK(normalizePath(c.in, &out));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  Status s = normalizePath("missing/../f", &out);
  EXPECT_TRUE(s.isNotFound()) << s.message();
}

TEST_F(PathKeyTest, EvalSymlinksKeepsRelativePathsRelative) {
  makeDirs(w_ + "/photos/sub");
  makeSymlink("photos", w_ + "/lp");
  makeSymlink("photos/sub", w_ + "/lsub");
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {".", "."},
      {"photos", "photos"},
      {"photos/", "photos"},
      {"./photos/sub/", "photos/sub"},
      {"lp", "photos"},
      {"lp/sub", "photos/sub"},
      {"lsub/..", "photos"},
      {"d", root() + "/real/dir"},
      {"rel/dir", "../real/dir"},
      {"..", ".."},
      {w_ + "/lp", w_ + "/photos"},
      {"/", "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("resolve \"" + c.in + "\"");
    std::string out;
    ASSERT_OK(evalSymlinks(c.in, &out));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  Status s = evalSymlinks("missing", &out);
  EXPECT_EQ(s.message(), "lstat missing: No such file or directory");
  EXPECT_TRUE(evalSymlinks("dl", &out).isNotFound());
  EXPECT_TRUE(evalSymlinks("file.txt/", &out).isNotDirectory());
}

// The status handed back is the result's own, as stat(2) gives it, and
// given only where the last query was an lstat of exactly the result.
TEST_F(PathKeyTest, EvalSymlinksTellsTheStatusOfAResultItLookedAtLast) {
  const std::string r = root();
  struct Case {
    std::string in;
    bool have_status;
  };
  const Case kCases[] = {
      {r + "/real/dir", true},
      {w_ + "/d", true},  // the link's target was looked at last
      {w_ + "/d/", true},
      {w_ + "/file.txt", true},
      {w_ + "/d/..", false},  // climbed after the last lstat
      {w_ + "/d/.", false},
      {"/", false},
      {"file.txt", false},  // a relative result
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string plain;
    ASSERT_OK(evalSymlinks(c.in, &plain));
    std::string resolved;
    struct stat st;
    bool have = !c.have_status;
    ASSERT_OK(evalSymlinks(c.in, &resolved, &st, &have));
    EXPECT_EQ(resolved, plain);
    EXPECT_EQ(have, c.have_status);
    if (have) {
      struct stat want;
      ASSERT_EQ(::stat(resolved.c_str(), &want), 0);
      EXPECT_TRUE(sameFile(st, want));
      EXPECT_EQ(st.st_mode, want.st_mode);
    }
  }
}

TEST_F(PathKeyTest, WorkingDirectoryAndAbsolutePath) {
  std::string out;
  ASSERT_OK(workingDirectory(&out));
  EXPECT_EQ(out, w_);
  ASSERT_OK(absolutePath("d/../f", &out));
  EXPECT_EQ(out, w_ + "/f");  // lexical only
  ASSERT_OK(absolutePath("", &out));
  EXPECT_EQ(out, w_);
  ASSERT_OK(absolutePath("/a//b/", &out));
  EXPECT_EQ(out, "/a/b");
}

std::vector<std::string> visitAll(const std::string& path) {
  std::vector<std::string> seen;
  EXPECT_FALSE(visitDirectoryEntries(path, [&](const std::string& key) {
    seen.push_back(key);
    return false;
  }));
  return seen;
}

TEST_F(PathKeyTest, VisitFollowsEachLinkOnceAndClimbsEachBranch) {
  const std::string w = w_;
  std::vector<std::string> want = {w + "/l1/x", w + "/l1", w + "/l2",
                                   w + "/l1"};
  // The ancestors of l1 (once l2's walk ends), of l2 and of the first l1.
  std::vector<std::string> up;
  for (std::string p = w; p != "/"; p = directoryPart(p)) {
    up.push_back(p);
  }
  up.push_back("/");
  for (int branch = 0; branch < 3; ++branch) {
    want.insert(want.end(), up.begin(), up.end());
  }
  EXPECT_EQ(visitAll(w + "/l1/x/"), want);
}

TEST_F(PathKeyTest, VisitDotOnceAndRelativePathsStopAtTheirFirstElement) {
  EXPECT_THAT(visitAll("."), ElementsAre(w_));
  EXPECT_THAT(visitAll(""), ElementsAre(w_));
  makeDirs(w_ + "/p/q");
  EXPECT_THAT(visitAll("p/q/"), ElementsAre(w_ + "/p/q", w_ + "/p"));
  // Through a relative link: the link's key, then its target's walk (the
  // target "w/../real" and its written ancestors "w/.." and "w", up to the
  // root), and then nothing more: "rel" is the first written element.
  const std::string r = root();
  std::vector<std::string> want = {r + "/real/dir", w_ + "/rel", r + "/real",
                                   r};
  for (std::string p = w_; p != "/"; p = directoryPart(p)) {
    want.push_back(p);
  }
  want.push_back("/");
  EXPECT_EQ(visitAll("rel/dir/"), want);
}

TEST_F(PathKeyTest, VisitStopsAsSoonAsTheVisitorAsks) {
  std::vector<std::string> seen;
  EXPECT_TRUE(visitDirectoryEntries("d/f", [&](const std::string& key) {
    seen.push_back(key);
    return key == w_ + "/d";
  }));
  EXPECT_THAT(seen, ElementsAre(root() + "/real/dir/f", w_ + "/d"));
}

TEST_F(PathKeyTest, VisitFallsBackToTheAbsoluteCleanPath) {
  std::vector<std::string> seen = visitAll("file.txt/x/./y");
  ASSERT_GE(seen.size(), 2u);
  // file.txt/x/y has no key: its absolute clean path stands in.
  EXPECT_EQ(seen[0], w_ + "/file.txt/x/y");
  EXPECT_EQ(seen[1], w_ + "/file.txt/x");
  EXPECT_EQ(seen.back(), w_ + "/file.txt");
}

// A permission failure is not a missing entry: the key cannot be made up
// from the written path. Runs as an unprivileged user, since root passes
// every permission check.
TEST_F(PathKeyTest, PermissionDeniedIsAnError) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch to an unprivileged user";
  }
  makeDirs(w_ + "/locked/sub");
  ASSERT_EQ(chmod((w_ + "/locked").c_str(), 0700), 0);
  const std::string path = w_ + "/locked/sub/f";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(2);
    }
    std::string key;
    Status s = pathKey(path, &key);
    _exit(!s.ok() && s.sys_errno() == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The cache answers from what it saw while a guard lives, and nothing of it
// is left once the guard ends: keys computed afterwards see the moves made.
TEST_F(PathKeyTest, DirectoryCacheLivesOnlyWithItsGuard) {
  makeDirs(w_ + "/moving");
  std::string before;
  std::string key;
  EXPECT_EQ(ScopedDirectoryCache::current(), nullptr);
  {
    ScopedDirectoryCache cache;
    EXPECT_EQ(ScopedDirectoryCache::current(), &cache);
    ASSERT_OK(pathKey("d/x.txt", &before));
    EXPECT_EQ(before, root() + "/real/dir/x.txt");
    // Pointing the link elsewhere is not seen while the guard lives.
    ASSERT_EQ(::unlink((w_ + "/d").c_str()), 0);
    makeSymlink(w_ + "/moving", w_ + "/d");
    ASSERT_OK(pathKey("d/x.txt", &key));
    EXPECT_EQ(key, before);
    {
      ScopedDirectoryCache inner;
      EXPECT_EQ(ScopedDirectoryCache::current(), &inner);
      ASSERT_OK(pathKey("d/x.txt", &key));
      EXPECT_EQ(key, w_ + "/moving/x.txt");
    }
    EXPECT_EQ(ScopedDirectoryCache::current(), &cache);
  }
  EXPECT_EQ(ScopedDirectoryCache::current(), nullptr);
  ASSERT_OK(pathKey("d/x.txt", &key));
  EXPECT_EQ(key, w_ + "/moving/x.txt");
}

// Under a cache, paths of one directory keyed in a row share its
// resolution; whatever the order, keys and directories are those computed
// without the cache.
TEST_F(PathKeyTest, KeysInARowUnderTheCacheMatchTheUncachedOnes) {
  const std::vector<std::string> paths = {
      "d/x.txt",   "d/y.txt",   "d/",        "d/.",
      "d/z.txt",   "file.txt",  "other.txt", w_ + "/d/x.txt",
      "rel/dir/a", "rel/dir/b", "d/new/x",   "d/new/y",
      "a/q",       "./a/q",     "d/x.txt",   w_ + "/file.txt",
  };
  std::vector<std::string> want_keys;
  std::vector<DirectoryId> want_ids;
  for (const std::string& path : paths) {
    std::string key;
    DirectoryId id;
    ASSERT_OK(pathKey(path, &key, &id));
    want_keys.push_back(key);
    want_ids.push_back(id);
  }
  ScopedDirectoryCache cache;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      std::string key;
      DirectoryId id;
      ASSERT_OK(pathKey(paths[i], &key, &id));
      EXPECT_EQ(key, want_keys[i]);
      EXPECT_TRUE(id == want_ids[i]);
    }
  }
  // A failure in between leaves the remembered directory as it was.
  std::string key;
  ASSERT_OK(pathKey("d/x.txt", &key));
  EXPECT_FALSE(pathKey("file.txt/x", &key).ok());
  ASSERT_OK(pathKey("d/y.txt", &key));
  EXPECT_EQ(key, want_keys[1]);
}

// The ancestors a resolution found to be plain directories serve every
// directory below them while the guard lives; a fresh guard looks again.
TEST_F(PathKeyTest, DirectoryCacheRemembersPlainAncestors) {
  makeDirs(w_ + "/p/q1");
  makeDirs(w_ + "/p/q2");
  makeDirs(w_ + "/other/q2");
  std::string key;
  ScopedDirectoryCache cache;
  ASSERT_OK(resolveDirectory(w_ + "/p/q1", &key));
  EXPECT_EQ(key, w_ + "/p/q1");
  ASSERT_EQ(::rename((w_ + "/p").c_str(), (w_ + "/p_old").c_str()), 0);
  makeSymlink(w_ + "/other", w_ + "/p");
  ASSERT_OK(resolveDirectory(w_ + "/p/q2", &key));
  EXPECT_EQ(key, w_ + "/p/q2");
  {
    ScopedDirectoryCache inner;
    ASSERT_OK(resolveDirectory(w_ + "/p/q2", &key));
    EXPECT_EQ(key, w_ + "/other/q2");
    ASSERT_OK(evalSymlinks(w_ + "/p/q2", &key));
    EXPECT_EQ(key, w_ + "/other/q2");
  }
}

// Failures are computed again each time, so they never outlive their cause.
TEST_F(PathKeyTest, DirectoryCacheKeepsNoFailure) {
  ScopedDirectoryCache cache;
  std::string key;
  EXPECT_FALSE(resolveDirectory(w_ + "/file.txt", &key).ok());
  ASSERT_EQ(::unlink((w_ + "/file.txt").c_str()), 0);
  makeDirs(w_ + "/file.txt");
  ASSERT_OK(resolveDirectory(w_ + "/file.txt", &key));
  EXPECT_EQ(key, w_ + "/file.txt");
}

// The directory a key's resolution found, the same with the cache, which
// remembers it with the resolution.
TEST_F(PathKeyTest, KeysTellTheDirectoryTheirLastElementIsIn) {
  struct stat real_dir;
  struct stat w;
  ASSERT_EQ(::stat((root() + "/real/dir").c_str(), &real_dir), 0);
  ASSERT_EQ(::stat(w_.c_str(), &w), 0);
  struct Case {
    std::string path;
    bool missing;
    const struct stat* dir;  // found, or the deepest one found when missing
  } cases[] = {
      {"file.txt", false, &w},
      {"d/x.txt", false, &real_dir},
      {"rel/dir/x.txt", false, &real_dir},
      {w_ + "/d/x.txt", false, &real_dir},
      {"d/new/x.txt", true, &real_dir},
      {"new/deeper/x.txt", true, &w},
  };
  for (bool cached : {false, true}) {
    std::optional<ScopedDirectoryCache> cache;
    if (cached) {
      cache.emplace();
    }
    for (int round = 0; round < 2; ++round) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (cached ? " cached" : ""));
        std::string key;
        DirectoryId id;
        ASSERT_OK(pathKey(c.path, &key, &id));
        const DirectoryId want = c.missing ? DirectoryId::missingBelow(*c.dir)
                                           : DirectoryId::found(*c.dir);
        EXPECT_TRUE(id == want);
      }
    }
  }
  // A path whose last element is no entry has no directory holding it.
  std::string key;
  DirectoryId id = DirectoryId::missing();
  ASSERT_OK(pathKey("d/..", &key, &id));
  EXPECT_EQ(id.state, DirectoryId::State::kUnknown);
}

}  // namespace
}  // namespace tolvasp
