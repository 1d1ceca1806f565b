// End to end: what a run made besides its moves and what it replaced, with
// the built binary in a fresh directory: the folders a run made, removed by
// its undo once empty; the entries -o 1 --keep-replaced kept aside, put back
// by undo and removed by --clear; and kills at sampled points of such runs,
// each followed by one plain undo.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/strace.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::exists;
using testing::kStrace;
using testing::makeDirs;
using testing::readFile;
using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::withoutSeconds;
using testing::writeFile;

constexpr char kLog[] = ".tolvasp_detail.txt";
const std::string kTagged = "# tolvasp history v3\n";

class RestoreE2E : public ::testing::Test {
 protected:
  RunResult tool(const std::vector<std::string>& args) {
    RunResult r = testing::runToolIn(dir_.path(), args);
    r.err = withoutSeconds(r.err);
    return r;
  }
  Tree tree() { return snapshot(dir_.path()); }
  std::string log() { return readFile(dir_ / kLog); }

  TempDir dir_;
};

// Music files "artNNN - title.mp3" sorted into artist folders.
Tree musicTree(int artists, int per_artist) {
  Tree t;
  for (int a = 1; a <= artists; ++a) {
    for (int s = 1; s <= per_artist; ++s) {
      char name[64];
      std::snprintf(name, sizeof name, "art%03d - title %d.mp3", a, s);
      t[name] = "f:" + std::string(name);
    }
  }
  return t;
}

const std::vector<std::string> kSortMusic = {"-q", "-p", "^(art\\d+) - (.*)",
                                             "-r", "$1/$2"};

TEST_F(RestoreE2E, TheFoldersOfAMusicSortAreRemovedByItsUndo) {
  testing::build(dir_.path(), musicTree(3, 2));
  const Tree before = tree();
  RunResult r = tool(kSortMusic);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(dir_ / "art002/title 1.mp3"));
  EXPECT_EQ(log(), kTagged +
                       "mkdir\t\"art001\"\n"
                       "\"art001 - title 1.mp3\"\t\"art001/title 1.mp3\"\n"
                       "\"art001 - title 2.mp3\"\t\"art001/title 2.mp3\"\n"
                       "mkdir\t\"art002\"\n"
                       "\"art002 - title 1.mp3\"\t\"art002/title 1.mp3\"\n"
                       "\"art002 - title 2.mp3\"\t\"art002/title 2.mp3\"\n"
                       "mkdir\t\"art003\"\n"
                       "\"art003 - title 1.mp3\"\t\"art003/title 1.mp3\"\n"
                       "\"art003 - title 2.mp3\"\t\"art003/title 2.mp3\"\n");
  RunResult u = tool({"-u"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(tree(), before) << describe(tree());
  // Each folder goes once the moves into it are undone, last made first.
  EXPECT_EQ(u.err,
            "  [DONE] art003/title 2.mp3 -> art003 - title 2.mp3\n"
            "  [DONE] art003/title 1.mp3 -> art003 - title 1.mp3\n"
            "  [REMOVED] art003\n"
            "  [DONE] art002/title 2.mp3 -> art002 - title 2.mp3\n"
            "  [DONE] art002/title 1.mp3 -> art002 - title 1.mp3\n"
            "  [REMOVED] art002\n"
            "  [DONE] art001/title 2.mp3 -> art001 - title 2.mp3\n"
            "  [DONE] art001/title 1.mp3 -> art001 - title 1.mp3\n"
            "  [REMOVED] art001\n"
            "6 path(s) renamed back in S seconds\n");
}

// A log whose record of a folder comes after moves into it (as records
// written a batch at a time before their moves may be) is put in order
// before anything moves: the folder goes after every move back, and a kill
// at any point of that leaves a log that one more undo finishes.
TEST_F(RestoreE2E, AFolderRecordedAfterMovesIntoItGoesAfterThem) {
  testing::build(dir_.path(), {{"d/e/a", "f:A"}, {"d/b", "f:B"}});
  writeFile(dir_ / kLog, kTagged +
                             "\"a\"\t\"d/e/a\"\n"
                             "mkdir\t\"d\"\n"
                             "\"b\"\t\"d/b\"\n"
                             "mkdir\t\"d/e\"\n");
  RunResult d = tool({"-u", "-d"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.err,
            "  [UNDO] d/b -> b\n"
            "  [UNDO] d/e/a -> a\n"
            "  [UNDO] remove directory d/e, once empty\n"
            "  [UNDO] remove directory d, once empty\n");
  RunResult u = tool({"-u"});
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.err,
            "  [DONE] d/b -> b\n"
            "  [DONE] d/e/a -> a\n"
            "  [REMOVED] d/e\n"
            "  [REMOVED] d\n"
            "2 path(s) renamed back in S seconds\n");
  EXPECT_EQ(tree(), (Tree{{"a", "f:A"}, {"b", "f:B"}}));
}

// Folders inside folders go deepest first; one that gained a file since the
// run stays, with its note, and so does its parent, which is not empty then.
TEST_F(RestoreE2E, AFolderThatGainedAFileStaysWithANote) {
  testing::build(dir_.path(), musicTree(2, 1));
  writeFile(dir_ / "art002/old.txt", "was there");
  const Tree before = tree();
  RunResult r =
      tool({"-q", "-p", "^(art\\d+) - (.*)", "-r", "$1/albums/one/$2"});
  ASSERT_EQ(r.status, 0) << r.err;
  writeFile(dir_ / "art001/albums/notes.txt", "mine");
  RunResult u = tool({"-u"});
  ASSERT_EQ(u.status, 0) << u.err;
  Tree expected = before;
  expected["art001"] = "d";
  expected["art001/albums"] = "d";
  expected["art001/albums/notes.txt"] = "f:mine";
  EXPECT_EQ(tree(), expected) << describe(tree());
  EXPECT_NE(u.err.find("  [REMOVED] art002/albums/one\n"
                       "  [REMOVED] art002/albums\n"),
            std::string::npos)
      << u.err;
  EXPECT_NE(u.err.find("  [REMOVED] art001/albums/one\n"
                       "  [KEPT] art001/albums: the run made this directory, "
                       "but it holds other entries now\n"
                       "  [KEPT] art001: the run made this directory, but it "
                       "holds other entries now\n"),
            std::string::npos)
      << u.err;
  EXPECT_FALSE(exists(dir_ / kLog));
  // The existing art002 was never the run's to remove.
  EXPECT_EQ(u.err.find("art002\n"), std::string::npos) << u.err;
}

// A forced undo that goes on past a failure writes the records not undone
// anew in the tagged form, the folder's record with them, so that the retry
// after the cause is gone removes the folder too.
TEST_F(RestoreE2E, AForcedUndoKeepsTheFoldersOfTheRecordsNotUndone) {
  testing::build(dir_.path(), musicTree(2, 2));
  const Tree before = tree();
  ASSERT_EQ(tool(kSortMusic).status, 0);
  writeFile(dir_ / "art001 - title 2.mp3", "in the way");
  RunResult u = tool({"-U", "-q"});
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(log(), kTagged +
                       "mkdir\t\"art001\"\n"
                       "\"art001 - title 2.mp3\"\t\"art001/title 2.mp3\"\n");
  EXPECT_TRUE(exists(dir_ / "art001/title 2.mp3"));
  EXPECT_FALSE(exists(dir_ / "art002"));
  ASSERT_EQ(::unlink((dir_ / "art001 - title 2.mp3").c_str()), 0);
  RunResult again = tool({"-u", "-q"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(tree(), before) << describe(tree());
}

// A folder's record never removes more than an empty directory reached
// through trusted links: not a link put in its place, not a directory
// reached through another user's link, not a file.
TEST_F(RestoreE2E, AFolderRecordRemovesNothingElse) {
  testing::build(
      dir_.path(),
      {{"elsewhere", "d"}, {"theirs/y", "d"}, {"f", "f:F"}, {"gone", "d"}});
  testing::makeSymlink("elsewhere", dir_ / "x");
  testing::makeSymlink("theirs", dir_ / "l");
  ASSERT_EQ(::lchown((dir_ / "l").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::rmdir((dir_ / "gone").c_str()), 0);
  writeFile(dir_ / kLog, kTagged +
                             "mkdir\t\"x\"\n"
                             "mkdir\t\"l/y\"\n"
                             "mkdir\t\"f\"\n"
                             "mkdir\t\"gone\"\n");
  const Tree before = tree();
  RunResult u = tool({"-u"});
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.err,
            "  [KEPT] f: the run made this directory: Not a directory\n"
            "  [KEPT] l/y: the run made this directory: refusing to follow "
            "l: it is owned by uid 65534, not by you or root\n"
            "  [KEPT] x: the run made this directory: Not a directory\n"
            "0 path(s) renamed back in S seconds\n");
  Tree expected = before;
  expected.erase(kLog);
  EXPECT_EQ(tree(), expected) << describe(tree());
}

// Many moves into more folders than a run keeps descriptors of, each
// folder made among the moves: the source's directory stays open under
// every move, and undo moves everything back and removes every folder.
TEST_F(RestoreE2E, ALargeSortIntoFoldersIsUndoneWhole) {
  testing::build(dir_.path(), musicTree(12, 100));
  const Tree before = tree();
  RunResult r = tool(kSortMusic);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log().substr(0, kTagged.size()), kTagged);
  RunResult u = tool({"-u", "-q"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.err, "");
  EXPECT_EQ(tree(), before) << describe(tree());
}

// The entries kept aside in tree, by the name they were kept for
// (".tolvasp-replaced-N.b.dir/two" as "b.dir/two").
Tree keptAside(const Tree& tree) {
  Tree out;
  const std::string prefix = ".tolvasp-replaced-";
  for (const auto& [path, kind] : tree) {
    if (path.starts_with(prefix)) {
      out[path.substr(path.find('.', prefix.size()) + 1)] = kind;
    }
  }
  return out;
}

// A tree where each kind of entry is replaced by a rename: a file by a
// file, a directory with content by a directory, a directory by a file and
// a file by a directory.
Tree replacedTree() {
  return Tree{{"a.txt", "f:new text"},
              {"b.txt", "f:old text"},
              {"a.dir", "d"},
              {"a.dir/one", "f:1"},
              {"b.dir", "d"},
              {"b.dir/two", "f:2"},
              {"b.dir/sub", "d"},
              {"b.dir/sub/deep", "f:3"},
              {"a.f", "f:file over a directory"},
              {"b.f", "d"},
              {"b.f/x", "f:x"},
              {"a.d", "d"},
              {"b.d", "f:file under a directory"}};
}

TEST_F(RestoreE2E, KeepReplacedThenUndoBringsEveryContentBack) {
  testing::build(dir_.path(), replacedTree());
  const Tree before = tree();
  RunResult r =
      tool({"-p", "^a\\.", "-r", "b.", "-D", "-o", "1", "--keep-replaced"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("4 path(s) renamed in S seconds\n"
                       "4 replaced path(s) kept under hidden names beside "
                       "them: tolvasp -u brings them back, tolvasp --clear "
                       "removes them\n"),
            std::string::npos)
      << r.err;
  // What the run replaced is beside the new entries, under hidden names,
  // each with its record before the move that replaced it.
  Tree replaced;
  for (const auto& [path, kind] : before) {
    if (path.starts_with("b.")) {
      replaced[path] = kind;
    }
  }
  EXPECT_EQ(keptAside(tree()), replaced) << describe(tree());
  const std::string written = log();
  EXPECT_EQ(written.substr(0, kTagged.size()), kTagged);
  for (const char* name : {"b.d", "b.dir", "b.f", "b.txt"}) {
    const std::string target = std::string("\"") + name + "\"";
    const std::string kept = "kept\t" + target + "\t\".tolvasp-replaced-";
    const size_t at = written.find(kept);
    ASSERT_NE(at, std::string::npos) << written;
    const size_t move = written.find("\n", at) + 1;
    EXPECT_EQ(written.substr(move, written.find('\n', move) - move),
              "\"a" + std::string(name + 1) + "\"\t" + target);
  }
  RunResult u = tool({"-u"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(tree(), before) << describe(tree());
  EXPECT_NE(u.err.find("  [DONE] b.txt -> a.txt\n"
                       "  [DONE] .tolvasp-replaced-"),
            std::string::npos)
      << u.err;
  EXPECT_NE(u.err.find(".b.txt -> b.txt\n"), std::string::npos) << u.err;
}

// Two renames onto one name: the second replaces what the first put there,
// and both entries replaced are kept.
TEST_F(RestoreE2E, AReplacementOfANewlyRenamedEntryIsKeptToo) {
  testing::build(dir_.path(), {{"a", "f:A"}, {"b", "f:B"}, {"c", "f:C"}});
  const Tree before = tree();
  RunResult r =
      tool({"-q", "-p", "^[ab]$", "-r", "c", "-o", "1", "--keep-replaced"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), (Tree{{".tolvasp-replaced-1.c", "f:C"},
                          {".tolvasp-replaced-2.c", "f:A"},
                          {"c", "f:B"},
                          {kLog, tree()[kLog]}}));
  ASSERT_EQ(tool({"-u", "-q"}).status, 0);
  EXPECT_EQ(tree(), before) << describe(tree());
}

// Keeping aside a directory that holds the source would take the source
// along, so such a move stays refused, as without the flag.
TEST_F(RestoreE2E, ATargetThatHoldsTheSourceIsNotKeptAside) {
  testing::build(dir_.path(), {{"x/y", "f:Y"}});
  const Tree before = tree();
  RunResult r = tool(
      {"-R", "-p", "^y$", "-r", "../x", "-o", "1", "--keep-replaced", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  [file onto a directory] x/y -> "), std::string::npos)
      << r.err;
  EXPECT_EQ(tree(), before);
}

TEST_F(RestoreE2E, KeepReplacedNeedsOverwritingAndALog) {
  testing::build(dir_.path(), {{"a", "f:A"}});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--keep-replaced"},
       "the flag --keep-replaced needs -o/--overwrite-mode 1\n"},
      {{"--keep-replaced", "-o", "2"},
       "the flag --keep-replaced needs -o/--overwrite-mode 1\n"},
      {{"--keep-replaced", "-o", "1", "-x"},
       "the flag --keep-replaced and -x/--disable-undo are incompatible: the "
       "entries kept are found through the history log\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-p", "a", "-r", "b"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(tree(), (Tree{{"a", "f:A"}}));
  }
}

// Without --keep-replaced -o 1 replaces as it always did; in a log that is
// tagged anyway (a folder was made) the replacement is recorded, and undo
// names the content it cannot bring back.
TEST_F(RestoreE2E, UndoNamesWhatAnOverwriteInATaggedLogLost) {
  testing::build(dir_.path(), {{"art001 - a.mp3", "f:new A"},
                               {"art002 - b.mp3", "f:new B"},
                               {"art002/b.mp3", "f:old B"}});
  RunResult r =
      tool({"-q", "-p", "^(art\\d+) - (.*)", "-r", "$1/$2", "-o", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log(), kTagged +
                       "mkdir\t\"art001\"\n"
                       "\"art001 - a.mp3\"\t\"art001/a.mp3\"\n"
                       "replaced\t\"art002/b.mp3\"\n"
                       "\"art002 - b.mp3\"\t\"art002/b.mp3\"\n");
  RunResult u = tool({"-u"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.err,
            "  [DONE] art002/b.mp3 -> art002 - b.mp3\n"
            "  [LOST] art002/b.mp3: the run replaced what was there, and "
            "undo cannot bring it back\n"
            "  [DONE] art001/a.mp3 -> art001 - a.mp3\n"
            "  [REMOVED] art001\n"
            "2 path(s) renamed back in S seconds\n");
  EXPECT_EQ(tree(), (Tree{{"art001 - a.mp3", "f:new A"},
                          {"art002 - b.mp3", "f:new B"},
                          {"art002", "d"}}));
}

// --clear removes the entries kept that its log names, with what they
// hold, and lists them in a dry run; a name that only looks like one stays.
TEST_F(RestoreE2E, ClearRemovesTheKeptEntriesItsLogNames) {
  testing::build(dir_.path(), replacedTree());
  writeFile(dir_ / ".tolvasp-replaced-9.other", "not kept by a run");
  ASSERT_EQ(tool({"-q", "-p", "^a\\.", "-r", "b.", "-D", "-o", "1",
                  "--keep-replaced"})
                .status,
            0);
  const Tree after = tree();
  RunResult d = tool({"--clear", "-d"});
  EXPECT_EQ(d.status, 0);
  std::string listed;
  for (const auto& [path, kind] : after) {
    if (path.starts_with(".tolvasp-replaced-") &&
        path.find('/') == std::string::npos && !path.ends_with("other")) {
      listed += "would remove: " + path + "\n";
    }
  }
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 4);
  // The kept entries in the order of their records, the log last.
  std::vector<std::string> lines = testing::splitLines(d.err);
  std::sort(lines.begin(), lines.end() - 1);
  std::string sorted;
  for (const std::string& line : lines) {
    sorted += line + "\n";
  }
  EXPECT_EQ(sorted, listed + "would remove: .tolvasp_detail.txt\n") << d.err;
  EXPECT_EQ(tree(), after);
  RunResult c = tool({"--clear"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(tree(),
            (Tree{{"b.txt", "f:new text"},
                  {"b.dir", "d"},
                  {"b.dir/one", "f:1"},
                  {"b.f", "f:file over a directory"},
                  {"b.d", "d"},
                  {".tolvasp-replaced-9.other", "f:not kept by a run"}}))
      << describe(tree());
}

// A log that another user could have written names nothing to remove: its
// kept records are not read, and --clear removes the log alone.
TEST_F(RestoreE2E, ClearReadsNoKeptRecordsOfALogItCannotTrust) {
  testing::build(dir_.path(), {{".tolvasp-replaced-1.x/mine", "f:M"}});
  writeFile(dir_ / kLog, kTagged +
                             "kept\t\"x\"\t\".tolvasp-replaced-1.x\"\n"
                             "\"y\"\t\"x\"\n");
  ASSERT_EQ(::lchown((dir_ / kLog).c_str(), 65534, 65534), 0);
  RunResult c = tool({"--clear"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "removed: .tolvasp_detail.txt\n");
  EXPECT_EQ(tree(), (Tree{{".tolvasp-replaced-1.x", "d"},
                          {".tolvasp-replaced-1.x/mine", "f:M"}}));
}

// The tool with args, in in.cwd, killed by strace entering the when-th of
// its calls (a comma-separated list of system calls).
RunResult killedEntering(const std::string& calls, int when,
                         const std::vector<std::string>& args,
                         const testing::RunOptions& in) {
  std::vector<std::string> argv = {
      kStrace,
      "-f",
      "-o",
      "/dev/null",
      "-e",
      "trace=" + calls,
      "-e",
      "inject=" + calls + ":signal=SIGKILL:when=" + std::to_string(when),
      testing::binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run(argv, in);
}

// A kill at sampled points of a run that makes folders, or keeps what it
// replaces (entering a rename or a mkdir, or a write of the log), and
// then one plain undo: the tree is as before the run.
TEST(RestoreKillE2E, AKilledRunIsUndoneWholeByOnePlainUndo) {
  if (!testing::ptraceProblem().empty()) {
    GTEST_SKIP() << testing::ptraceProblem();
  }
  struct Run {
    const char* name;
    Tree tree;
    std::vector<std::string> args;
  } runs[] = {
      {"music sort",
       musicTree(3, 2),
       {"-p", "^(art\\d+) - (.*)", "-r", "$1/x/$2"}},
      {"keep replaced",
       replacedTree(),
       {"-p", "^a\\.", "-r", "b.", "-D", "-o", "1", "--keep-replaced"}},
  };
  int killed = 0;
  int tried = 0;
  for (const Run& run : runs) {
    for (const char* call :
         {"rename,renameat,renameat2", "mkdir,mkdirat", "write"}) {
      for (int when = 1; when <= 12; ++when) {
        SCOPED_TRACE(std::string(run.name) + ", killed entering " + call + " " +
                     std::to_string(when));
        TempDir dir;
        testing::build(dir.path(), run.tree);
        const Tree before = snapshot(dir.path());
        testing::RunOptions in;
        in.cwd = dir.path();
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), run.args.begin(), run.args.end());
        RunResult r = killedEntering(call, when, args, in);
        ++tried;
        killed += r.status == 128 + SIGKILL ? 1 : 0;
        RunResult u = testing::runTool({"-u", "-q"}, in);
        EXPECT_EQ(u.status, 0) << u.err;
        EXPECT_EQ(snapshot(dir.path()), before)
            << describe(snapshot(dir.path()));
      }
    }
  }
  // Most sampled points are reached; the rest ran to the end.
  EXPECT_GT(killed, tried / 2);
}

// The undo of such a run killed entering each of its renames (the log put
// in its new order, the moves back), removals (the folders, the log) and
// cuts of the log, then undone again: the tree is as before the run.
TEST(RestoreKillE2E, AKilledUndoIsFinishedByAnother) {
  if (!testing::ptraceProblem().empty()) {
    GTEST_SKIP() << testing::ptraceProblem();
  }
  struct Run {
    const char* name;
    Tree tree;
    std::vector<std::string> args;
  } runs[] = {
      {"music sort",
       musicTree(3, 2),
       {"-q", "-p", "^(art\\d+) - (.*)", "-r", "$1/x/$2"}},
      {"keep replaced",
       replacedTree(),
       {"-q", "-p", "^a\\.", "-r", "b.", "-D", "-o", "1", "--keep-replaced"}},
  };
  int killed = 0;
  for (const Run& run : runs) {
    for (const char* call : {"rename,renameat,renameat2",
                             "unlink,unlinkat,rmdir", "ftruncate", "write"}) {
      for (int when = 1; when <= 12; ++when) {
        SCOPED_TRACE(std::string(run.name) + ", undo killed entering " + call +
                     " " + std::to_string(when));
        TempDir dir;
        testing::build(dir.path(), run.tree);
        const Tree before = snapshot(dir.path());
        testing::RunOptions in;
        in.cwd = dir.path();
        ASSERT_EQ(testing::runTool(run.args, in).status, 0);
        RunResult r = killedEntering(call, when, {"-u", "-q"}, in);
        killed += r.status == 128 + SIGKILL ? 1 : 0;
        RunResult u = testing::runTool({"-u", "-q"}, in);
        EXPECT_EQ(u.status, 0) << u.err;
        EXPECT_EQ(snapshot(dir.path()), before)
            << describe(snapshot(dir.path()));
      }
    }
  }
  EXPECT_GT(killed, 20);
}

// The undo of a log that it first puts in order (a folder recorded after
// moves into it), killed entering each of its renames, writes and removals:
// one more undo finishes it.
TEST(RestoreKillE2E, AKilledReorderingOfALogIsFinishedByAnotherUndo) {
  if (!testing::ptraceProblem().empty()) {
    GTEST_SKIP() << testing::ptraceProblem();
  }
  int killed = 0;
  for (const char* call :
       {"rename,renameat,renameat2", "write", "unlink,unlinkat,rmdir"}) {
    for (int when = 1; when <= 6; ++when) {
      SCOPED_TRACE(std::string("undo killed entering ") + call + " " +
                   std::to_string(when));
      TempDir dir;
      testing::build(dir.path(), {{"d/e/a", "f:A"}, {"d/b", "f:B"}});
      writeFile(dir / kLog, kTagged +
                                "\"a\"\t\"d/e/a\"\n"
                                "mkdir\t\"d\"\n"
                                "\"b\"\t\"d/b\"\n"
                                "mkdir\t\"d/e\"\n");
      testing::RunOptions in;
      in.cwd = dir.path();
      RunResult r = killedEntering(call, when, {"-u", "-q"}, in);
      killed += r.status == 128 + SIGKILL ? 1 : 0;
      RunResult u = testing::runTool({"-u", "-q"}, in);
      EXPECT_EQ(u.status, 0) << u.err;
      EXPECT_EQ(snapshot(dir.path()), (Tree{{"a", "f:A"}, {"b", "f:B"}}))
          << describe(snapshot(dir.path()));
    }
  }
  EXPECT_GT(killed, 8);
}

}  // namespace
}  // namespace tolvasp
