// End to end: undo (-u, -U) and history clearing (--clear) with the built
// binary in a fresh directory, whole outputs and trees compared.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::exists;
using testing::makeDirs;
using testing::makeSymlink;
using testing::readFile;
using testing::RunResult;
using testing::runTool;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::withoutSeconds;
using testing::writeFile;

// A run keeps this log in the directory it was started in, and undo looks for it in its own
// working directory first.
constexpr char kLog[] = ".tolvasp_detail.txt";
constexpr char kTempPrefix[] = ".tolvasp_detail.txt.tmp-";
// A plain log holds one record per line: the old path, this separator, the new path. Records stand
// in the order the run made the moves, so undo works from the last line up.
const std::string kSep = "\t_quarmodex4-tolvasp_\t";
// First line of a log in the quoted form, where both paths stand in double quotes with a tab
// between them. A log with just this line holds no records.
const std::string kHeader = "# tolvasp history v2\n";
// The advice after a plain undo that stopped at a record.
const std::string kStoppedThere =
    "undo stopped there; run tolvasp -U to undo the records that do not "
    "depend on it, or tolvasp --clear to drop the log\n";

// Fixture that runs the binary in a fresh directory, one process per call. Nothing passes from one
// call to the next except the files in that directory, so a test sets up a state there, by a real
// run or by a log written by hand, and then compares exit status, messages and the whole tree.
class UndoE2E : public ::testing::Test {
 protected:
  // Runs in dir_ and puts S in place of the measured seconds, so that expected messages can be
  // compared whole. Tests pass 65534 as uid to run without root's rights.
  RunResult tool(const std::vector<std::string>& args, int uid = -1) {
    RunResult r = testing::runToolIn(dir_.path(), args, uid);
    r.err = withoutSeconds(r.err);
    return r;
  }
  // Renames with the binary and checks that it did.
  void renameWithTool(const std::vector<std::string>& args) {
    RunResult r = tool(args);
    // A failed ASSERT returns from this helper and not from the test that called it, so the test's
    // later checks may then fail as a consequence.
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(exists(dir_ / kLog)) << r.err;
  }
  std::string log() { return readFile(dir_ / kLog); }
  void writeLog(const std::string& content) { writeFile(dir_ / kLog, content); }
  // Maps each path below dir_ to its kind and content, such as "f:X" for a file and "d" for a
  // directory. The log is part of it: a tree equal to one taken earlier also says that the log is
  // unchanged, or gone if there was none then.
  Tree tree() { return snapshot(dir_.path()); }
  // The temporary history files left in the working directory.
  std::vector<std::string> tempFiles() {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.path().c_str());
    // If the directory could not be opened the loop ends at once and the list is empty, which a
    // caller cannot tell from a directory without leftovers.
    while (dirent* e = d ? readdir(d) : nullptr) {
      std::string name = e->d_name;
      // Two kinds of leftover count: the .tmp- files of a run that is writing its log, and the
      // .undo- files in which an undo saves the records that remain.
      if (name.starts_with(kTempPrefix) ||
          name.starts_with(".tolvasp_detail.txt.undo-")) {
        names.push_back(name);
      }
    }
    if (d != nullptr) {
      closedir(d);
    }
    return names;
  }
  // Gives the paths, relative to dir_, to the unprivileged user. lchown changes a link itself and
  // not its target. Handing files to another user needs root, so the tests that call this
  // unconditionally do too.
  void chownAll(const std::vector<std::string>& rel) {
    for (const std::string& p : rel) {
      ASSERT_EQ(::lchown((dir_ / p).c_str(), 65534, 65534), 0) << p;
    }
  }

  // GoogleTest builds a new fixture object for each test, so no test finds the log of another.
  TempDir dir_;
};

// The pattern matches seven entries: four files, the link and, because of -D, the two directories;
// notes.txt does not match. Files inside a renamed directory come back only if the moves are
// undone in reverse order, the directory and its content each at the right moment.
TEST_F(UndoE2E, RoundTripRestoresEveryNameAndContent) {
  writeFile(dir_ / "photos/a.jpeg", "A");
  writeFile(dir_ / "photos/b.jpeg", "B");
  writeFile(dir_ / "photos/jpeg album/c.jpeg", "C");
  writeFile(dir_ / "photos/jpeg album/deep jpeg/d.jpeg", "D");
  writeFile(dir_ / "photos/notes.txt", "N");
  makeSymlink("a.jpeg", dir_ / "photos/link.jpeg");
  const Tree before = tree();

  renameWithTool({"-q", "-R", "-D", "-p", "jpeg", "-r", "img{nr}", "photos"});
  const Tree renamed = tree();
  EXPECT_EQ(renamed.count("photos/a.jpeg"), 0u) << describe(renamed);
  EXPECT_EQ(renamed.count("photos/jpeg album"), 0u) << describe(renamed);
  EXPECT_TRUE(tempFiles().empty());

  RunResult r = tool({"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("\n7 path(s) renamed back in S seconds\n"))
      << r.err;
  // The first tree was taken before there was a log, so equality also proves that a complete undo
  // removes the log. The second undo below relies on that.
  EXPECT_EQ(tree(), before) << describe(tree());

  r = tool({"-u"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "no tolvasp operation to undo\n");
}

// Names that a line-based log could misread must survive run and undo byte for byte. A newline
// would end the record, a separator in the name would split it wrongly, and a leading # would make
// the line a note. The byte order mark is a string literal of its own because the b of "bom" would
// otherwise be read as another digit of the hex escape before it.
TEST_F(UndoE2E, RoundTripWithAwkwardNames) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    bool quoted;
  } cases[] = {
      {"names that need the quoted form",
       {"new\nline.jpeg", "sep" + kSep + "x.jpeg", "#hash.jpeg",
        "bad\xff\xfe.jpeg",
        "\xef\xbb\xbf"
        "bom.jpeg",
        "quote\"\\.jpeg"},
       true},
      {"names the plain form keeps",
       {"tab\t.jpeg", "cr\r.jpeg", "sp .jpeg"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases need separate directories, since the whole group is renamed in one run and the
    // form of its single log is checked. tool() is tied to dir_, so the binary is started through
    // runTool with its own cwd.
    TempDir dir;
    for (const std::string& n : c.names) {
      writeFile(dir / n, "content of " + n);
      // The same name in a directory's name puts the awkward bytes in the middle of a logged path
      // too, and makes the record of inner.jpeg depend on that of its directory.
      writeFile(dir / ("dir " + n + "/inner.jpeg"), "inner of " + n);
    }
    const Tree before = snapshot(dir.path());
    testing::RunOptions o;
    o.cwd = dir.path();
    RunResult r =
        runTool({"-q", "-R", "-D", "-p", "jpeg", "-r", "j{nr}", "."}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = readFile(dir / kLog);
    // One name that needs quoting turns the whole log to the quoted form, so the first group must
    // have the header, while no name of the second group may cause it.
    EXPECT_EQ(log.starts_with(kHeader), c.quoted) << log;
    // Makes sure the run moved something; without this the comparison after the undo would also
    // hold for a run that did nothing.
    EXPECT_NE(snapshot(dir.path()), before);

    r = runTool({"-u"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
  }
}

// A name with a newline or a terminal escape is shown quoted by the undo as
// by the run, so that every move stays one line and the terminal takes no
// orders from a file name.
TEST_F(UndoE2E, MovesBackAreShownAsTheRunShowedThem) {
  writeFile(dir_ / "new\nline\x1b[2J.jpeg", "A");
  RunResult run = tool({"-p", "jpeg", "-r", "jpg", "."});
  ASSERT_EQ(run.status, 0) << run.err;
  const size_t begin = run.err.find("  [DONE] ");
  ASSERT_NE(begin, std::string::npos) << run.err;
  // Takes the text up to the first newline. Had the name been printed raw, the line would break
  // inside it, before the arrow, and the search for " -> " below would fail.
  const std::string done =
      run.err.substr(begin, run.err.find('\n', begin) - begin);
  const size_t arrow = done.find(" -> ");
  ASSERT_NE(arrow, std::string::npos);
  // The prefix "  [DONE] " is 9 characters long and " -> " is 4, hence the offsets. Both names are
  // kept in their displayed form, to be looked for in the undo's output with their places swapped.
  const std::string from = done.substr(9, arrow - 9);
  const std::string to = done.substr(arrow + 4);
  EXPECT_EQ(from.find_first_of("\n\x1b"), std::string::npos) << from;

  RunResult dry = tool({"-u", "-d"});
  EXPECT_NE(dry.err.find("  [UNDO] " + to + " -> " + from + "\n"),
            std::string::npos)
      << dry.err;
  RunResult undo = tool({"-u"});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_NE(undo.err.find("  [DONE] " + to + " -> " + from + "\n"),
            std::string::npos)
      << undo.err;
  EXPECT_EQ(undo.err.find('\x1b'), std::string::npos) << undo.err;
  // Quoting concerns the display alone: the file is back under its raw name, newline and escape
  // included.
  EXPECT_EQ(readFile(dir_ / "new\nline\x1b[2J.jpeg"), "A");
}

// Having nothing to undo is a success, not an error, for a missing log as for one that is empty or
// has just blank lines, notes or the header. With -q the message goes as well.
TEST_F(UndoE2E, NothingToUndo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-u"}, "no tolvasp operation to undo\n"},
      {{"-U"}, "no tolvasp operation to undo\n"},
      {{"-u", "-d"}, "no tolvasp operation to undo\n"},
      {{"-u", "-q"}, ""},
  };
  // No log, then logs without records.
  for (const char* content : {static_cast<const char*>(nullptr), "", "\n",
                              "# tolvasp history v2\n", "#note\n"}) {
    // The null pointer stands for no log and has to come first in the list: the later rounds leave
    // a log behind, and the last check of each round expects the file to exist exactly when
    // content was given.
    if (content != nullptr) {
      writeLog(content);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[0] + " " + c.args.back() +
                   " log=" + (content ? content : "none"));
      RunResult r = tool(c.args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(exists(dir_ / kLog), content != nullptr);
    }
  }
}

// Undo in a directory below the one where the run was made finds no log
// there; it names the nearest log above and where to undo it from, and
// changes nothing. A log here, even one without records, is the one asked.
TEST_F(UndoE2E, NoLogHereNamesTheLogOfAParentDirectory) {
  writeFile(dir_ / "a.new", "A");
  writeLog("a.old" + kSep + "a.new\n");
  makeDirs(dir_ / "sub/deeper");
  // A log nearer but another user's is no log to point to.
  if (::geteuid() == 0) {
    // Changing the owner needs root, so without root this nearer log is left out. The expected
    // messages are the same either way: the search passes by sub and names the log at the top.
    writeFile(dir_ / ("sub/" + std::string(kLog)), "a" + kSep + "b\n");
    chownAll({"sub/" + std::string(kLog)});
  }
  const Tree before = tree();
  // The message holds the resolved path, so the expected text must be resolved too, or it would
  // differ where the temporary directory is reached through a link.
  const std::string top = std::filesystem::canonical(dir_.path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-u"},
       "no tolvasp operation to undo\n" + top +
           "/.tolvasp_detail.txt holds the log of a run made there; run "
           "tolvasp -C " +
           top + " -u to undo it\n"},
      {{"-U", "-d"},
       "no tolvasp operation to undo\n" + top +
           "/.tolvasp_detail.txt holds the log of a run made there; run "
           "tolvasp -C " +
           top + " -U to undo it\n"},
      {{"-u", "-q"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    RunResult r = testing::runToolIn(dir_ / "sub/deeper", c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(tree(), before) << describe(tree());
  }
  // An empty log in the working directory ends the search there, so the message has no second line
  // about the log at the top.
  writeFile(dir_ / ("sub/deeper/" + std::string(kLog)), "");
  RunResult r = testing::runToolIn(dir_ / "sub/deeper", {"-u"});
  EXPECT_EQ(r.err, "no tolvasp operation to undo\n");
}

// The second line has two separators, so it is no valid record, while the first is sound and its
// file t1 exists. Nothing may move even so: the log is read to its end before the first move. -U
// goes on past moves that fail, but not past a record it cannot read.
TEST_F(UndoE2E, MalformedLogIsRejectedBeforeAnythingMoves) {
  writeFile(dir_ / "t1");
  writeFile(dir_ / "t2");
  writeLog("s1" + kSep + "t1\n" + "s2" + kSep + "t2" + kSep + "x\n");
  const Tree before = tree();
  for (const char* flag : {"-u", "-U"}) {
    for (bool dry_run : {false, true}) {
      SCOPED_TRACE(std::string(flag) + (dry_run ? " -d" : ""));
      RunResult r = dry_run ? tool({flag, "-d"}) : tool({flag});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "invalid undo record at line 2 of .tolvasp_detail.txt\n");
      EXPECT_EQ(tree(), before);
    }
  }
}

TEST_F(UndoE2E, LogThatConflictsOrIsNoFileIsRejected) {
  writeFile(dir_ / "b", "B");
  writeLog("a" + kSep + "b\n");
  // This makes c a second name of the log's own file. Undoing the record x, c would therefore move
  // the log itself away. The two names differ as text, so a comparison of names would not notice
  // the conflict.
  ASSERT_EQ(::link((dir_ / kLog).c_str(), (dir_ / "c").c_str()), 0);
  writeLog("a" + kSep + "b\n" + "x" + kSep + "c\n");
  RunResult r = tool({"-u", "-d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "undo log conflicts with renamed path: c\n");

  // Second half: a directory now stands at the log's path. It is refused with a message of its own
  // and not taken for a missing log, which would give status 0.
  ASSERT_EQ(::unlink((dir_ / kLog).c_str()), 0);
  makeDirs(dir_ / kLog);
  r = tool({"-u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "undo log must be a regular file: .tolvasp_detail.txt\n");
  EXPECT_EQ(readFile(dir_ / "b"), "B");
}

TEST_F(UndoE2E, DryRunListsTheMovesBackAndChangesNothing) {
  writeFile(dir_ / "d/a.jpeg", "A");
  writeFile(dir_ / "d/b.jpeg", "B");
  renameWithTool({"-q", "-p", "jpeg", "-r", "jpg", "d"});
  const Tree renamed = tree();
  // The run renamed a before b, so the list begins with b: a dry undo shows the moves in the order
  // in which the real one would make them.
  RunResult r = tool({"-u", "-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "  [UNDO] d/b.jpg -> d/b.jpeg\n"
            "  [UNDO] d/a.jpg -> d/a.jpeg\n");
  EXPECT_EQ(tree(), renamed);
  EXPECT_TRUE(tempFiles().empty());
}

// The run renamed a/x to a/y and then a to b; a exists again.
class UndoE2EBlocked : public UndoE2E {
 protected:
  // By the log, X went from a/x to a/y and, with its directory, on to b/y. Undo must first move b
  // back to a, which the new, empty a prevents; before that, no a/y exists that could go back to
  // a/x.
  void SetUp() override {
    writeFile(dir_ / "b/y", "X");
    makeDirs(dir_ / "a");
    writeLog("a/x" + kSep + "a/y\n" + "a" + kSep + "b\n");
    before_ = tree();
  }
  Tree before_;
};

// Both kinds of undo fail on b -> a, but -u stops there while -U looks at the next record as well.
// As a/y lies below the path that was not restored, that record is skipped and not tried. The
// error shows up twice, on the line of the move and again as the closing reason.
TEST_F(UndoE2EBlocked, UndoRefusesToOverwriteAndKeepsTheLog) {
  RunResult r = tool({"-u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "  [ERROR] b -> a: refusing to overwrite: a\n"
            "0 path(s) renamed back in S seconds\n"
            "refusing to overwrite: a\n" +
                kStoppedThere);
  EXPECT_EQ(tree(), before_);
  r = tool({"-U"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "  [ERROR] b -> a: refusing to overwrite: a\n"
            "  [SKIPPED] a/y -> a/x: an enclosing path could not be "
            "restored\n"
            "0 path(s) renamed back in S seconds\n"
            "refusing to overwrite: a\n");
  EXPECT_EQ(tree(), before_);
  // Quiet drops the count but keeps the lines of the moves that failed or were skipped.
  r = tool({"-U", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "  [ERROR] b -> a: refusing to overwrite: a\n"
            "  [SKIPPED] a/y -> a/x: an enclosing path could not be "
            "restored\n"
            "refusing to overwrite: a\n");

  // rmdir removes the directory only because it is empty. With the way free, the unchanged log
  // suffices for a complete undo, so a failed attempt costs nothing but the retry.
  ASSERT_EQ(::rmdir((dir_ / "a").c_str()), 0);
  r = tool({"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "  [DONE] b -> a\n"
            "  [DONE] a/y -> a/x\n"
            "2 path(s) renamed back in S seconds\n");
  // Exactly two entries are left, so b and the log are both gone.
  EXPECT_EQ(tree(), (Tree{{"a", "d"}, {"a/x", "f:X"}}));
}

// A plain undo that stops at a record whose entry is missing points to the
// forced undo and to --clear; the forced undo, which went on, and a quiet
// undo say nothing more than their errors.
TEST_F(UndoE2E, APlainUndoStoppedAtAMissingEntryPointsToForcedUndo) {
  writeLog("x" + kSep + "gone\n");
  const std::string missing = "rename gone -> x: No such file or directory\n";
  RunResult r = tool({"-u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "  [ERROR] gone -> x: " + missing +
                       "0 path(s) renamed back in S seconds\n" + missing +
                       kStoppedThere);
  r = tool({"-u", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "  [ERROR] gone -> x: " + missing + missing);
  r = tool({"-U"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "  [ERROR] gone -> x: " + missing +
                       "0 path(s) renamed back in S seconds\n" + missing);
  // Three failed undos, the forced one among them, have left the record in place; it can still be
  // undone if the entry comes back.
  EXPECT_EQ(log(), "x" + kSep + "gone\n");
}

// Going backwards, gone -> dir fails, k2 -> k depends on nothing and succeeds, and via/y -> via/x
// is skipped. The text of via/x does not lie below dir; it takes following the link to see that
// the record needs the directory that was not restored.
TEST_F(UndoE2E, ForcedUndoSkipsRecordsReachedThroughADirectoryLink) {
  // The run renamed via/x to via/y, where via links to dir, then dir to
  // gone; gone has vanished since.
  makeSymlink("dir", dir_ / "via");
  writeFile(dir_ / "k2", "K");
  writeLog("via/x" + kSep + "via/y\n" + "k" + kSep + "k2\n" + "dir" + kSep +
           "gone\n");
  RunResult r = tool({"-U"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "  [ERROR] gone -> dir: rename gone -> dir: No such file or "
            "directory\n"
            "  [DONE] k2 -> k\n"
            "  [SKIPPED] via/y -> via/x: an enclosing path could not be "
            "restored\n"
            "1 path(s) renamed back in S seconds\n"
            "rename gone -> dir: No such file or directory\n");
  // The two records not undone stay in their first order, and the finished one between them is
  // dropped, so a later undo can go on from here.
  EXPECT_EQ(log(), "via/x" + kSep + "via/y\n" + "dir" + kSep + "gone\n");
  EXPECT_EQ(readFile(dir_ / "k"), "K");
  EXPECT_FALSE(exists(dir_ / "dir"));  // no parent is ever created
}

// Undo takes 4 and 3, stops at 2 because its old name is in use again, and does not try 1. The log
// then holds records 1 and 2, that is the failed one and those before it, and the second undo
// finishes exactly these.
TEST_F(UndoE2E, PartialFailureThenRetryRestoresTheRest) {
  for (const char* n : {"1.jpeg", "2.jpeg", "3.jpeg", "4.jpeg"}) {
    writeFile(dir_ / (std::string("d/") + n), n);
  }
  const Tree before = tree();
  renameWithTool({"-q", "-p", "jpeg", "-r", "jpg", "d"});
  const std::string full_log = log();
  // The order of the records is pinned down here, since the expected output and the shortened log
  // below both build on it.
  ASSERT_EQ(full_log, "d/1.jpeg" + kSep + "d/1.jpg\n" + "d/2.jpeg" + kSep +
                          "d/2.jpg\n" + "d/3.jpeg" + kSep + "d/3.jpg\n" +
                          "d/4.jpeg" + kSep + "d/4.jpg\n");
  writeFile(dir_ / "d/2.jpeg", "in the way");

  RunResult r = tool({"-u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "  [DONE] d/4.jpg -> d/4.jpeg\n"
            "  [DONE] d/3.jpg -> d/3.jpeg\n"
            "  [ERROR] d/2.jpg -> d/2.jpeg: refusing to overwrite: d/2.jpeg\n"
            "2 path(s) renamed back in S seconds\n"
            "refusing to overwrite: d/2.jpeg\n" +
                kStoppedThere);
  EXPECT_EQ(log(),
            "d/1.jpeg" + kSep + "d/1.jpg\n" + "d/2.jpeg" + kSep + "d/2.jpg\n");
  EXPECT_TRUE(tempFiles().empty());

  ASSERT_EQ(::unlink((dir_ / "d/2.jpeg").c_str()), 0);
  r = tool({"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "  [DONE] d/2.jpg -> d/2.jpeg\n"
            "  [DONE] d/1.jpg -> d/1.jpeg\n"
            "2 path(s) renamed back in S seconds\n");
  EXPECT_EQ(tree(), before) << describe(tree());
}

TEST_F(UndoE2E, QuotedLogWhoseQuotedRecordWasUndoneStaysQuoted) {
  writeFile(dir_ / "#a.jpeg", "A");
  writeFile(dir_ / "b.jpeg", "B");
  renameWithTool({"-q", "-p", "jpeg", "-r", "jpg", "."});
  // The leading # of one name brings the quoted form to b.jpeg as well, which on its own would
  // have been logged plain.
  ASSERT_EQ(log(),
            kHeader + "\"#a.jpeg\"\t\"#a.jpg\"\n" + "\"b.jpeg\"\t\"b.jpg\"\n");
  // b fails, #a is undone: the rewritten log keeps the quoted form.
  writeFile(dir_ / "b.jpeg", "in the way");
  RunResult r = tool({"-U"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(dir_ / "#a.jpeg"), "A");
  // Only b.jpeg is left, a name the plain form could hold, but the records keep the form the log
  // had, so header and records still match.
  EXPECT_EQ(log(), kHeader + "\"b.jpeg\"\t\"b.jpg\"\n");
}

// Undo opens the log for writing before the first move. If it moved first and then found that it
// could not update the log, the log would list moves already taken back.
TEST_F(UndoE2E, PrepareFailureMovesNothing) {
  // The unprivileged user can read the log but not write it.
  writeFile(dir_ / "w/t", "T");
  writeLog("w/s" + kSep + "w/t\n");
  ASSERT_EQ(::chmod((dir_ / kLog).c_str(), 0644), 0);
  // The user owns the directory w and the file in it, so the move itself would succeed. A log
  // owned by root is accepted from other users too, which leaves the missing write permission as
  // the cause of the failure.
  chownAll({"w", "w/t"});
  const Tree before = tree();
  RunResult r = tool({"-u"}, 65534);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "prepare undo history: open .tolvasp_detail.txt: Permission "
            "denied\n");
  EXPECT_EQ(tree(), before);
}

// Forced undo takes back 3 and 1 and fails on 2, so the record that remains lies in the middle.
// Cutting off the end of the log cannot express that; it takes a new file beside the log, which
// the user may not create. The log is then shortened in place to records 1 and 2, where 1 is
// listed although it is done, and the next undo has to cope with that.
TEST_F(UndoE2E, FailedSaveLeavesALogThatUndoesTheRest) {
  for (const char* n : {"1.jpeg", "2.jpeg", "3.jpeg"}) {
    writeFile(dir_ / (std::string("w/") + n), n);
  }
  const Tree before = tree();
  renameWithTool({"-q", "-p", "jpeg", "-r", "jpg", "w"});
  const std::string full_log = log();
  writeFile(dir_ / "w/2.jpeg", "in the way");
  // The unprivileged user owns the log and the files but may not add a file
  // beside the log: a forced undo past a failure cannot save its list.
  chownAll({"w", "w/2.jpeg", "w/1.jpg", "w/2.jpg", "w/3.jpg", kLog});
  // The directory stays root's and is open to others for reading and entering only. The user can
  // write to the log it owns but cannot create the .undo- file.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);

  RunResult r = tool({"-U"}, 65534);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      "  [DONE] w/3.jpg -> w/3.jpeg\n"
      "  [ERROR] w/2.jpg -> w/2.jpeg: refusing to overwrite: w/2.jpeg\n"
      "  [DONE] w/1.jpg -> w/1.jpeg\n"
      "2 path(s) renamed back in S seconds\n"
      "saving remaining undo operations: open ./.tolvasp_detail.txt.undo-"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(": Permission denied\n")) << r.err;
  // Cut back to the failed record, which is the last one it lists.
  EXPECT_EQ(log(), full_log.substr(0, full_log.find("w/3.jpeg")));
  EXPECT_TRUE(tempFiles().empty());

  // With the way free, one who may remove the log finishes the undo; root
  // trusts no log of another user, so it takes the log over first.
  ASSERT_EQ(::unlink((dir_ / "w/2.jpeg").c_str()), 0);
  ASSERT_EQ(::chown((dir_ / kLog).c_str(), 0, 0), 0);
  // Record 1 was undone before but is still listed. Its file already has the old name, so it is
  // reported as not moved, which is neither an error nor part of the count: 1 path, status 0.
  r = tool({"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "  [DONE] w/2.jpg -> w/2.jpeg\n"
            "  [NOT MOVED] w/1.jpg -> w/1.jpeg\n"
            "1 path(s) renamed back in S seconds\n");
  EXPECT_EQ(tree(), before) << describe(tree());
}

class ClearE2E : public UndoE2E {
 protected:
  // Logs at several depths, one in a hidden directory, stand beside things that must survive: a
  // name in other case, a name that merely begins like the log's, a directory with the log's exact
  // name, and a link to a directory. No content is a valid record, as clearing goes by name and
  // does not need a readable log.
  void SetUp() override {
    writeFile(dir_ / kLog, "top");
    writeFile(dir_ / "a/.tolvasp_detail.txt", "a");
    writeFile(dir_ / "a/b/.tolvasp_detail.txt", "a/b");
    writeFile(dir_ / "a/b/c/.tolvasp_detail.txt", "a/b/c");
    writeFile(dir_ / ".hid/.tolvasp_detail.txt", "hidden");
    writeFile(dir_ / "a/.tolvasp_detail.txt.tmp-7", "temporary");
    writeFile(dir_ / "a/.Tolvasp_Detail.txt", "other case");
    writeFile(dir_ / "a/dir/.tolvasp_detail.txt/keep", "in a dir");
    makeSymlink("b", dir_ / "a/link");
    makeSymlink("nowhere", dir_ / "a/b/.tolvasp_detail.txt.lnk");
    before_ = tree();
  }
  // Erases just the given paths from the expected tree, so a directory whose log went must still
  // be there. The count of 1 catches a path in a test's list that was not in the tree to begin
  // with.
  Tree without(const std::vector<std::string>& removed) {
    Tree t = before_;
    for (const std::string& p : removed) {
      EXPECT_EQ(t.erase(p), 1u) << p;
    }
    return t;
  }
  Tree before_;
};

// A run or an undo at work holds the lock of its log's directory: clearing
// there stops with the message a second run gets, and removes nothing of
// that directory; the dry run still lists.
TEST_F(ClearE2E, ADirectoryWhereARunIsAtWorkIsNotCleared) {
  const int fd = ::open((dir_ / "a").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The lock is taken on the directory a, not on the log in it, so the command must lock the
  // directory of a log that it was given by its path.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  RunResult r = tool({"--clear", "a/.tolvasp_detail.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "another tolvasp run is using a/.tolvasp_detail.txt\n");
  EXPECT_EQ(tree(), before_);
  r = tool({"--clear", "-d", "a/.tolvasp_detail.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "would remove: a/.tolvasp_detail.txt\n");
  ::close(fd);
  // Closing the descriptor released the lock. Since the log itself was named, the temporary file
  // beside it stays; naming the directory a would have removed both.
  r = tool({"--clear", "a/.tolvasp_detail.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), without({"a/.tolvasp_detail.txt"}));
}

// Depth 1 is the search path's own directory, 2 adds its subdirectories, and 0 sets no limit, just
// like -R alone. The names in a directory are taken in sorted order and a subdirectory is finished
// before the next name, so .hid/ comes before .tolvasp_detail.txt and that before a/. The messages
// are compared whole, so the order counts.
TEST_F(ClearE2E, RecursionDepthAndSearchPaths) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> removed;  // in the order removed
  } cases[] = {
      {{"--clear"}, {".tolvasp_detail.txt"}},
      {{"--clear", "a"},
       {"a/.tolvasp_detail.txt", "a/.tolvasp_detail.txt.tmp-7"}},
      {{"--clear", "-R", "--max-depth", "1", "a"},
       {"a/.tolvasp_detail.txt", "a/.tolvasp_detail.txt.tmp-7"}},
      {{"--clear", "-R", "--max-depth", "2", "a"},
       {"a/.tolvasp_detail.txt", "a/.tolvasp_detail.txt.tmp-7",
        "a/b/.tolvasp_detail.txt"}},
      {{"--clear", "-R", "a"},
       {"a/.tolvasp_detail.txt", "a/.tolvasp_detail.txt.tmp-7",
        "a/b/.tolvasp_detail.txt", "a/b/c/.tolvasp_detail.txt"}},
      {{"--clear", "-R", "--max-depth", "0"},
       {".hid/.tolvasp_detail.txt", ".tolvasp_detail.txt",
        "a/.tolvasp_detail.txt", "a/.tolvasp_detail.txt.tmp-7",
        "a/b/.tolvasp_detail.txt", "a/b/c/.tolvasp_detail.txt"}},
      // Search paths in their order; a log given as a search path goes too.
      {{"--clear", "a/b/c/.tolvasp_detail.txt", "."},
       {"a/b/c/.tolvasp_detail.txt", ".tolvasp_detail.txt"}},
      // A link to a directory is never entered.
      {{"--clear", "-R", "a/link"}, {}},
  };
  for (const Case& c : cases) {
    std::string args;
    for (const std::string& a : c.args) {
      args += a + " ";
    }
    SCOPED_TRACE(args);
    std::vector<std::string> dry_args = c.args;
    // The dry run goes first and must leave the tree alone, so that the real run with the same
    // arguments starts from the same state and must remove precisely what was announced.
    dry_args.push_back("-d");
    std::string want_dry;
    std::string want;
    for (const std::string& p : c.removed) {
      want_dry += "would remove: " + p + "\n";
      want += "removed: " + p + "\n";
    }
    RunResult r = tool(dry_args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, want_dry);
    EXPECT_EQ(tree(), before_);

    r = tool(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(tree(), without(c.removed)) << describe(tree());
    for (const std::string& p : c.removed) {
      // Puts the removed files back for the next case; substr(2) takes off the "f:" that the
      // snapshot places before the content.
      writeFile(dir_ / p, before_.at(p).substr(2));
    }
    // An ASSERT, because the cases share one directory: if it were not fully restored, the cases
    // after it would fail for the wrong reason.
    ASSERT_EQ(tree(), before_);
  }
}

// The same arguments without -q are in the table above and print four lines; here the same four
// files go without a word.
TEST_F(ClearE2E, QuietRemovesSilently) {
  RunResult r = tool({"--clear", "-q", "-R", "a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tree(),
            without({"a/.tolvasp_detail.txt", "a/.tolvasp_detail.txt.tmp-7",
                     "a/b/.tolvasp_detail.txt", "a/b/c/.tolvasp_detail.txt"}));
}

// A link with the log's exact name is removed itself and its target stays. The directory
// .tolvasp_detail.txt.d merely begins with that name, so it is entered like any other and outlives
// the link removed from it.
TEST_F(ClearE2E, LinkNamedLikeTheLogIsRemovedAsALink) {
  writeFile(dir_ / "l/kept", "K");
  makeSymlink("kept", dir_ / "l/.tolvasp_detail.txt");
  makeDirs(dir_ / "l/.tolvasp_detail.txt.d");
  makeSymlink("../l", dir_ / "l/.tolvasp_detail.txt.d/.tolvasp_detail.txt");
  RunResult r = tool({"--clear", "-R", "l"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "removed: l/.tolvasp_detail.txt\n"
            "removed: l/.tolvasp_detail.txt.d/.tolvasp_detail.txt\n");
  EXPECT_EQ(readFile(dir_ / "l/kept"), "K");
  EXPECT_TRUE(exists(dir_ / "l/.tolvasp_detail.txt.d"));
}

TEST_F(ClearE2E, AnErrorEndsTheRunAndLaterPathsStay) {
  // Unprivileged, so that an unreadable directory stops the walk.
  chownAll({".", "a", "a/b", "a/b/c", "a/.tolvasp_detail.txt",
            "a/b/.tolvasp_detail.txt", "a/b/c/.tolvasp_detail.txt",
            ".tolvasp_detail.txt"});
  // Made after the change of owner, so z stays root's. The expected output has no line about z,
  // neither a removal nor an error, which shows that the command ended before reaching it.
  writeFile(dir_ / "z/.tolvasp_detail.txt", "z");
  makeDirs(dir_ / "a/b/locked");
  // Mode 0 would not stop root, hence the run as the other user. In a/b the name c sorts before
  // locked, so the log in c is already gone when the error comes; what was removed until then is
  // not put back.
  ASSERT_EQ(::chmod((dir_ / "a/b/locked").c_str(), 0), 0);
  RunResult r = tool({"--clear", "-R", "a", "z"}, 65534);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "removed: a/.tolvasp_detail.txt\n"
            "removed: a/.tolvasp_detail.txt.tmp-7\n"
            "removed: a/b/.tolvasp_detail.txt\n"
            "removed: a/b/c/.tolvasp_detail.txt\n"
            "open a/b/locked: Permission denied\n");
  EXPECT_FALSE(exists(dir_ / "a/.tolvasp_detail.txt"));
  EXPECT_EQ(readFile(dir_ / "z/.tolvasp_detail.txt"), "z");
}

// A directory with the log's name is left alone and is no error. When it is itself the search
// path, a line explains why nothing went; when a walk merely comes across one, as below a/dir in
// the recursive cases above, nothing is said.
TEST_F(ClearE2E, ALogPathThatIsADirectorySaysWhyNothingWent) {
  makeDirs(dir_ / "d/.tolvasp_detail.txt");
  const std::string odd = "o\nd\xff";  // a newline and invalid UTF-8
  makeDirs(dir_ / (odd + "/.tolvasp_detail.txt"));
  // Taken again because SetUp made its snapshot before these directories existed.
  before_ = tree();
  const std::string why = " is a directory, not a history log\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--clear", "d/.tolvasp_detail.txt"},
       "removed nothing: d/.tolvasp_detail.txt" + why},
      {{"--clear", "-d", "d/.tolvasp_detail.txt"},
       "would remove nothing: d/.tolvasp_detail.txt" + why},
      {{"--clear", "-R", odd + "/.tolvasp_detail.txt"},
       "removed nothing: " + odd + "/.tolvasp_detail.txt" + why},
      {{"--clear", "-q", "d/.tolvasp_detail.txt"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(tree(), before_) << describe(tree());
  }
}

}  // namespace
}  // namespace tolvasp
