/*
 * Exercises openTrustedDirectory on real links made in a temporary directory: paths it must open,
 * links it must refuse and errors it must pass on. Success is judged by device and inode, because
 * one directory can be reached under many spellings; openedId takes that pair from the descriptor,
 * and idOf takes the expected one from a plain stat. The tables' paths are relative, so each test
 * sets up its ScopedChdir before it makes or opens anything.
 */
#include "app/rename/identity/trusteddir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::makeDirs;
using testing::makeSymlink;
using testing::ScopedChdir;
using testing::TempDir;
using testing::writeFile;

// The refusal test spells this uid out as 65534 in its expected message, so the two have to change
// together.
constexpr uid_t kOther = 65534;

// The device and inode the descriptor stands for.
std::pair<dev_t, ino_t> idOf(int fd) {
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}

std::pair<dev_t, ino_t> idOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// Opens dir and tells which directory it reached, or the error.
Status openedId(const std::string& dir, std::pair<dev_t, ino_t>* id) {
  int fd = -1;
  Status s = openTrustedDirectory(dir, &fd);
  // On failure id is left as it was, so callers assert the status before they compare it.
  if (s.ok()) {
    *id = idOf(fd);
    ::close(fd);
  }
  return s;
}

TEST(TrustedDirectory, ReachesWhatTheKernelReachesThroughOwnLinks) {
  TempDir tmp;
  ScopedChdir in(tmp.path());
  makeDirs("real/sub/deep");
  makeDirs("other");
  makeSymlink("real/sub", "rel");      // relative
  makeSymlink(tmp / "real", "abs");    // absolute
  makeSymlink("rel/deep", "chain");    // a link through a link
  makeSymlink("../real", "other/up");  // ".." inside a link's text
  makeSymlink(".", "real/sub/self");   // a link to its own directory
  // In rel/self/self, rel leads to real/sub, whose self link has the text "." and so lands on
  // real/sub again however often it is repeated.
  const struct {
    const char* dir;
    const char* reaches;
  } cases[] = {
      {"real/sub", "real/sub"},
      {"./real//sub/", "real/sub"},
      {"rel", "real/sub"},
      {"abs/sub/deep", "real/sub/deep"},
      {"chain", "real/sub/deep"},
      {"other/up/sub", "real/sub"},
      {"rel/self/self", "real/sub"},
      {"real/sub/..", "real"},
      {".", "."},
      {"", "."},
  };
  for (const auto& c : cases) {
    std::pair<dev_t, ino_t> id;
    ASSERT_OK(openedId(c.dir, &id));
    EXPECT_EQ(id, idOf(c.reaches)) << c.dir;
  }
  std::pair<dev_t, ino_t> id;
  ASSERT_OK(openedId(tmp / "chain", &id));
  EXPECT_EQ(id, idOf("real/sub/deep"));
}

TEST(TrustedDirectory, RefusesALinkOfAnotherUserWhereverItIsMet) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a link to another user";
  }
  TempDir tmp;
  ScopedChdir in(tmp.path());
  makeDirs("proj/live.old");
  makeDirs("secret");
  makeDirs("mine");
  makeSymlink(tmp / "secret", "proj/live");
  // lchown changes the link itself; chown would follow it and give away secret, leaving the link
  // with root and so allowed.
  ASSERT_EQ(::lchown("proj/live", kOther, kOther), 0);
  // Root's own link on the way to the planted one: the refusal names the
  // planted link as reached.
  makeSymlink("../proj", "mine/p");
  // Followed from proj, this text gives mine/p/live, and the text of p, ../proj, turns that into
  // proj/live, the name the refusal must show.
  makeSymlink("../mine/p/live", "proj/hop");
  ASSERT_EQ(::lchown("proj/hop", 0, 0), 0);
  makeSymlink(tmp / "proj", "abs");
  // Held in a named string because the table keeps only its c_str pointer, which a temporary would
  // leave dangling.
  const std::string planted_abs = tmp / "proj/live";
  const struct {
    const char* dir;
    const char* named;
  } cases[] = {
      {"proj/live", "proj/live"},        {"proj/live/x/y", "proj/live"},
      {"mine/p/live", "proj/live"},      {"proj/hop", "proj/live"},
      {"abs/live", planted_abs.c_str()},
  };
  for (const auto& c : cases) {
    int fd = -1;
    Status s = openTrustedDirectory(c.dir, &fd);
    EXPECT_FALSE(s.ok()) << c.dir;
    EXPECT_TRUE(isUntrustedLink(s)) << s.message();
    EXPECT_EQ(s.message(), std::string("refusing to follow ") + c.named +
                               ": it is owned by uid 65534, not by you or root")
        << c.dir;
    EXPECT_EQ(fd, -1);
  }
  // The same link owned by root is followed.
  ASSERT_EQ(::lchown("proj/live", 0, 0), 0);
  std::pair<dev_t, ino_t> id;
  ASSERT_OK(openedId("proj/live", &id));
  EXPECT_EQ(id, idOf("secret"));
}

TEST(TrustedDirectory, FailsWithTheSystemsErrorOfTheElement) {
  TempDir tmp;
  ScopedChdir in(tmp.path());
  makeDirs("d");
  writeFile("d/file");
  // The text names the link itself, so resolving it never arrives and has to end in ELOOP.
  makeSymlink("loop", "loop");
  makeSymlink("gone", "dangling");
  const struct {
    const char* dir;
    int err;
  } cases[] = {
      {"missing", ENOENT},    {"d/missing/x", ENOENT}, {"d/file", ENOTDIR},
      {"d/file/x", ENOTDIR},  {"loop", ELOOP},         {"dangling", ENOENT},
      {"dangling/x", ENOENT},
  };
  for (const auto& c : cases) {
    int fd = -1;
    Status s = openTrustedDirectory(c.dir, &fd);
    EXPECT_EQ(s.sys_errno(), c.err) << c.dir << ": " << s.message();
    EXPECT_FALSE(isUntrustedLink(s));
    EXPECT_EQ(fd, -1);
  }
}

}  // namespace
}  // namespace tolvasp
