// End to end: what the report of a planned run says, and that it promises
// nothing the real run cannot do. Names that would break a report line are
// quoted; moves the user may not make, moves rename(2) refuses, values that
// lead out of the tree and entries left out for a missing key are each
// named before anything moves.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;

class ReportE2E : public ::testing::Test {
 protected:
  RunResult tool(const std::vector<std::string>& args, int uid = -1) {
    return testing::runToolIn(dir_.path(), args, uid);
  }
  Tree tree() const { return snapshot(dir_.path()); }

  TempDir dir_;
};

// A name with a control character or bytes that are not UTF-8 is shown in
// the quoted form of the history log, in the plan and in the moves made;
// other names, spaces and non-ASCII letters included, as they are.
TEST_F(ReportE2E, NamesThatWouldBreakALineAreQuoted) {
  const struct {
    std::string name;   // before ".jpeg"
    std::string shown;  // the source as the report shows it
    std::string shown_target;
  } kCases[] = {
      {"nl\nx", "\"nl\\nx.jpeg\"", "\"nl\\nx.jpg\""},
      {"esc\x1b[2Jx", "\"esc\\x1b[2Jx.jpeg\"", "\"esc\\x1b[2Jx.jpg\""},
      {"bad\xff", "\"bad\\xff.jpeg\"", "\"bad\\xff.jpg\""},
      {"tab\tx", "\"tab\\tx.jpeg\"", "\"tab\\tx.jpg\""},
      {"del\x7f", "\"del\\x7f.jpeg\"", "\"del\\x7f.jpg\""},
      {"plain caf\xc3\xa9", "plain caf\xc3\xa9.jpeg", "plain caf\xc3\xa9.jpg"},
  };
  std::string plan;
  std::string done;
  for (const auto& c : kCases) {
    testing::writeFile(dir_ / (c.name + ".jpeg"), c.name);
  }
  // The walk's order is the names' byte order.
  const std::vector<size_t> order = {2, 4, 1, 0, 5, 3};
  for (size_t i : order) {
    plan +=
        "  [OK] " + kCases[i].shown + " -> " + kCases[i].shown_target + "\n";
    done +=
        "  [DONE] " + kCases[i].shown + " -> " + kCases[i].shown_target + "\n";
  }
  const Tree before = tree();
  RunResult r = tool({"-d", "-p", "jpeg$", "-r", "jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Searching for paths to rename...\n\n" + plan +
                       "\n6 path(s) to be renamed\n");
  EXPECT_EQ(tree(), before);

  r = tool({"-p", "jpeg$", "-r", "jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Renaming paths...\n" + done), std::string::npos)
      << r.err;
  for (const auto& c : kCases) {
    EXPECT_EQ(testing::readFile(dir_ / (c.name + ".jpg")), c.name);
  }
  r = tool({"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), before) << describe(tree());

  // The order of moves a dry run lists shows them so too.
  testing::writeFile(dir_ / "swap",
                     "del\x7f.jpeg\tesc\x1b[2Jx.jpeg\n"
                     "esc\x1b[2Jx.jpeg\tdel\x7f.jpeg\n");
  r = tool({"-d", "-c", "-p", "^(.+)$", "-r", "{kv}", "-k", "swap"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Moves in the order they will be made:\n"
                       "  \"del\\x7f.jpeg\" -> .tolvasp-tmp-1\n"
                       "  \"esc\\x1b[2Jx.jpeg\" -> \"del\\x7f.jpeg\"\n"
                       "  .tolvasp-tmp-1 -> \"esc\\x1b[2Jx.jpeg\"\n"),
            std::string::npos)
      << r.err;
}

// Candidates left out for a key without value are counted after the
// reports, in a dry run and a real one; verbosity 0 names each one.
TEST_F(ReportE2E, EntriesLeftOutForAMissingKeyAreCounted) {
  testing::build(dir_.path(), {{"d/a.txt", "f:"},
                               {"d/b.txt", "f:"},
                               {"d/c\nx.txt", "f:"},
                               {"d/e.txt", "f:"},
                               {"kv", "f:a.txt\tz.txt\n"}});
  const std::string count =
      "\n3 path(s) left out: key not found in the key-value file\n";
  const std::string each = "  d/b.txt\n  \"d/c\\nx.txt\"\n  d/e.txt\n";
  const struct {
    std::vector<std::string> flags;
    std::string said;  // what follows the reports
    bool listed;
  } kCases[] = {
      {{"-d"}, count + "\n1 path(s) to be renamed\n", false},
      {{"-d", "-v", "1"}, count + "\n1 path(s) to be renamed\n", false},
      {{"-d", "-v", "0"}, count + each + "\n1 path(s) to be renamed\n", true},
      {{"-q", "-d"}, count + "\n1 path(s) to be renamed\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"-p", "(.+)", "-r", "{kv}",
                                     "-k", "kv",   "d"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with("  [OK] d/a.txt -> d/z.txt\n" + c.said))
        << r.err;
    EXPECT_EQ(r.err.find("  d/e.txt\n") != std::string::npos, c.listed);
  }
  // The real run counts them too; -q says nothing but errors.
  RunResult r = tool({"-p", "(.+)", "-r", "{kv}", "-k", "kv", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Searching for paths to rename...\n\n" + count +
                       "\nRenaming paths...\n  [DONE] d/a.txt -> d/z.txt\n"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(tool({"-q", "-u"}).status, 0);
  r = tool({"-q", "-p", "(.+)", "-r", "{kv}", "-k", "kv", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testing::exists(dir_ / "d/z.txt"));
}

// A value of the key-value file that climbs out of the tree is a potential
// error for every entry that takes it; nothing is renamed. Slashes that the
// user writes in -r, and values that stay below, keep working.
TEST_F(ReportE2E, AValueThatLeavesTheSearchPathIsRefused) {
  testing::build(dir_.path(), {{"d/a.txt", "f:A"},
                               {"d/b.txt", "f:B"},
                               {"d/c.txt", "f:C"},
                               {"d/e.txt", "f:E"},
                               {"d/sub", "d"},
                               {"up", "d"}});
  testing::writeFile(dir_ / "bad.tsv",
                     "a.txt\t../up/a.txt\nb.txt\t/tmp/b.txt\n"
                     "c.txt\tsub/../../c.txt\ne.txt\tsub/e.txt\n");
  const Tree before = tree();
  RunResult r = tool({"-p", "(.+)", "-r", "{kv}", "-k", "bad.tsv", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "read key-value file: bad.tsv\n4 pairs of key-value loaded\n"
            "Searching for paths to rename...\n\n"
            "  [value leaves the search path] d/a.txt -> " +
                dir_.path() +
                "/up/a.txt\n"
                "  [value leaves the search path] d/b.txt -> d/tmp/b.txt\n"
                "  [value leaves the search path] d/c.txt -> " +
                dir_.path() +
                "/c.txt\n"
                "\n3 potential error(s) detected, please check; nothing was "
                "renamed\n");
  EXPECT_EQ(tree(), before) << describe(tree());

  testing::writeFile(dir_ / "good.tsv", "e.txt\tsub/e.txt\nb.txt\tb2.txt\n");
  r = tool({"-q", "-p", "(.+)", "-r", "{kv}", "-k", "good.tsv", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::readFile(dir_ / "d/sub/e.txt"), "E");
  r = tool({"-q", "-p", "^a", "-r", "../up/a", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::readFile(dir_ / "up/a.txt"), "A");
}

constexpr int kNobody = 65534;

// Moves the user may not make are potential errors of the plan, in the dry
// run and before the real run's first move: a directory the user cannot
// write, and a sticky directory holding another user's entry. Run as an
// unprivileged user; the tree is handed to it except where a case says.
TEST_F(ReportE2E, MovesTheUserMayNotMakeAreRefusedWhenPlanned) {
  const struct {
    const char* name;
    Tree tree;
    // owner and mode of entries that differ from the user's own
    std::vector<std::tuple<std::string, int, mode_t>> owners;
    std::vector<std::string> args;
    // the report line, "@" standing for the working directory; "" when the
    // run goes ahead
    std::string line;
  } kCases[] = {
      {"source directory not writable",
       {{"d/a.txt", "f:"}},
       {{"d", kNobody, 0555}},
       {"-p", "txt", "-r", "md", "d"},
       "  [permission denied] d/a.txt -> d/a.md\n"},
      {"target directory not writable",
       {{"src/a.txt", "f:"}, {"locked", "d"}},
       {{"locked", kNobody, 0555}},
       {"-p", "^a", "-r", "../locked/a", "src"},
       "  [permission denied] src/a.txt -> @/locked/a.txt\n"},
      {"target directory to be made in one not writable",
       {{"src/a.txt", "f:"}, {"locked", "d"}},
       {{"locked", kNobody, 0555}},
       {"-p", "^a", "-r", "../locked/new/a", "src"},
       "  [permission denied] src/a.txt -> @/locked/new/a.txt\n"},
      {"another user's file in a sticky directory",
       {{"s/theirs.txt", "f:"}},
       {{"s", 0, 01777}, {"s/theirs.txt", 0, 0666}},
       {"-p", "txt", "-r", "md", "s"},
       "  [permission denied] s/theirs.txt -> s/theirs.md\n"},
      {"replacing another user's file in a sticky directory",
       {{"s/mine.txt", "f:"}, {"s/theirs.txt", "f:"}},
       {{"s", 0, 01777}, {"s/theirs.txt", 0, 0666}},
       {"-o", "1", "-p", "mine", "-r", "theirs", "s"},
       "  [permission denied] s/mine.txt -> s/theirs.txt\n"},
      {"own file in a sticky directory",
       {{"s/mine.txt", "f:"}},
       {{"s", 0, 01777}},
       {"-p", "txt", "-r", "md", "s"},
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::build(dir.path(), c.tree);
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    for (const auto& [path, _] : c.tree) {
      ASSERT_EQ(::lchown((dir / path).c_str(), kNobody, kNobody), 0);
      for (size_t at = path.find('/'); at != std::string::npos;
           at = path.find('/', at + 1)) {
        ASSERT_EQ(
            ::lchown((dir / path.substr(0, at)).c_str(), kNobody, kNobody), 0);
      }
    }
    for (const auto& [path, uid, mode] : c.owners) {
      ASSERT_EQ(::chown((dir / path).c_str(), uid, uid), 0) << path;
      ASSERT_EQ(::chmod((dir / path).c_str(), mode), 0) << path;
    }
    const Tree before = snapshot(dir.path());
    std::string line = c.line;
    if (const size_t at = line.find('@'); at != std::string::npos) {
      line.replace(at, 1, dir.path());
    }
    for (const bool dry : {true, false}) {
      SCOPED_TRACE(dry ? "dry run" : "real run");
      std::vector<std::string> args = c.args;
      if (dry) {
        args.push_back("-d");
      }
      RunResult r = testing::runToolIn(dir.path(), args, kNobody);
      if (c.line.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("\n\n" + line +
                           "\n1 potential error(s) detected, please check; "
                           "nothing was renamed\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
    }
    if (c.line.empty()) {
      EXPECT_TRUE(testing::exists(dir / "s/mine.md"));
    }
  }
}

// Under -o 1 a move that rename(2) would refuse for the kinds of the two
// entries, or that replaces a directory, is refused when planned, with a
// line of its own; a file onto a file is planned as an overwrite.
TEST_F(ReportE2E, OverwritesThatRenameRefusesAreRefusedWhenPlanned) {
  const struct {
    Tree tree;
    std::vector<std::string> args;
    std::string line;
    bool refused;
  } kCases[] = {
      {{{"a.txt", "f:A"}, {"b.txt/keep", "f:K"}},
       {"-p", "^a", "-r", "b"},
       "  [file onto a directory] a.txt -> b.txt\n",
       true},
      {{{"a.txt", "f:A"}, {"b.txt", "d"}},
       {"-p", "^a", "-r", "b"},
       "  [file onto a directory] a.txt -> b.txt\n",
       true},
      {{{"adir", "d"}, {"bdir", "f:B"}},
       {"-D", "-p", "^a", "-r", "b"},
       "  [directory onto a file] adir -> bdir\n",
       true},
      {{{"adir/x", "f:X"}, {"bdir/keep", "f:K"}},
       {"-D", "-p", "^adir$", "-r", "bdir"},
       "  [new path is a non-empty directory] adir -> bdir\n",
       true},
      // rename(2) would replace the empty directory, but a run never
      // replaces a directory.
      {{{"adir/x", "f:X"}, {"bdir", "d"}},
       {"-D", "-p", "^adir$", "-r", "bdir"},
       "  [directory onto a directory] adir -> bdir\n",
       true},
      {{{"a.txt", "f:A"}, {"b.txt", "f:B"}},
       {"-p", "^a", "-r", "b"},
       "  [new path existed] a.txt -> b.txt (will be overwrited)\n",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    testing::build(dir.path(), c.tree);
    const Tree before = snapshot(dir.path());
    std::vector<std::string> args = {"-o", "1", "-d"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = testing::runToolIn(dir.path(), args);
    EXPECT_EQ(r.status, c.refused ? 1 : 0) << r.err;
    EXPECT_EQ(r.err, "Searching for paths to rename...\n\n" + c.line +
                         (c.refused ? "\n1 potential error(s) detected, please "
                                      "check; nothing was renamed\n"
                                    : "\n1 path(s) to be renamed\n"));
    args.erase(args.begin() + 2);  // the real run
    r = testing::runToolIn(dir.path(), args);
    EXPECT_EQ(r.status, c.refused ? 1 : 0) << r.err;
    if (c.refused) {
      EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
      EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
    }
  }
}

}  // namespace
}  // namespace tolvasp
