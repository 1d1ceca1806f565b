// End to end: moves onto taken names given a numbered suffix by
// --fix-conflicts (shown by the dry run, made, and undone), and new names
// that other file systems refuse found up front by --portable.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/history/log/historylog.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;

constexpr char kLog[] = ".tolvasp_detail.txt";

class ConflictsE2E : public ::testing::Test {
 protected:
  RunResult tool(std::vector<std::string> args) {
    for (std::string& a : args) {
      if (a == "KV") {
        a = kv_ / "pairs.tsv";
      }
    }
    testing::RunOptions o;
    o.cwd = dir_->path();
    return testing::runTool(args, o);
  }
  void pairs(const std::string& lines) {
    testing::writeFile(kv_ / "pairs.tsv", lines);
  }
  Tree tree() const {
    Tree t = snapshot(dir_->path());
    t.erase(kLog);
    return t;
  }

  // A new directory for the next case.
  void fresh() { dir_ = std::make_unique<TempDir>(); }

  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  TempDir kv_;
};

// Each kind of conflict: the dry run shows the names the run then makes,
// and undo brings the tree back.
TEST_F(ConflictsE2E, EachConflictGetsTheSuffixTheDryRunShows) {
  struct Case {
    std::string name;
    Tree before;
    std::vector<std::string> args;
    std::string kv;
    std::vector<std::string> lines;  // of the dry run, in order
    Tree after;
  };
  const std::vector<Case> cases = {
      {"an existing file",
       {{"a.txt", "f:a"}, {"b.txt", "f:b"}},
       {"-p", "^a", "-r", "b"},
       "",
       {"  [OK] a.txt -> b (2).txt"},
       {{"b (2).txt", "f:a"}, {"b.txt", "f:b"}}},
      {"two onto one, the first keeping the name",
       {{"x1.jpg", "f:1"}, {"x2.jpg", "f:2"}},
       {"-p", "^x\\d", "-r", "y"},
       "",
       {"  [OK] x1.jpg -> y.jpg", "  [OK] x2.jpg -> y (2).jpg"},
       {{"y.jpg", "f:1"}, {"y (2).jpg", "f:2"}}},
      {"three onto one with a pattern, one suffix taken",
       {{"x1.jpg", "f:1"},
        {"x2.jpg", "f:2"},
        {"x3.jpg", "f:3"},
        {"y_02.jpg", "f:old"}},
       {"-p", "^x\\d", "-r", "y", "--fix-conflicts=_%02d"},
       "",
       {"  [OK] x1.jpg -> y.jpg", "  [OK] x2.jpg -> y_03.jpg",
        "  [OK] x3.jpg -> y_04.jpg"},
       {{"y.jpg", "f:1"},
        {"y_02.jpg", "f:old"},
        {"y_03.jpg", "f:2"},
        {"y_04.jpg", "f:3"}}},
      // A name the run vacates is free: the first move onto it waits for
      // the move away, only the second gets a suffix.
      {"a target the run vacates",
       {{"a", "f:a"}, {"b", "f:b"}, {"c", "f:c"}},
       {"-p", "^(.)$", "-r", "{kv}", "-k", "KV"},
       "a\tb\nb\tx\nc\tb\n",
       {"  [OK] a -> b (part of a chain)", "  [OK] b -> x",
        "  [OK] c -> b (2)"},
       {{"b", "f:a"}, {"x", "f:b"}, {"b (2)", "f:c"}}},
      // "b (2)" is vacated for c, so the move of "b (2)" onto the taken
      // "b" cannot keep its own name as its first free one.
      {"its own name taken by a chain",
       {{"b", "f:b"}, {"b (2)", "f:b2"}, {"c", "f:c"}},
       {"-p", "^(.+)$", "-r", "{kv}", "-k", "KV"},
       "b (2)\tb\nc\tb (2)\n",
       {"  [OK] b (2) -> b (3)", "  [OK] c -> b (2) (part of a chain)"},
       {{"b", "f:b"}, {"b (3)", "f:b2"}, {"b (2)", "f:c"}}},
      {"its own name as the first free one",
       {{"b", "f:b"}, {"b (2)", "f:b2"}},
       {"-v", "0", "-p", "^(.+)$", "-r", "{kv}", "-k", "KV"},
       "b (2)\tb\n",
       {"  [unchanged] b (2) -> b (2)"},
       {{"b", "f:b"}, {"b (2)", "f:b2"}}},
      // -o 2 still leaves out what it leaves out, but no taken name.
      {"under -o 2",
       {{"a.txt", "f:a"}, {"b.txt", "f:b"}},
       {"-o", "2", "-p", "^a", "-r", "b"},
       "",
       {"  [OK] a.txt -> b (2).txt"},
       {{"b (2).txt", "f:a"}, {"b.txt", "f:b"}}},
      {"a new directory",
       {{"x1.jpg", "f:1"}, {"x2.jpg", "f:2"}},
       {"-p", "^x\\d", "-r", "new/y"},
       "",
       {"  [OK] x1.jpg -> new/y.jpg", "  [OK] x2.jpg -> new/y (2).jpg"},
       {{"new", "d"}, {"new/y.jpg", "f:1"}, {"new/y (2).jpg", "f:2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    testing::build(dir_->path(), c.before);
    pairs(c.kv);
    std::vector<std::string> args = c.args;
    args.push_back("--fix-conflicts");
    // An explicit pattern given later replaces the plain flag.
    std::rotate(args.begin(), args.end() - 1, args.end());
    args.push_back("-d");
    RunResult r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = r.err.find(line + "\n", at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << r.err;
      at = found == std::string::npos ? at : found;
    }
    EXPECT_EQ(tree(), c.before) << describe(tree());
    args.pop_back();
    args.push_back("-q");
    r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(), c.after) << describe(tree());
    r = tool({"-u", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(), c.before) << describe(tree());
  }
}

// Only taken and planned names are fixed: any other potential error holds
// the whole run, and -o 1 is refused before anything is searched.
TEST_F(ConflictsE2E, EveryOtherPotentialErrorStillStopsTheRun) {
  const Tree before = {{"a1", "f:1"}, {"a2", "f:2"}, {"z", "f:z"}};
  testing::build(dir_->path(), before);
  pairs("a1\tb\na2\tb\nz\ty.\n");
  RunResult r =
      tool({"--fix-conflicts", "-p", "^(.+)$", "-r", "{kv}", "-k", "KV"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("  [new path ending with a period] z -> y.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("1 potential error(s) detected"), std::string::npos)
      << r.err;
  EXPECT_EQ(tree(), before) << describe(tree());

  r = tool({"--fix-conflicts", "-o", "1", "-p", "^a", "-r", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the flag --fix-conflicts and -o/--overwrite-mode 1 "
                       "are incompatible"),
            std::string::npos)
      << r.err;
  // Without the flag the two onto one name are refused as before.
  r = tool({"-p", "^a\\d$", "-r", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[overwriting newly renamed path] a2 -> b"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tree(), before) << describe(tree());
}

// What FAT, exFAT and Windows refuse is refused here only with --portable,
// in every element the run creates and in no element that is there.
TEST_F(ConflictsE2E, PortableRefusesWhatOtherFileSystemsRefuse) {
  struct Case {
    std::string new_name;
    bool refused_anyway;  // a code of its own without --portable
  };
  const Case cases[] = {
      {"x:y", false},        {"x?y", false},
      {"x*y", false},        {"x\\y", false},
      {"x|y<z>\"", false},   {"tab\there", false},
      {"con", false},        {"CON.txt", false},
      {"con.tar.gz", false}, {"CoM1.log", false},
      {"lpt9", false},       {"aux.", true},
      {"trailing ", true},   {"made./x", false},
      {"made /x", false},    {"made:dir/deeper/x", false},
      {"deep/er:/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_name);
    fresh();
    testing::build(dir_->path(), {{"old", "f:old"}});
    RunResult r = tool({"--portable", "-d", "-p", "^old$", "-r", c.new_name});
    EXPECT_EQ(r.status, 1) << r.err;
    if (!c.refused_anyway) {
      EXPECT_NE(r.err.find("  [not portable] old -> "), std::string::npos)
          << r.err;
    }
    r = tool({"-d", "-p", "^old$", "-r", c.new_name});
    EXPECT_EQ(r.status, c.refused_anyway ? 1 : 0) << r.err;
    EXPECT_EQ(tree(), (Tree{{"old", "f:old"}})) << describe(tree());
  }
}

TEST_F(ConflictsE2E, PortableLooksOnlyAtWhatTheRunCreates) {
  testing::build(dir_->path(), {{"old", "f:old"}, {"was:here", "d"}});
  RunResult r = tool({"--portable", "-q", "-p", "^old$", "-r", "was:here/new"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), (Tree{{"was:here", "d"}, {"was:here/new", "f:old"}}))
      << describe(tree());
}

// With --fix-conflicts the refused characters become '_', and the names
// that makes equal are told apart like any others; a reserved name is still
// refused.
TEST_F(ConflictsE2E, PortableWithFixConflictsReplacesTheCharacters) {
  testing::build(dir_->path(),
                 {{"a1", "f:1"}, {"a2", "f:2"}, {"x_y_1", "f:old"}});
  pairs("a1\tx:y?1\na2\tx*y|1\n");
  RunResult r = tool({"--portable", "--fix-conflicts", "-q", "-p", "^(a\\d)$",
                      "-r", "{kv}", "-k", "KV"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      tree(),
      (Tree{{"x_y_1", "f:old"}, {"x_y_1 (2)", "f:1"}, {"x_y_1 (3)", "f:2"}}))
      << describe(tree());
  r = tool({"-u", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;

  r = tool({"--portable", "--fix-conflicts", "-p", "^a1$", "-r", "nul.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  [not portable] a1 -> nul.txt\n"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tolvasp
