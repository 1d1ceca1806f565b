#include "app/rename/applying/move.h"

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
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

// The scratch tree the moves start from.
const Tree kStart = {
    {"f", "f:F"}, {"g", "f:G"}, {"empty", "d"}, {"dl", "l:nowhere"}};

TEST(MoveWithoutReplacing, MovesOnlyToAFreeNameOrOntoTheSourceItself) {
  struct Case {
    std::string target;
    bool hard_link;  // the target is made another name of the source first
    bool taken;
    Tree after;
  };
  Tree moved = kStart;
  moved.erase("f");
  moved["new"] = "f:F";
  Tree linked = kStart;
  linked["hl"] = "f:F";
  const Case kCases[] = {
      {"new", false, false, moved},
      {"g", false, true, kStart},
      {"empty", false, true, kStart},
      {"dl", false, true, kStart},
      // Another name of the same file is another entry.
      {"hl", true, true, linked},
      // The source under another written form: the kernel sees an entry,
      // and the existence test says it is the source itself.
      {"./f", false, false, kStart},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    TempDir dir;
    ScopedChdir in(dir.path());
    testing::build(dir.path(), kStart);
    if (c.hard_link) {
      ASSERT_EQ(::link("f", c.target.c_str()), 0);
    }
    bool taken = !c.taken;
    ASSERT_OK(moveWithoutReplacing("f", c.target, " ", &taken));
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(snapshot(dir.path()), c.after);
  }
}

TEST(MoveWithoutReplacing, FailuresNameTheMoveAndMoveNothing) {
  TempDir dir;
  ScopedChdir in(dir.path());
  testing::build(dir.path(), kStart);
  bool taken = true;
  Status s = moveWithoutReplacing("gone", "x", " -> ", &taken);
  EXPECT_EQ(s.message(), "rename gone -> x: No such file or directory");
  EXPECT_TRUE(s.isNotFound());
  // The kernel would read the path only up to the NUL byte, as "f".
  const std::string with_nul("f\0x", 3);
  s = moveWithoutReplacing(with_nul, "x", " ", &taken);
  EXPECT_EQ(s.sys_errno(), EINVAL);
  EXPECT_EQ(snapshot(dir.path()), kStart);
}

// The working directory holds sub/ with x, and other/ with x, which a
// swapped path must never reach.
class MoveDirectoriesTest : public ::testing::Test {
 protected:
  MoveDirectoriesTest() : in_(dir_.path()) {
    writeFile("sub/x", "mine");
    writeFile("other/x", "theirs");
    sub_ = idOf("sub");
  }

  static DirectoryId idOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return DirectoryId::found(st);
  }

  // Places both ends in dirs, planned in the directories given, and makes
  // the move.
  Status move(MoveDirectories& dirs, const std::string& source,
              const std::string& target, const DirectoryId& planned,
              const DirectoryId& target_planned) {
    MoveEnd from;
    MoveEnd to;
    if (Status s =
            dirs.placeMove(source, planned, target, target_planned, &from, &to);
        !s.ok()) {
      return s;
    }
    bool taken = false;
    Status s = moveWithoutReplacing(source, from, target, to, " ", &taken);
    EXPECT_FALSE(taken);
    return s;
  }
  Status move(MoveDirectories& dirs, const std::string& source,
              const std::string& target, const DirectoryId& planned) {
    return move(dirs, source, target, planned, planned);
  }

  TempDir dir_;
  ScopedChdir in_;
  DirectoryId sub_;
};

TEST_F(MoveDirectoriesTest, ThePlannedDirectoryIsMovedInAlsoThroughALink) {
  MoveDirectories dirs;
  ASSERT_OK(move(dirs, "sub/x", "sub/y", sub_));
  makeSymlink("sub", "link");
  ASSERT_OK(move(dirs, "link/y", "link/z", sub_));
  // Planning that recorded nothing checks nothing.
  ASSERT_OK(move(dirs, "other/x", "other/w", DirectoryId()));
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"sub", "d"},
                                         {"sub/z", "f:mine"},
                                         {"link", "l:sub"},
                                         {"other", "d"},
                                         {"other/w", "f:theirs"}}));
}

// After a move in sub, its descriptor is kept; the path is still asked.
TEST_F(MoveDirectoriesTest, AnotherDirectoryAtThePlannedPathIsRefused) {
  struct Case {
    std::string name;
    void (*swap)();
  } cases[] = {
      {"a link to another directory",
       [] {
         ASSERT_EQ(::rename("sub", "sub.old"), 0);
         makeSymlink("other", "sub");
       }},
      {"a new directory",
       [] {
         ASSERT_EQ(::rename("sub", "sub.old"), 0);
         makeDirs("sub");
         writeFile("sub/y", "new");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedChdir in(dir.path());
    writeFile("sub/x", "mine");
    writeFile("other/x", "theirs");
    const DirectoryId planned = idOf("sub");
    MoveDirectories dirs;
    ASSERT_OK(move(dirs, "sub/x", "sub/y", planned));
    c.swap();
    const Tree swapped = snapshot(dir.path());
    Status s = move(dirs, "sub/y", "sub/z", planned);
    EXPECT_EQ(s.message(), "directory changed since planning: sub");
    EXPECT_EQ(snapshot(dir.path()), swapped);
  }
}

// The target's directory is checked on its own when it is another one.
TEST_F(MoveDirectoriesTest, TheTargetsOtherDirectoryIsCheckedToo) {
  const DirectoryId other = idOf("other");
  MoveDirectories dirs;
  ASSERT_OK(move(dirs, "sub/x", "other/y", sub_, other));
  ASSERT_EQ(::rename("other", "other.old"), 0);
  makeDirs("other");
  Status s = move(dirs, "other.old/y", "other/z", other, other);
  EXPECT_EQ(s.message(), "directory changed since planning: other");
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"sub", "d"},
                                         {"other", "d"},
                                         {"other.old", "d"},
                                         {"other.old/x", "f:theirs"},
                                         {"other.old/y", "f:mine"}}));
}

TEST_F(MoveDirectoriesTest, AMissingDirectoryMayOnlyBeOneThisRunMade) {
  MoveDirectories dirs;
  makeDirs("new");
  MoveEnd end;
  Status s =
      dirs.place("new/x", DirectoryId::missing(), "sub/x", "new/x", &end);
  EXPECT_EQ(s.message(), "directory changed since planning: new");
  struct stat st;
  ASSERT_EQ(::stat("new", &st), 0);
  dirs.madeByRun(st);
  EXPECT_OK(
      dirs.place("new/x", DirectoryId::missing(), "sub/x", "new/x", &end));
}

TEST_F(MoveDirectoriesTest, ADirectoryThatCannotBeOpenedFailsAsTheMoveWould) {
  MoveDirectories dirs;
  MoveEnd end;
  Status s = dirs.place("gone/x", sub_, "gone/x", "gone/y", &end);
  EXPECT_EQ(s.message(), "rename gone/x gone/y: No such file or directory");
  EXPECT_TRUE(s.isNotFound());
  s = dirs.place("sub/x/y", sub_, "sub/x/y", "z", &end);
  EXPECT_EQ(s.message(), "rename sub/x/y z: Not a directory");
}

}  // namespace
}  // namespace tolvasp

namespace tolvasp {
namespace {

// Moves from one directory into many others: once every kept descriptor is
// taken, the one that goes for a target's directory is never the source's,
// which the move is still to be made from.
TEST(MoveDirectoriesKept, TheSourcesDirectoryOutlastsTheTargetsOfManyMoves) {
  TempDir dir;
  testing::ScopedChdir in(dir.path());
  Tree expected;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    writeFile("w/f" + n, n);
    makeDirs("w/d" + n);
    expected["w/d" + n] = "d";
    expected["w/d" + n + "/f" + n] = "f:" + n;
  }
  expected["w"] = "d";
  MoveDirectories dirs;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    MoveEnd from;
    MoveEnd to;
    const std::string source = "w/f" + n;
    const std::string target = "w/d" + n + "/f" + n;
    ASSERT_OK(dirs.placeMove(source, DirectoryId(), target, DirectoryId(),
                             &from, &to));
    bool taken = false;
    ASSERT_OK(moveWithoutReplacing(source, from, target, to, " ", &taken));
    EXPECT_FALSE(taken);
  }
  EXPECT_EQ(snapshot(dir.path()), expected)
      << testing::describe(snapshot(dir.path()));
}

}  // namespace
}  // namespace tolvasp
