/*
 * Checks what the planning step learns from the file system before a move: the code an overwriting
 * move gets from the kinds of its two entries, and whether a given user may make a move. Both
 * tests build a real tree in a temporary directory and run a table of source and target pairs over
 * it. The permission test sets owners and modes as root, then asks in a child process under
 * another uid, because the answers depend on the effective uid of the process that asks.
 */
#include "app/rename/planning/access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::TempDir;

// The shapes of overwriting moves that rename(2) refuses, and those it
// makes.
TEST(OverwriteRefusal, NamesTheShapesRenameRefuses) {
  TempDir dir;
  // full comes into being through full/x and is the one directory here that holds an entry. link
  // points at it, so following the link would turn a file case into a directory one.
  testing::build(dir.path(), {{"file", "f:"},
                              {"other", "f:"},
                              {"link", "l:full"},
                              {"empty", "d"},
                              {"empty2", "d"},
                              {"full/x", "f:"}});
  // Whether a directory is empty matters for the target alone: empty onto full gives
  // kTargetNotEmptyDirectory, while full onto empty gives kDirectoryOntoDirectory.
  const struct {
    std::string source;
    std::string target;
    code want;
  } kCases[] = {
      {"file", "other", code::kNewPathExisted},
      {"file", "link", code::kNewPathExisted},  // a link is no directory
      {"file", "empty", code::kFileOntoDirectory},
      {"link", "empty", code::kFileOntoDirectory},
      {"empty", "file", code::kDirectoryOntoFile},
      {"empty", "link", code::kDirectoryOntoFile},
      {"empty", "empty2", code::kDirectoryOntoDirectory},
      {"empty", "full", code::kTargetNotEmptyDirectory},
      {"full", "empty", code::kDirectoryOntoDirectory},
      {"gone", "full", code::kNewPathExisted},  // left to the move
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    EXPECT_EQ(overwriteRefusal(dir / c.source, dir / c.target), c.want);
  }
}

// The permission rules, judged for another user than the one running the
// test: what the directories and entries hold is made as root, then asked
// as uid 65534 in a child.
TEST(MoveAccess, RefusesWhatTheUserMayNotChange) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to hand entries to other users";
  }
  constexpr uid_t kUser = 65534;
  TempDir dir;
  testing::build(dir.path(), {{"mine/a", "f:"},
                              {"mine/sub", "d"},
                              {"locked/a", "f:"},
                              {"noexec/a", "f:"},
                              {"sticky/mine", "f:"},
                              {"sticky/theirs", "f:"},
                              {"ownsticky/theirs", "f:"},
                              {"mine/lockeddir", "d"}});
  // A failed ASSERT_EQ leaves this lambda only, not the test, so the calls after it still run.
  auto own = [&](const std::string& rel, uid_t uid, mode_t mode) {
    ASSERT_EQ(::chown((dir / rel).c_str(), uid, uid), 0) << rel;
    ASSERT_EQ(::chmod((dir / rel).c_str(), mode), 0) << rel;
  };
  // The child must be able to search the temporary directory to reach anything below it, but it
  // must not be able to write there: the case with an empty target counts on that refusal.
  own("", 0, 0755);
  own("mine", kUser, 0755);
  own("mine/a", kUser, 0644);
  own("mine/sub", kUser, 0755);
  // The user owns this directory but may not write it, which matters only when its parent changes:
  // the last two cases differ in that alone.
  own("mine/lockeddir", kUser, 0555);
  own("locked", kUser, 0555);
  own("noexec", kUser, 0666);
  own("sticky", 0, 01777);
  own("sticky/mine", kUser, 0644);
  own("sticky/theirs", 0, 0644);
  // The sticky bit is set here too, but the user owns the directory and so may take out an entry
  // of root's.
  own("ownsticky", kUser, 01755);
  own("ownsticky/theirs", 0, 0644);
  const std::string d = dir.path() + "/";
  const struct {
    std::string source;
    std::string target;
    bool is_file;
    bool taken;
    bool denied;
  } kCases[] = {
      {"mine/a", "mine/b", true, false, false},
      {"mine/a", "mine/sub/b", true, false, false},
      {"mine/a", "mine/new/dir/b", true, false, false},  // made in mine
      {"mine/a", "locked/b", true, false, true},
      {"mine/a", "locked/new/b", true, false, true},  // made in locked
      {"locked/a", "locked/b", true, false, true},
      {"noexec/a", "noexec/b", true, false, true},  // not searchable
      {"mine/a", "", true, false, true},            // into the root's d
      {"sticky/mine", "sticky/b", true, false, false},
      {"sticky/theirs", "sticky/b", true, false, true},
      {"mine/a", "sticky/theirs", true, true, true},  // replacing theirs
      {"mine/a", "sticky/new", true, false, false},
      {"ownsticky/theirs", "ownsticky/b", true, false, false},  // its owner
      {"mine/sub", "mine/sub2", false, false, false},
      {"mine/lockeddir", "mine/sub/lockeddir", false, false, true},  // its ..
      {"mine/lockeddir", "mine/renamed", false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    const std::string source = d + c.source;
    const std::string target = c.target.empty() ? d + "b" : d + c.target;
    // Adding 1 to rfind keeps the slash, as denied() expects of source_dir: a source ending in
    // "mine/a" gives a directory ending in "mine/".
    const std::string source_dir = source.substr(0, source.rfind('/') + 1);
    // Each case gets its own child and a MoveAccess built inside it, so the default euid is read
    // as 65534 and no cached directory carries over from the case before.
    testing::ChildLimits as_user;
    as_user.uid = kUser;
    const std::string said = testing::inChild(as_user, [&] {
      MoveAccess access;
      return std::string(
          access.denied(source, source_dir, target, c.is_file, c.taken)
              ? "denied"
              : "allowed");
    });
    EXPECT_EQ(said, c.denied ? "denied" : "allowed");
  }
  // Root may do all of it, but the sticky rule is not root's.
  MoveAccess root(0);
  EXPECT_FALSE(root.denied(d + "sticky/theirs", d + "sticky/", d + "sticky/b",
                           true, false));
  // locked has mode 0555, which refuses its own owner in the table above; root's write permission
  // does not hang on those bits.
  EXPECT_FALSE(
      root.denied(d + "locked/a", d + "locked/", d + "locked/b", true, false));
}

}  // namespace
}  // namespace tolvasp
