// End to end: the logs of earlier runs. Each run keeps the log it replaces,
// each -u undoes the newest run and brings the one before back, --history
// lists them, --keep-runs bounds them, -C works in another directory, and
// an earlier log that another user planted is never read, moved or removed.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using ::testing::HasSubstr;
using testing::makeDirs;
using ::testing::Not;
using testing::readFile;
using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

constexpr char kLog[] = ".tolvasp_detail.txt";
constexpr int kNobody = 65534;
const std::string kSep = "\t_quarmodex4-tolvasp_\t";

std::string older(int n) {
  return std::string(kLog) + "." + std::to_string(n);
}

class StackE2E : public ::testing::Test {
 protected:
  RunResult tool(const std::vector<std::string>& args, int uid = -1) {
    return testing::runToolIn(dir_.path(), args, uid);
  }
  RunResult toolIn(const std::string& cwd,
                   const std::vector<std::string>& args) {
    testing::RunOptions opts;
    opts.cwd = cwd;
    opts.env = {"TZ=UTC"};
    return testing::runTool(args, opts);
  }
  // The tree without the history files.
  Tree files() {
    Tree tree = snapshot(dir_.path());
    for (auto it = tree.begin(); it != tree.end();) {
      it = it->first.starts_with(kLog) ? tree.erase(it) : std::next(it);
    }
    return tree;
  }

  TempDir dir_;
};

// Three runs of three kinds (files, a swap through a temporary name, a
// directory with its entries), then three plain undos: the tree is exactly
// as at the start, each undo taking back one run, newest first.
TEST_F(StackE2E, ThreeRunsThenThreeUndosRestoreTheTreeExactly) {
  writeFile(dir_ / "a.txt", "A");
  writeFile(dir_ / "b.txt", "B");
  makeDirs(dir_ / "d_old");
  writeFile(dir_ / "d_old/x_old", "X");
  writeFile(dir_ / "swap.tsv", "a\tb\nb\ta\n");
  const Tree start = snapshot(dir_.path());

  ASSERT_EQ(tool({"-q", "-p", "\\.txt$", "-r", ".md"}).status, 0);
  const Tree after1 = files();
  ASSERT_EQ(tool({"-q", "-c", "-p", "^(a|b)\\.md$", "-r", "{kv}.md", "-k",
                  "swap.tsv"})
                .status,
            0);
  const Tree after2 = files();
  EXPECT_EQ(after2.at("a.md"), "f:B");
  ASSERT_EQ(tool({"-q", "-R", "-D", "-p", "_old", "-r", "_new"}).status, 0);
  EXPECT_EQ(snapshot(dir_.path()).count(older(2)), 1u);

  // The dry run shows the newest run only.
  RunResult r = tool({"-u", "-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "  [UNDO] d_new -> d_old\n"
            "  [UNDO] d_old/x_new -> d_old/x_old\n");
  r = tool({"-u", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files(), after2);
  r = tool({"-U", "-q"});  // the forced undo takes the stack the same way
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files(), after1);
  r = tool({"-u", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(dir_.path()), start) << testing::describe(files());
  r = tool({"-u"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "no tolvasp operation to undo\n");
}

// Newest first, one line each; a partly failed undo keeps its run first
// and moves nothing older up.
TEST_F(StackE2E, HistoryListsTheRunsThatCanBeUndone) {
  RunResult r = tool({"--history"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no tolvasp operation to undo\n");

  writeFile(dir_ / "a", "A");
  writeFile(dir_ / "b", "B");
  writeFile(dir_ / "c", "C");
  ASSERT_EQ(tool({"-q", "-p", "^c$", "-r", "c2"}).status, 0);
  ASSERT_EQ(tool({"-q", "-c", "-p", "^(a|b)$", "-r", "${1}x"}).status, 0);
  ASSERT_EQ(tool({"-q", "-c", "-p", "^ax$", "-r", "bx2"}).status, 0);
  r = toolIn(dir_.path(), {"--history"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = testing::splitLines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  EXPECT_TRUE(
      RE2::FullMatch(lines[0], "1  " + time + "  1 rename\\(s\\)  ax -> bx2"))
      << lines[0];
  EXPECT_TRUE(
      RE2::FullMatch(lines[1], "2  " + time + "  2 rename\\(s\\)  a -> ax"))
      << lines[1];
  EXPECT_TRUE(
      RE2::FullMatch(lines[2], "3  " + time + "  1 rename\\(s\\)  c -> c2"))
      << lines[2];

  writeFile(dir_ / "ax", "in the way");
  ASSERT_EQ(tool({"-q", "-u"}).status, 1);
  r = toolIn(dir_.path(), {"--history"});
  EXPECT_EQ(testing::splitLines(r.out), lines);
}

TEST_F(StackE2E, ASwapCountsTwoRenamesAsInTheRunsSummary) {
  writeFile(dir_ / "a", "A");
  writeFile(dir_ / "b", "B");
  // a -> b and b -> a in one run, through a temporary name: three records.
  writeFile(dir_ / "swap.tsv", "a\tb\nb\ta\n");
  RunResult run = tool({"-c", "-p", "^(a|b)$", "-r", "{kv}", "-k", "swap.tsv"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("2 path(s) renamed"));
  EXPECT_EQ(testing::splitLines(readFile(dir_ / kLog)).size(), 3u);
  RunResult r = toolIn(dir_.path(), {"--history"});
  EXPECT_TRUE(RE2::PartialMatch(r.out, R"(^1  \S+ \S+  2 rename\(s\)  )"))
      << r.out;
  ASSERT_EQ(tool({"-q", "-u"}).status, 0);
  EXPECT_EQ(readFile(dir_ / "a"), "A");
  EXPECT_EQ(readFile(dir_ / "b"), "B");
}

TEST_F(StackE2E, KeepRunsDropsTheOldestWithAWarning) {
  writeFile(dir_ / "f1", "1");
  ASSERT_EQ(tool({"-q", "-p", "1$", "-r", "2"}).status, 0);
  ASSERT_EQ(tool({"-q", "-p", "2$", "-r", "3"}).status, 0);
  const std::string second = readFile(dir_ / kLog);
  // Said at -v 1, as a dry run says what it would remove.
  RunResult dry =
      tool({"-v", "1", "-d", "--keep-runs", "2", "-p", "3$", "-r", "4"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.err, HasSubstr("would remove .tolvasp_detail.txt.1: the log "
                                 "of a run beyond --keep-runs 2\n"));
  RunResult r = tool({"-v", "1", "--keep-runs", "2", "-p", "3$", "-r", "4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("removed .tolvasp_detail.txt.1: the log of a "
                               "run beyond --keep-runs 2\n"));
  Tree tree = snapshot(dir_.path());
  EXPECT_EQ(tree.size(), 3u) << testing::describe(tree);
  EXPECT_EQ(tree[kLog], "f:f3" + kSep + "f4\n");
  EXPECT_EQ(readFile(dir_ / older(1)), second);
  // Not said at the default verbosity.
  r = tool({"--keep-runs", "2", "-p", "4$", "-r", "5"});
  EXPECT_THAT(r.err, Not(HasSubstr("beyond --keep-runs")));
  EXPECT_EQ(snapshot(dir_.path()).size(), 3u);

  r = tool({"--keep-runs", "0", "-p", "5$", "-r", "6"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "value of flag --keep-runs should be greater than 0\n");
  // 1 keeps only the newest, as a log always was.
  r = tool({"-q", "--keep-runs", "1", "-p", "5$", "-r", "6"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(dir_.path()).size(), 2u);
}

// -C as git has it: search paths, the key-value file and the log are
// relative to DIR, and so are the messages.
TEST_F(StackE2E, DirectoryOptionWorksAsIfStartedThere) {
  makeDirs(dir_ / "proj/sub");
  makeDirs(dir_ / "elsewhere");
  writeFile(dir_ / "proj/sub/a.txt", "A");
  writeFile(dir_ / "proj/names.tsv", "a\tb\n");
  const Tree start = snapshot(dir_.path());
  RunResult r =
      toolIn(dir_ / "elsewhere", {"-C", "../proj", "-p", "^(a)\\.txt$", "-r",
                                  "{kv}.txt", "-k", "names.tsv", "sub"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[DONE] sub/a.txt -> sub/b.txt"));
  EXPECT_EQ(readFile(dir_ / "proj/sub/b.txt"), "A");
  EXPECT_EQ(readFile(dir_ / "proj/.tolvasp_detail.txt"),
            "sub/a.txt" + kSep + "sub/b.txt\n");
  EXPECT_FALSE(testing::exists(dir_ / "elsewhere/.tolvasp_detail.txt"));

  r = toolIn(dir_.path(), {"-C", "proj", "--history"});
  EXPECT_THAT(r.out, HasSubstr("1 rename(s)  sub/a.txt -> sub/b.txt\n"));
  r = toolIn(dir_ / "elsewhere", {"-C", dir_ / "proj", "-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[DONE] sub/b.txt -> sub/a.txt"));
  EXPECT_EQ(snapshot(dir_.path()), start);

  r = toolIn(dir_.path(), {"-C", "missing", "-u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "cannot change to directory missing: No such file or directory\n");
}

// The directory the command was started in stays, with its ancestors, as
// the working directory does.
TEST_F(StackE2E, DirectoryOptionKeepsTheStartingDirectoryFromRenaming) {
  makeDirs(dir_ / "proj/sub_a/deep_a");
  RunResult r = toolIn(dir_ / "proj/sub_a/deep_a",
                       {"-C", "../..", "-R", "-D", "-p", "_a$", "-r", "_b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot rename the working directory or its "
                               "ancestor: sub_a"));
  EXPECT_TRUE(testing::exists(dir_ / "proj/sub_a/deep_a"));
  EXPECT_FALSE(testing::exists(dir_ / "proj/.tolvasp_detail.txt"));

  // Nor does an undo move it back out from under the command.
  ASSERT_EQ(toolIn(dir_ / "proj", {"-q", "-D", "-p", "_a$", "-r", "_b"}).status,
            0);
  r = toolIn(dir_ / "proj/sub_b", {"-C", "..", "-u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("[ERROR] sub_b -> sub_a: cannot rename the "
                               "working directory or its ancestor: sub_b"));
  EXPECT_TRUE(testing::exists(dir_ / "proj/sub_b/deep_a"));
}

// --files0-from names a file relative to DIR, as the paths in it are.
TEST_F(StackE2E, DirectoryOptionReadsTheFileOfPathsThere) {
  makeDirs(dir_ / "proj");
  makeDirs(dir_ / "elsewhere");
  writeFile(dir_ / "proj/x.txt", "X");
  writeFile(dir_ / "proj/paths", std::string("x.txt\0", 6));
  RunResult r = toolIn(
      dir_ / "elsewhere",
      {"-C", "../proj", "-q", "-p", "^x", "-r", "y", "--files0-from", "paths"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir_ / "proj/y.txt"), "X");
  EXPECT_EQ(readFile(dir_ / "proj/.tolvasp_detail.txt"),
            "x.txt" + kSep + "y.txt\n");
}

TEST_F(StackE2E, ClearRemovesTheEarlierLogsAndItsDryRunListsThem) {
  writeFile(dir_ / "f1", "1");
  ASSERT_EQ(tool({"-q", "-p", "1$", "-r", "2"}).status, 0);
  ASSERT_EQ(tool({"-q", "-p", "2$", "-r", "3"}).status, 0);
  RunResult r = tool({"--clear", "-d"});
  EXPECT_EQ(r.err,
            "would remove: .tolvasp_detail.txt\n"
            "would remove: .tolvasp_detail.txt.1\n");
  r = tool({"--clear"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "removed: .tolvasp_detail.txt\n"
            "removed: .tolvasp_detail.txt.1\n");
  EXPECT_EQ(snapshot(dir_.path()), (Tree{{"f3", "f:1"}}));
}

// In a world-writable sticky share, the unprivileged user plants an
// earlier log: root's runs, undos, listings and clearing refuse to read,
// move or remove it, and the user's own run cannot move root's log aside.
class PlantedOlderLogE2E : public StackE2E {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to act as two users";
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
  }
  void plant(const std::string& name) {
    testing::asUser(kNobody, [&] {
      writeFile(dir_ / name, "stolen" + kSep + "mine\n");
      ASSERT_EQ(::chmod((dir_ / name).c_str(), 0600), 0);
    });
  }
};

TEST_F(PlantedOlderLogE2E, APlantedEarlierLogIsRefusedLikeAPlantedLog) {
  writeFile(dir_ / "a1", "A");
  ASSERT_EQ(tool({"-q", "-p", "1$", "-r", "2"}).status, 0);
  plant(older(3));
  const Tree before = snapshot(dir_.path());
  const std::string refusal =
      "cannot keep the earlier runs' logs: refusing to undo "
      ".tolvasp_detail.txt.3: it is owned by uid 65534, not by you or root; "
      "check it and remove it, or chown it\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-d", "-p", "2$", "-r", "3"},
                                             {"-p", "2$", "-r", "3"}}) {
    RunResult r = tool(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with(refusal)) << r.err;
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
  RunResult r = tool({"--history"});
  EXPECT_THAT(r.out, HasSubstr("\n2  not read: refusing to undo "
                               ".tolvasp_detail.txt.3: it is owned by uid "
                               "65534"));
  r = tool({"--clear"});
  EXPECT_THAT(r.err, HasSubstr("skipping .tolvasp_detail.txt.3: it is owned "
                               "by uid 65534, not by you or root"));
  EXPECT_TRUE(testing::exists(dir_ / older(3)));
  // With the log gone, an undo reaches the planted one and refuses.
  r = tool({"-u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "refusing to undo .tolvasp_detail.txt.3: it is owned by uid 65534, "
            "not by you or root; check it and remove it, or chown it\n");
  EXPECT_EQ(readFile(dir_ / older(3)), "stolen" + kSep + "mine\n");
  EXPECT_EQ(readFile(dir_ / "a2"), "A");
}

TEST_F(PlantedOlderLogE2E, AShiftThatCannotBeMadeIsRefusedBeforeAnyMove) {
  testing::asUser(kNobody, [&] {
    writeFile(dir_ / "b1", "B");
    writeFile(dir_ / "c1", "C");
  });
  ASSERT_EQ(tool({"-q", "-p", "^b1$", "-r", "b2"}, kNobody).status, 0);
  // Root's earlier log, which root may trust, but which the user may not
  // move out of the sticky share.
  writeFile(dir_ / older(1), "x" + kSep + "y\n");
  ASSERT_EQ(::chmod((dir_ / older(1)).c_str(), 0600), 0);
  const Tree before = snapshot(dir_.path());
  const std::string refusal =
      "cannot keep the earlier runs' logs: .tolvasp_detail.txt.1 is owned by "
      "uid 0 in a sticky directory, so it cannot be moved; remove it, or "
      "keep one run with --keep-runs 1\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-d", "-p", "^c1$", "-r", "c2"},
                                             {"-p", "^c1$", "-r", "c2"}}) {
    RunResult r = tool(args, kNobody);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with(refusal)) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("[DONE]")));
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
  // Keeping the newest run only, nothing needs to move.
  RunResult r =
      tool({"-q", "--keep-runs", "1", "-p", "^c1$", "-r", "c2"}, kNobody);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir_ / older(1)), "x" + kSep + "y\n");
}

}  // namespace
}  // namespace tolvasp
