#include "app/rename/identity/movecheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::makeDirs;
using testing::makeSymlink;
using testing::ScopedChdir;
using testing::TempDir;
using testing::writeFile;

void makeHardLink(const std::string& from, const std::string& to) {
  ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << to;
}

// The working directory is w inside the scratch directory:
//   w/a/           a directory (nothing below it)
//   w/alink -> a   a link to it
//   w/wlink -> w   a link to the working directory
//   w/f, w/g       regular files
//   w/dl           a dangling link
//   w/l1 <-> w/l2  a loop of links
class MoveCheckTest : public ::testing::Test {
 protected:
  MoveCheckTest() : w_(tmp_ / "w") {
    makeDirs(w_ + "/a");
    makeSymlink("a", w_ + "/alink");
    makeSymlink(w_, w_ + "/wlink");
    writeFile(w_ + "/f", "f");
    writeFile(w_ + "/g", "g");
    makeSymlink("missing", w_ + "/dl");
    makeSymlink("l2", w_ + "/l1");
    makeSymlink("l1", w_ + "/l2");
    cd_.emplace(w_);
  }

  TempDir tmp_;
  std::string w_;
  std::optional<ScopedChdir> cd_;
};

TEST_F(MoveCheckTest, ValidateDirectoryMove) {
  const std::string kWd =
      "cannot rename the working directory or its ancestor: ";
  const std::string kInto = "cannot move a directory into itself: ";
  struct Case {
    std::string source;
    std::string target;
    std::string want;  // empty when allowed
  };
  const Case kCases[] = {
      {".", "x", kWd + "."},
      {w_, "x", kWd + w_},
      {"..", "x", kWd + ".."},
      {"/", "x", kWd + "/"},
      // A link to the working directory is renamed as a link.
      {"wlink", "x", ""},
      {"a", "a/b", kInto + "a -> a/b"},
      {"a", "a/b/c", kInto + "a -> a/b/c"},
      {"a", "alink/b", kInto + "a -> alink/b"},
      {"wlink/a", "wlink/a/b", kInto + "wlink/a -> wlink/a/b"},
      {"a", "ab", ""},
      {"a", "a/", ""},
      {"a", "../elsewhere", ""},
      // An existing directory at the target would be overwritten.
      {"f", tmp_.path(), kWd + tmp_.path()},
      {"f", ".", kWd + "."},
      {"missing", ".", kWd + "."},
      {"f", "g", ""},
      {"f", "a", ""},
      {"missing", "other", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    Status s = validateDirectoryMove(c.source, c.target);
    if (c.want.empty()) {
      EXPECT_OK(s);
    } else {
      EXPECT_EQ(s.message(), c.want);
    }
  }
}

TEST_F(MoveCheckTest, ValidateDirectoryMovePassesFileSystemErrorsOn) {
  writeFile(w_ + "/file.txt");
  Status s = validateDirectoryMove("file.txt/x", "y");
  EXPECT_EQ(s.sys_errno(), ENOTDIR) << s.message();
  EXPECT_EQ(s.message(), "lstat file.txt/x: Not a directory");
  makeDirs(w_ + "/loopdir");
  s = validateDirectoryMove("loopdir", "l1/x");
  EXPECT_EQ(s.sys_errno(), ELOOP) << s.message();
}

TEST_F(MoveCheckTest, TargetExists) {
  makeDirs(w_ + "/sub");
  writeFile(w_ + "/sub/x.txt");
  makeSymlink("sub", w_ + "/sublink");
  // Two names for one file, differing only in case, in one directory and
  // in two directories; and two files whose names differ only in case.
  writeFile(w_ + "/a.txt", "a");
  makeHardLink(w_ + "/a.txt", w_ + "/A.txt");
  makeDirs(w_ + "/x");
  makeDirs(w_ + "/X");
  writeFile(w_ + "/x/h.txt");
  makeHardLink(w_ + "/x/h.txt", w_ + "/X/H.txt");
  writeFile(w_ + "/\xc3\x89.txt");                           // É.txt
  makeHardLink(w_ + "/\xc3\x89.txt", w_ + "/\xc3\xa9.txt");  // é.txt
  writeFile(w_ + "/\xc3\x96.txt", "1");                      // Ö.txt
  writeFile(w_ + "/\xc3\xb6.txt", "2");                      // ö.txt
  writeFile(w_ + "/M.txt");
  struct Case {
    std::string source;
    std::string target;
    bool want;
  };
  const Case kCases[] = {
      {"f", "missing", false},
      {"f", "g", true},
      {"f", "dl", true},
      {"f", "f", false},
      {"f", "./f", false},
      {"sub/x.txt", "sublink/x.txt", false},
      {"a.txt", "A.txt", true},
      {"x/h.txt", "X/H.txt", true},
      {"\xc3\x89.txt", "\xc3\xa9.txt", true},
      {"\xc3\x96.txt", "\xc3\xb6.txt", true},
      {"m.txt", "M.txt", true},
      // A free target is found without any key: these keys would fail.
      {"l1/x", "missing", false},
      {"f", "missing/../x", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    bool exists = !c.want;
    ASSERT_OK(targetExists(c.source, c.target, &exists));
    EXPECT_EQ(exists, c.want);
  }
}

TEST_F(MoveCheckTest, TargetExistsPassesErrorsOn) {
  struct Case {
    std::string source;
    std::string target;
    int sys_errno;
  };
  const Case kCases[] = {
      {"f", "f/x", ENOTDIR},
      {"l1/x", "g", ELOOP},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    bool exists = true;
    Status s = targetExists(c.source, c.target, &exists);
    EXPECT_EQ(s.sys_errno(), c.sys_errno) << s.message();
    EXPECT_FALSE(exists);
  }
}

// The shortcut may only answer where both full questions would pass: every
// move it lets through is checked against them here.
TEST_F(MoveCheckTest, PlainMoveToFreeNameOnlyWhereTheChecksPass) {
  struct Case {
    std::string source;
    std::string target;
    bool want;
    bool found;
  };
  const Case kCases[] = {
      {"f", "missing", true, true},
      {"f", "missing/x", true, true},
      {"missing", "x", true, false},
      {"alink", "missing", true, true},  // a link is moved as a link
      {"dl", "missing", true, true},
      {"a", "missing", false, false},  // a directory: asked in full
      {"f", "g", false, false},
      {"f", "dl", false, false},  // a dangling link is in the way
      {"f", "a", false, false},
      {"f", "l1/x", false, false},  // a loop is no answer
      {"f", std::string("m\0x", 3), false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    bool found = !c.found;
    EXPECT_EQ(plainMoveToFreeName(c.source, c.target, false, &found), c.want);
    if (c.want) {
      EXPECT_EQ(found, c.found);
      EXPECT_OK(validateDirectoryMove(c.source, c.target));
      bool exists = true;
      EXPECT_OK(targetExists(c.source, c.target, &exists));
      EXPECT_FALSE(exists);
    }
  }
  // A caller that has just listed the source as a file is taken at its word.
  bool found = false;
  EXPECT_TRUE(plainMoveToFreeName("gone", "missing", true, &found));
  EXPECT_TRUE(found);
  EXPECT_FALSE(plainMoveToFreeName("gone", "g", true, &found));
}

// Every refusal, and every way through the one examination with the facts
// a caller may know, with the findings it reports.
TEST_F(MoveCheckTest, ExamineMoveRefusesAndLeavesOutWhatFactsAnswer) {
  const MoveFacts kNone;
  const MoveFacts kAlways{.always_ask = true};
  const MoveFacts kUndo{.stop_at_missing_source = true};
  const MoveFacts kListed{.listed_file = true};
  const MoveFacts kListedFree{.listed_file = true, .listing_says_free = true};
  const MoveFacts kMover{.look_at_source = true};
  const MoveFacts kMoverNoReplace{.may_not_replace = true,
                                  .look_at_source = true};
  const MoveFacts kListedNoReplace{.listed_file = true,
                                   .may_not_replace = true};
  const MoveFacts kNotWd{.cannot_be_working_directory = true,
                         .may_not_replace = true};
  const std::string kWd =
      "cannot rename the working directory or its "
      "ancestor: ";
  struct Case {
    std::string name;
    std::string source;
    std::string target;
    MoveFacts facts;
    std::string error;  // empty when OK
    MoveFindings want;
  } cases[] = {
      // The refusals, at either end, whatever the facts that do not rule
      // them out.
      {"the working directory", ".", "new", kNone, kWd + ".", {}},
      {"an ancestor of it", "..", "new", kMover, kWd + "..", {}},
      {"onto the working directory", "f", ".", kNone, kWd + ".", {}},
      {"onto it when looking at the source", "f", "..", kMover, kWd + "..", {}},
      {"a link to it is moved as a link",
       "wlink",
       "new",
       kNone,
       "",
       {.free_name = true, .source_found = true}},
      {"directory into itself",
       "a",
       "a/in",
       kNone,
       "cannot move a directory into itself: a -> a/in",
       {}},
      {"directory into itself, may not replace",
       "a",
       "a/x/y",
       kMoverNoReplace,
       "cannot move a directory into itself: a -> a/x/y",
       {}},
      {"undo still refuses first",
       "a",
       "a/in",
       kUndo,
       "cannot move a directory into itself: a -> a/in",
       {}},
      {"a loop on the way",
       "f",
       "l1/x",
       kNone,
       "lstat l1/x: Too many levels of symbolic links",
       {}},
      // What is found.
      {"file to a free name",
       "f",
       "new",
       kNone,
       "",
       {.free_name = true, .source_found = true}},
      {"missing source to a free name",
       "gone",
       "new",
       kNone,
       "",
       {.free_name = true}},
      {"file onto a file", "f", "g", kNone, "", {.target_taken = true}},
      {"directory to a free name",
       "a",
       "new",
       kNone,
       "",
       {.source_found = true}},
      {"shortcut not taken when always asking", "f", "new", kAlways, "", {}},
      {"always asking still finds the target",
       "f",
       "g",
       kAlways,
       "",
       {.target_taken = true}},
      {"undo stops at a missing source",
       "gone",
       "new",
       kUndo,
       "",
       {.source_missing = true}},
      {"undo stops at a missing source before the target",
       "gone",
       "g",
       kUndo,
       "",
       {.source_missing = true}},
      {"undo takes the shortcut for a source that is there",
       "f",
       "new",
       kUndo,
       "",
       {.free_name = true, .source_found = true}},
      // The facts.
      {"a listed file is believed",
       "listed-but-gone",
       "new",
       kListed,
       "",
       {.free_name = true, .source_found = true}},
      {"a listed file onto a file",
       "f",
       "g",
       kListed,
       "",
       {.target_taken = true}},
      {"a listing that says free asks nothing",
       "f",
       "g",
       kListedFree,
       "",
       {.free_name = true, .source_found = true}},
      {"always asking believes no listing",
       "f",
       "g",
       {.listed_file = true, .listing_says_free = true, .always_ask = true},
       "",
       {.target_taken = true}},
      {"a listed file moved without replacing is left to the move",
       "f",
       "g",
       kListedNoReplace,
       "",
       {.left_to_move = true, .source_found = true}},
      {"no working directory's name, moved without replacing",
       "a",
       "g",
       kNotWd,
       "",
       {.left_to_move = true}},
      {"either fact alone leaves nothing out",
       "a",
       "a/in",
       {.cannot_be_working_directory = true},
       "cannot move a directory into itself: a -> a/in",
       {}},
      {"the mover's file, moved without replacing",
       "f",
       "g",
       kMoverNoReplace,
       "",
       {.left_to_move = true, .source_found = true}},
      {"the mover's missing source",
       "gone",
       "g",
       kMoverNoReplace,
       "",
       {.left_to_move = true}},
      {"the mover's directory is asked in full",
       "a",
       "new",
       kMoverNoReplace,
       "",
       {.source_found = true, .source_is_dir = true}},
      {"the mover may replace: asked in full",
       "f",
       "g",
       kMover,
       "",
       {.source_found = true, .target_taken = true}},
      {"known keys that differ beyond case tell a taken target",
       "f",
       "g",
       {.listed_file = true, .source_key = "/k/f", .target_key = "/k/g"},
       "",
       {.target_taken = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoveFindings found;
    Status s = examineMove(c.source, c.target, c.facts, &found);
    EXPECT_EQ(s.message(), c.error);
    if (!c.error.empty()) {
      continue;
    }
    EXPECT_EQ(found.left_to_move, c.want.left_to_move);
    EXPECT_EQ(found.free_name, c.want.free_name);
    EXPECT_EQ(found.source_found, c.want.source_found);
    EXPECT_EQ(found.source_missing, c.want.source_missing);
    EXPECT_EQ(found.target_taken, c.want.target_taken);
    EXPECT_EQ(found.source_is_dir, c.want.source_is_dir);
  }
}

// A fact that holds never changes what is decided: wherever the full
// examination passes, the one told the fact passes too and finds the same
// target, unless it leaves the target to the move; where it refuses, a fact
// that holds can only be one that leaves the refusal to the kernel.
TEST_F(MoveCheckTest, FactsThatHoldNeverChangeTheAnswer) {
  const std::string kPaths[] = {"f",    "g",   "a",    "alink", "dl",
                                "gone", "new", "a/in", "wlink"};
  for (const std::string& source : kPaths) {
    for (const std::string& target : kPaths) {
      if (source == target) {
        continue;
      }
      SCOPED_TRACE(source + " -> " + target);
      MoveFindings full;
      Status want = examineMove(source, target, {.always_ask = true}, &full);
      struct stat st;
      const bool is_file =
          ::lstat(source.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
      std::vector<MoveFacts> holding = {{.look_at_source = true}};
      if (is_file) {
        holding.push_back({.listed_file = true});
        holding.push_back({.listed_file = true, .look_at_source = true});
      }
      for (const MoveFacts& facts : holding) {
        MoveFindings found;
        Status s = examineMove(source, target, facts, &found);
        EXPECT_EQ(s.message(), want.message());
        if (s.ok() && !found.left_to_move) {
          EXPECT_EQ(found.target_taken, full.target_taken);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolvasp
