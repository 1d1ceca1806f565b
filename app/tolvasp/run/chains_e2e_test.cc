// End to end: chains, shifts, swaps and rotations made by the built binary,
// each checked for where every content ends, for a history log that lists
// exactly the moves made, and for undo bringing the tree back.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/history/log/historylog.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;

// The log sits among the renamed entries, so a snapshot of the tree contains it until entries()
// takes it out.
constexpr char kLog[] = ".tolvasp_detail.txt";
constexpr char kStrace[] = "/usr/bin/strace";
const std::string kSep(kHistorySeparator);

// Initialised by position, so the order of the fields matters. expectCase() uses all of them;
// tests that call fresh() directly need only before and kv and leave the rest empty or 0.
struct Case {
  std::string name;
  Tree before;
  std::vector<std::string> args;  // "KV" stands for the key-value file
  std::string kv;                 // its lines, "key\tvalue\n"
  Tree after;                     // every content under its planned name
  int renamed;                    // planned renames
};

// Pads to three digits, 7 giving "p007" and 101 giving "p101", because the pattern in shift()
// matches exactly three. Map order and numeric order then agree as well.
std::string numbered(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "p%03d", i);
  return name;
}

// p001..p<n> -> p002..p<n+1> (up), or p002..p<n+1> -> p001..p<n> (down).
Case shift(int n, bool up) {
  Case c;
  c.name = "shift of " + std::to_string(n) + (up ? " up" : " down");
  // Each content is the number its entry started with, so the trees show which entry went where.
  // For n = 2 up, before is p001:1, p002:2 and after is p002:1, p003:2. The highest name is
  // p<n+1>, so n must stay below 999 to keep three digits.
  for (int i = 1; i <= n; ++i) {
    const int from = up ? i : i + 1;
    const int to = up ? i + 1 : i;
    c.before[numbered(from)] = "f:" + std::to_string(from);
    c.after[numbered(to)] = "f:" + std::to_string(from);
  }
  // -n has to match the direction: the first name in order is p001 going up and must become p002,
  // or p002 going down and must become p001. No key-value file is involved, so kv stays empty.
  c.args = {"-p",         "^p\\d{3}$", "-r", "p{nr}",
            "--nr-width", "3",         "-n", up ? "2" : "1"};
  c.renamed = n;
  return c;
}

std::vector<Case> cases() {
  // Going up, every target except the last is still occupied, so the moves must run from the far
  // end. Going down, p001 is free from the start and each move vacates the next target.
  std::vector<Case> all = {shift(2, true),  shift(3, true),  shift(100, true),
                           shift(2, false), shift(3, false), shift(100, false)};
  // The pattern captures the whole name, so the keys in kv are complete entry names.
  const std::vector<std::string> kv_args = {"-p",   "^(.+)$", "-r",
                                            "{kv}", "-k",     "KV"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), kv_args.begin(), kv_args.end());
    return args;
  };
  // Neither name is free at the start, so one content has to be moved aside first. The count stays
  // 2 because it covers planned renames, not the extra move through the temporary name.
  all.push_back({"swap",
                 {{"a", "f:A"}, {"b", "f:B"}},
                 kv_args,
                 "a\tb\nb\ta\n",
                 {{"a", "f:B"}, {"b", "f:A"}},
                 2});
  all.push_back({"rotation of three",
                 {{"a", "f:A"}, {"b", "f:B"}, {"c", "f:C"}},
                 kv_args,
                 "a\tb\nb\tc\nc\ta\n",
                 {{"a", "f:C"}, {"b", "f:A"}, {"c", "f:B"}},
                 3});
  // The 8 renames are 2 and 3 in the rings, 2 in the chain and 1 for u, which touches no other
  // entry.
  all.push_back({"two rings and a chain beside ordinary moves",
                 {{"a", "f:A"},
                  {"b", "f:B"},
                  {"x", "f:X"},
                  {"y", "f:Y"},
                  {"z", "f:Z"},
                  {"p1", "f:1"},
                  {"p2", "f:2"},
                  {"u", "f:U"}},
                 kv_args,
                 "a\tb\nb\ta\nx\ty\ny\tz\nz\tx\np1\tp2\np2\tp3\nu\tv\n",
                 {{"a", "f:B"},
                  {"b", "f:A"},
                  {"x", "f:Z"},
                  {"y", "f:X"},
                  {"z", "f:Y"},
                  {"p2", "f:1"},
                  {"p3", "f:2"},
                  {"v", "f:U"}},
                 8});
  // Both directories hold the same names, so a chain must be worked out per directory: d1/a may
  // only wait for d1/b, never for d2/b. That makes 2 renames in d1 and 3 in d2.
  all.push_back({"swaps in several directories",
                 {{"d1", "d"},
                  {"d1/a", "f:1A"},
                  {"d1/b", "f:1B"},
                  {"d2", "d"},
                  {"d2/a", "f:2A"},
                  {"d2/b", "f:2B"},
                  {"d2/c", "f:2C"}},
                 with({"-R"}),
                 "a\tb\nb\ta\nc\td\n",
                 {{"d1", "d"},
                  {"d1/a", "f:1B"},
                  {"d1/b", "f:1A"},
                  {"d2", "d"},
                  {"d2/a", "f:2B"},
                  {"d2/b", "f:2A"},
                  {"d2/d", "f:2C"}},
                 5});
  // Only the directories are renamed. Each f keeps its name and travels with its parent, so its
  // content shows which directory ended where.
  all.push_back({"swap of two directories",
                 {{"da", "d"}, {"da/f", "f:A"}, {"db", "d"}, {"db/f", "f:B"}},
                 with({"--only-dir"}),
                 "da\tdb\ndb\tda\n",
                 {{"da", "d"}, {"da/f", "f:B"}, {"db", "d"}, {"db/f", "f:A"}},
                 2});
  // Content 1 starts as p1/p1 and ends as p2/p2, since both its own name and its directory's name
  // move one link on. Two files and two directories make 4.
  all.push_back({"chain of directories whose entries are renamed too",
                 {{"p1", "d"}, {"p1/p1", "f:1"}, {"p2", "d"}, {"p2/p2", "f:2"}},
                 with({"-R", "-D"}),
                 "p1\tp2\np2\tp3\n",
                 {{"p2", "d"}, {"p2/p2", "f:1"}, {"p3", "d"}, {"p3/p3", "f:2"}},
                 4});
  return all;
}

// fresh() must run before any other helper that touches dir_, which is empty until then.
class ChainsE2E : public ::testing::Test {
 protected:
  // Takes its arguments by value because the placeholder is replaced in place; only an argument
  // that is exactly "KV" is replaced.
  RunResult tool(std::vector<std::string> args) {
    for (std::string& a : args) {
      if (a == "KV") {
        a = kv_;
      }
    }
    return testing::runToolIn(dir_->path(), args);
  }
  // The strace options must come before the binary, since strace takes everything from the program
  // name on as the command to run. Sending the trace to /dev/null keeps it out of the captured
  // error output.
  RunResult traced(const std::vector<std::string>& strace_args,
                   const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kStrace, "-f", "-o", "/dev/null"};
    argv.insert(argv.end(), strace_args.begin(), strace_args.end());
    argv.push_back(testing::binaryPath());
    for (const std::string& a : args) {
      argv.push_back(a == "KV" ? kv_ : a);
    }
    testing::RunOptions o;
    o.cwd = dir_->path();
    return testing::run(argv, o);
  }
  // emplace() destroys the previous directory, so neither entries nor a log carry over from an
  // earlier case.
  void fresh(const Case& c) {
    dir_.emplace();
    testing::build(dir_->path(), c.before);
    testing::writeFile(kv_, c.kv);
  }
  Tree tree() const { return snapshot(dir_->path()); }
  // The tree without the log, and the log on its own.
  Tree entries(std::string* log = nullptr) const {
    Tree t = tree();
    auto it = t.find(kLog);
    // A missing log and an empty one both come back as "". The two characters cut off are the "f:"
    // that marks a file in a snapshot.
    if (log != nullptr) {
      *log = it == t.end() ? "" : it->second.substr(2);
    }
    if (it != t.end()) {
      t.erase(it);
    }
    return t;
  }
  // The records of the "[DONE] s -> t" lines of a run, in their order.
  static std::string recordsOfDoneLines(const std::string& err) {
    std::string records;
    for (const std::string& line : testing::splitLines(err)) {
      std::string s, t;
      // "  [DONE] a -> b" becomes the record a, separator, b. Other lines of the output do not
      // match and are passed over.
      if (RE2::FullMatch(line, R"(  \[DONE\] (.+) -> (.+))", &s, &t)) {
        records += s + kSep + t + "\n";
      }
    }
    return records;
  }

  // Runs c under the mode flags and checks the whole story.
  void expectCase(const Case& c, const std::vector<std::string>& mode) {
    fresh(c);
    std::vector<std::string> args = mode;
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = tool(args);
    // A failed ASSERT leaves only this function, so the caller's loop goes on with the next mode.
    ASSERT_EQ(r.status, 0) << r.err;
    std::string log;
    EXPECT_EQ(entries(&log), c.after) << testing::describe(tree());
    // Compares the order too, and includes moves through temporary names, which undo needs as much
    // as the planned ones.
    EXPECT_EQ(log, recordsOfDoneLines(r.err));
    int renamed = -1;
    EXPECT_TRUE(
        RE2::PartialMatch(r.err, R"(\n(\d+) path\(s\) renamed in )", &renamed))
        << r.err;
    EXPECT_EQ(renamed, c.renamed);

    // Compared with tree() and not entries(), so undo must also have removed the log.
    r = tool({"-u", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(), c.before) << testing::describe(tree());

    // The first undo restored the starting tree, so the same arguments can run again and give -U a
    // log of its own.
    r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    r = tool({"-U", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(), c.before) << testing::describe(tree());
  }

  std::optional<TempDir> dir_;
  TempDir outside_;
  // Initialised from outside_, which must therefore stay declared above it. Keeping the file
  // outside dir_ stops it from being renamed itself or showing up in a snapshot.
  std::string kv_ = outside_ / "pairs.tsv";
};

TEST_F(ChainsE2E, EveryChainEndsUnderItsPlannedNamesAndUndoes) {
  // The last three modes add or use -o, and one leaves out -c; the resulting tree, log and count
  // must be the same in all of them.
  const std::vector<std::vector<std::string>> kModes = {
      {"-c"}, {"-c", "-o", "2"}, {"-o", "1"}, {"-c", "-o", "1"}};
  for (const Case& c : cases()) {
    for (const auto& mode : kModes) {
      SCOPED_TRACE(c.name + " with " + mode[0] +
                   (mode.size() > 1 ? " -o " + mode.back() : ""));
      expectCase(c, mode);
    }
  }
}

TEST_F(ChainsE2E, ReportNamesChainsAndCyclesAndTheDryRunListsTheOrder) {
  Case c{"", {{"p1", "f:1"}, {"p2", "f:2"}, {"a", "f:A"}, {"b", "f:B"}},
         {}, "p1\tp2\np2\tp3\na\tb\nb\ta\n",
         {}, 0};
  fresh(c);
  RunResult r = tool({"-d", "-c", "-p", "^(.+)$", "-r", "{kv}", "-k", "KV"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The report follows name order, the plan does not. a steps aside so that b can take its name,
  // and p2 leaves before p1 arrives. p2 -> p3 has no remark because p3 is free from the start.
  const std::string want =
      "Searching for paths to rename...\n"
      "\n"
      "  [OK] a -> b (part of a cycle)\n"
      "  [OK] b -> a (part of a cycle)\n"
      "  [OK] p1 -> p2 (part of a chain)\n"
      "  [OK] p2 -> p3\n"
      "\n"
      "Moves in the order they will be made:\n"
      "  a -> .tolvasp-tmp-1\n"
      "  b -> a\n"
      "  .tolvasp-tmp-1 -> b\n"
      "  p2 -> p3\n"
      "  p1 -> p2\n"
      "\n"
      "4 path(s) to be renamed\n";
  EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
  EXPECT_EQ(tree(), c.before);

  // Under -o 1 the codes stay, and nothing is said to be overwritten.
  r = tool({"-o", "1", "-p", "^(p.)$", "-r", "{kv}", "-k", "KV"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  [new path existed] p1 -> p2 (part of a chain)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("overwrited"), std::string::npos) << r.err;
}

TEST_F(ChainsE2E, OrderIsNotListedWhenNoChainChangesIt) {
  // Name order already works here: p1 is free, and p2 has moved away by the time p3 needs its
  // name.
  Case c{"", {{"p2", "f:2"}, {"p3", "f:3"}}, {}, "p2\tp1\np3\tp2\n", {}, 0};
  fresh(c);
  RunResult r = tool({"-d", "-c", "-p", "^(.+)$", "-r", "{kv}", "-k", "KV"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  [OK] p3 -> p2 (part of a chain)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Moves in the order"), std::string::npos) << r.err;
}

TEST_F(ChainsE2E, TargetsNotFreedByTheRunAreRefusedAsBefore) {
  struct Refusal {
    std::string name;
    std::vector<std::string> flags;
    std::string kv;
    int status;
    std::vector<std::string> lines;  // each must appear
  };
  // With p3 -> p3 the entry stays, so p2 cannot move, and then p2's name is not freed for p1
  // either. With p3 -> p4 the name is vacated, but only once: p1 gets it and p2 is refused, which
  // stops the whole run.
  const Refusal kRefusals[] = {
      {"without -c a shift is refused",
       {},
       "p1\tp2\np2\tp3\n",
       1,
       {"  [new path existed] p1 -> p2\n", "  [new path existed] p2 -> p3\n",
        "2 potential error(s) detected, please check; nothing was renamed\n"
        "use -o 2"}},
      {"a chain ending on an entry the run keeps falls back link by link",
       {"-c"},
       "p1\tp2\np2\tp3\np3\tp3\n",
       1,
       {"  [new path existed] p1 -> p2\n", "  [new path existed] p2 -> p3\n",
        "2 potential error(s) detected, please check; nothing was renamed\n"
        "use -o 2"}},
      {"... and under -o 2 is left out",
       {"-c", "-o", "2"},
       "p1\tp2\np2\tp3\np3\tp3\n",
       0,
       {"  [new path existed] p1 -> p2 (will NOT be overwrited)\n",
        "  [new path existed] p2 -> p3 (will NOT be overwrited)\n",
        "0 path(s) to be renamed"}},
      {"two moves onto one vacated target",
       {"-c"},
       "p1\tp3\np2\tp3\np3\tp4\n",
       1,
       {"  [OK] p1 -> p3 (part of a chain)\n",
        "  [overwriting newly renamed path] p2 -> p3\n",
        "1 potential error(s) detected, please check; nothing was renamed\n"
        "use -o 2"}},
  };
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.name);
    const Tree before = {{"p1", "f:1"}, {"p2", "f:2"}, {"p3", "f:3"}};
    fresh({"", before, {}, c.kv, {}, 0});
    std::vector<std::string> args = c.flags;
    for (const char* a : {"-v", "0", "-p", "^(.+)$", "-r", "{kv}", "-k"}) {
      args.push_back(a);
    }
    args.push_back("KV");
    RunResult r = tool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& line : c.lines) {
      EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    }
    // The full tree is compared, so a run that renames nothing must not leave a log either.
    EXPECT_EQ(tree(), before);
  }
}

// A swap: a -> .tolvasp-tmp-1, b -> a, .tolvasp-tmp-1 -> b.
TEST_F(ChainsE2E, KillDuringASwapLeavesWhatUndoRestores) {
  // An installed strace may still be forbidden to trace, so a harmless program is traced first to
  // find out.
  if (::access(kStrace, X_OK) != 0 ||
      testing::run({kStrace, "-f", "-o", "/dev/null", "/bin/true"}).status !=
          0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const Case c{"", {{"a", "f:A"}, {"b", "f:B"}}, {}, "a\tb\nb\ta\n", {}, 0};
  const std::vector<std::string> args = {"-q", "-c",   "-p", "^(.+)$",
                                         "-r", "{kv}", "-k", "KV"};
  {
    SCOPED_TRACE("killed after the temporary move, writing the next record");
    fresh(c);
    // -P limits the injection to calls on the log's path, so writes to other files do not count
    // towards when=1.
    RunResult r = traced({"-P", dir_->path() + "/" + kLog, "-e",
                          "inject=write:signal=KILL:when=1"},
                         args);
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
    std::string log;
    // Content A now exists only under the temporary name, and the log's single record is what
    // leads undo back to a.
    EXPECT_EQ(entries(&log), (Tree{{".tolvasp-tmp-1", "f:A"}, {"b", "f:B"}}));
    EXPECT_EQ(log, "a" + kSep + ".tolvasp-tmp-1\n");
    r = tool({"-u", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(), c.before) << testing::describe(tree());
  }
  {
    SCOPED_TRACE("killed entering the move after the temporary one");
    fresh(c);
    // The move a -> .tolvasp-tmp-1 does not name b, so the first matching call is b -> a. The
    // signal arrives on entry, before the rename takes effect.
    RunResult r =
        traced({"-P", "b", "-e", "inject=renameat2:signal=KILL:when=1"}, args);
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
    std::string log;
    EXPECT_EQ(entries(&log), (Tree{{".tolvasp-tmp-1", "f:A"}, {"b", "f:B"}}));
    // The record of b -> a is already there although b has not moved: a record is written before
    // its move.
    EXPECT_EQ(log, "a" + kSep + ".tolvasp-tmp-1\nb" + kSep + "a\n");
    // The record of the move not made is passed over, as for any move.
    r = tool({"-U", "-q"});
    // entries() leaves the log out of the comparison, so only the restored names and contents
    // count here.
    EXPECT_EQ(entries(), c.before) << testing::describe(tree());
  }
}

}  // namespace
}  // namespace tolvasp
