// Randomized round trips with the built binary: random trees, patterns,
// replacements and flags; a rename must lose nothing, a refused run must
// touch nothing, and undo must bring back the tree it started from.
// Every case derives from one seed, printed on failure; rerun a single case
// with TOLVASP_PROPERTY_SEED=<seed>; explore with TOLVASP_PROPERTY_CASES=<n>
// and another first seed, TOLVASP_PROPERTY_BASE=<seed>.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "testing/strace.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::exists;
using testing::makeDirs;
using testing::makeSymlink;
using testing::RunResult;
using testing::runTool;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

constexpr uint64_t kBaseSeed = 0x746f6c76617370ULL;
constexpr int kDefaultCases = 300;
constexpr char kLogName[] = ".tolvasp_detail.txt";
constexpr char kTempLogPrefix[] = ".tolvasp_detail.txt.tmp-";

// Name pieces: plain letters differing in case, digits, blanks, control
// characters, "#", a byte-order mark, bytes that are not UTF-8, extensions.
const char* const kPieces[] = {
    "a",
    "A",
    "b",
    "B",
    "file",
    "File",
    "x y",
    "n\nl",
    "t\tb",
    "#h",
    "\xEF\xBB\xBF\x62om",  // a byte-order mark before "bom"
    "\xff\xfe",
    "caf\xC3\xA9",
    "1",
    "2",
    "10",
    ".txt",
    ".jpg",
    " ",
    ".",
    "-",
    "IMG_",
    "sub",  // a file "sub" stands in the way of "sub/..." targets
};

// Pieces of random patterns that do not depend on the tree.
const char* const kClasses[] = {
    "[a-z]", "[A-Z]+", "\\d+", "[0-9]", "\\s",
    "[#]",   "[^a]",   ".",    "\\pL",  "[[:upper:]]",
};

// Pieces of random replacements; "$1" pieces are added when there is a group.
const char* const kReplPieces[] = {
    "x", "Y", " ", "#", "{nr}", "\xff", ".", "\xEF\xBB\xBF", "a", "A", "-",
};

// The random material of one case.
struct Case {
  std::vector<std::string> dirs;   // relative, parents first, no root
  std::vector<std::string> files;  // relative
  std::vector<std::pair<std::string, std::string>> links;  // link, target
  std::vector<std::string> args;
  bool overwrite = false;  // -o 1
  bool no_log = false;     // -x
};

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  int below(int n) {
    return static_cast<int>(rng_() % static_cast<uint64_t>(n));
  }
  bool chance(int percent) { return below(100) < percent; }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(static_cast<int>(N))];
  }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<size_t>(below(static_cast<int>(items.size())))];
  }

  std::string name() {
    std::string n;
    int pieces = 1 + below(3);
    for (int i = 0; i < pieces; ++i) {
      n += pick(kPieces);
    }
    // Hidden names are skipped by default; keep a few of them.
    if (n.starts_with(".") &&
        (chance(80) || n == "." || n == ".." || n.starts_with(".tolvasp"))) {
      n = "z" + n;
    }
    return n;
  }

  std::string content() {
    std::string c;
    int len = below(12);
    for (int i = 0; i < len; ++i) {
      c += static_cast<char>(below(256));
    }
    return c;
  }

 private:
  std::mt19937_64 rng_;
};

std::string baseOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The relative link target that reaches `to` from the directory of `link`.
std::string relativeTarget(const std::string& link, const std::string& to) {
  std::string up;
  for (char c : link) {
    if (c == '/') {
      up += "../";
    }
  }
  return up + to;
}

std::string randomPattern(Gen& g, const std::vector<std::string>& names,
                          bool* has_group) {
  std::vector<std::string> parts;
  int count = g.chance(70) ? 1 : 2;
  for (int i = 0; i < count; ++i) {
    if (g.chance(75) && !names.empty()) {
      const std::string& n = g.pick(names);
      size_t from = static_cast<size_t>(g.below(static_cast<int>(n.size())));
      size_t len =
          1 + static_cast<size_t>(g.below(static_cast<int>(n.size() - from)));
      parts.push_back(RE2::QuoteMeta(n.substr(from, len)));
    } else {
      parts.push_back(g.pick(kClasses));
    }
  }
  *has_group = false;
  if (g.chance(50)) {
    std::string& p = parts[static_cast<size_t>(g.below(count))];
    p = "(" + p + ")";
    *has_group = true;
  }
  std::string pattern;
  if (g.chance(10)) {
    pattern += "(?i)";
  }
  if (g.chance(20)) {
    pattern += "^";
  }
  for (const std::string& p : parts) {
    pattern += p;
  }
  if (g.chance(15)) {
    pattern += "$";
  }
  return pattern;
}

std::string randomReplacement(Gen& g, bool has_group) {
  std::string r;
  if (g.chance(8)) {
    r += "../";
  } else if (g.chance(15)) {
    r += g.chance(50) ? "sub/" : "sub dir/";
  }
  int count = g.below(4);  // zero pieces: an empty replacement
  for (int i = 0; i < count; ++i) {
    if (has_group && g.chance(35)) {
      r += g.chance(50) ? "$1" : "${1}";
    } else {
      r += g.pick(kReplPieces);
    }
  }
  return r;
}

Case randomCase(uint64_t seed, const std::string& root) {
  Gen g(seed);
  Case c;
  std::set<std::string> used;
  std::vector<std::string> names;
  auto fresh = [&](const std::string& dir) {
    for (;;) {
      std::string n = g.name();
      std::string rel = dir.empty() ? n : dir + "/" + n;
      if (used.insert(rel).second) {
        names.push_back(n);
        return rel;
      }
    }
  };
  int entries = 3 + g.below(10);
  std::vector<std::string> parents = {""};
  for (int i = 0; i < entries; ++i) {
    int kind = g.below(100);
    std::string dir = g.pick(parents);
    if (kind < 25 && std::count(dir.begin(), dir.end(), '/') < 1) {
      std::string rel = fresh(dir);
      c.dirs.push_back(rel);
      parents.push_back(rel);
    } else if (kind < 85 || (c.files.empty() && c.dirs.empty())) {
      c.files.push_back(fresh(dir));
    } else {
      bool to_dir = !c.dirs.empty() && (c.files.empty() || g.chance(40));
      const std::string& to = to_dir ? g.pick(c.dirs) : g.pick(c.files);
      std::string rel = fresh(dir);
      c.links.emplace_back(rel, relativeTarget(rel, to));
    }
  }
  for (const std::string& d : c.dirs) {
    makeDirs(root + "/" + d);
  }
  for (size_t i = 0; i < c.files.size(); ++i) {
    // Unique contents, so that the multiset of contents names every file.
    writeFile(root + "/" + c.files[i],
              "content " + std::to_string(i) + ":" + g.content());
  }
  for (const auto& [link, target] : c.links) {
    makeSymlink(target, root + "/" + link);
  }

  bool has_group = false;
  c.args = {"-p", randomPattern(g, names, &has_group), "-r",
            randomReplacement(g, has_group)};
  if (g.chance(65))
    c.args.push_back("-R");
  if (g.chance(30))
    c.args.push_back("-D");
  if (g.chance(10))
    c.args.push_back("--only-dir");
  if (g.chance(20))
    c.args.push_back("-e");
  if (g.chance(20))
    c.args.push_back("-i");
  if (g.chance(20))
    c.args.push_back("-N");
  int mode = g.below(10);
  if (mode >= 6) {
    c.overwrite = mode < 8;
    c.args.insert(c.args.end(), {"-o", c.overwrite ? "1" : "2"});
  } else if (mode == 5) {
    c.args.insert(c.args.end(), {"-o", "0"});
  }
  if (g.chance(5)) {
    c.no_log = true;
    c.args.push_back("-x");
  }
  // Search paths: none (the working directory), or one to three of the
  // tree's directories, links, ".", and now and then one that is missing.
  std::vector<std::string> candidates = c.dirs;
  candidates.push_back(".");
  for (const auto& link : c.links) {
    candidates.push_back(link.first);
  }
  int paths = g.below(4);
  for (int i = 0; i < paths; ++i) {
    c.args.push_back(g.chance(8) ? "missing" : g.pick(candidates));
  }
  return c;
}

bool isHistoryFile(const std::string& rel) {
  return baseOf(rel).starts_with(kLogName);
}

// File contents and link targets below the tree, history files left out.
std::multiset<std::string> payload(const Tree& tree) {
  std::multiset<std::string> out;
  for (const auto& [rel, value] : tree) {
    if (value != "d" && !isHistoryFile(rel)) {
      out.insert(value);
    }
  }
  return out;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// after without the directories a rename created for new parents: undo
// moves entries back but leaves those directories, empty, in place.
Tree withoutCreatedDirs(const Tree& before, Tree after) {
  std::vector<std::string> keys;
  for (const auto& entry : after) {
    keys.push_back(entry.first);
  }
  // Backwards, so that entries below a directory go before it.
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    if (after.at(*key) != "d" || before.contains(*key)) {
      continue;
    }
    auto below = after.lower_bound(*key + "/");
    if (below == after.end() || !below->first.starts_with(*key + "/")) {
      after.erase(*key);
    }
  }
  return after;
}

std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    out += " '";
    for (unsigned char ch : a) {
      if (ch == '\n') {
        out += "\\n";
      } else if (ch == '\t') {
        out += "\\t";
      } else if (ch < 0x20 || ch >= 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", ch);
        out += buf;
      } else {
        out += static_cast<char>(ch);
      }
    }
    out += "'";
  }
  return out;
}

// How the cases ended, so that the run shows it exercised every branch.
struct Tally {
  int refused = 0;
  int untouched = 0;   // a successful run that had nothing to rename
  int not_undone = 0;  // -o 1 or -x
  int undone = 0;
  int undone_after_failure = 0;
};

// Runs one case; failures carry the seed and the command line.
void runCase(uint64_t seed, Tally* tally) {
  TempDir outer;
  const std::string root = outer / "root";
  makeDirs(root);
  Case c = randomCase(seed, root);
  SCOPED_TRACE("seed " + std::to_string(seed) +
               " (rerun with TOLVASP_PROPERTY_SEED=" + std::to_string(seed) +
               "): tolvasp" + shown(c.args));
  // ".." in a replacement may leave root, so the whole outer directory is
  // compared.
  const Tree before = snapshot(outer.path());
  testing::RunOptions in_root;
  in_root.cwd = root;

  RunResult r = runTool(c.args, in_root);
  ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
  const Tree after = snapshot(outer.path());
  const std::multiset<std::string> was = payload(before);
  const std::multiset<std::string> now = payload(after);
  if (c.overwrite) {
    // Only an overwritten target may be gone, and nothing may appear.
    std::vector<std::string> lost, gained;
    std::set_difference(was.begin(), was.end(), now.begin(), now.end(),
                        std::back_inserter(lost));
    std::set_difference(now.begin(), now.end(), was.begin(), was.end(),
                        std::back_inserter(gained));
    EXPECT_LE(lost.size(), countOf(r.err, "(will be overwrited)"))
        << r.err << "before:\n"
        << describe(before) << "after:\n"
        << describe(after);
    EXPECT_TRUE(gained.empty()) << r.err;
  } else {
    ASSERT_EQ(was, now) << "contents lost or made up\n"
                        << r.err << "before:\n"
                        << describe(before) << "after:\n"
                        << describe(after);
  }

  for (const auto& entry : after) {
    EXPECT_FALSE(baseOf(entry.first).starts_with(kTempLogPrefix))
        << "temporary history file left: " << entry.first << "\n"
        << r.err;
  }
  const bool started = r.err.find("Renaming paths...") != std::string::npos;
  const bool log_written = exists(root + "/" + kLogName);
  if (c.no_log) {
    EXPECT_FALSE(log_written) << r.err;
  }
  if (r.status == 1 && !started) {
    // Refused before the first move: nothing touched, no log, no temporary
    // history file.
    ASSERT_EQ(before, after) << "a refused run touched the tree\n"
                             << r.err << "before:\n"
                             << describe(before) << "after:\n"
                             << describe(after);
    ++tally->refused;
    return;
  }
  if (c.overwrite || c.no_log) {
    ++tally->not_undone;
    return;
  }
  if (before == after) {
    EXPECT_FALSE(log_written) << r.err;
    ++tally->untouched;
    return;
  }
  ASSERT_TRUE(log_written) << "moves made but no history log\n" << r.err;
  RunResult u = runTool({"-u"}, in_root);
  const Tree restored = snapshot(outer.path());
  EXPECT_EQ(u.status, 0) << "rename:\n" << r.err << "undo:\n" << u.err;
  EXPECT_EQ(before, withoutCreatedDirs(before, restored))
      << "undo did not restore the tree\nrename:\n"
      << r.err << "undo:\n"
      << u.err << "before:\n"
      << describe(before) << "after undo:\n"
      << describe(restored);
  ++(r.status == 0 ? tally->undone : tally->undone_after_failure);
}

// The random cases reach a run that fails after some moves only now and
// then; this one always does: x1 -> y1 is made, x2 -> y2 fails with EIO,
// injected (a move rename(2) refuses for the shape of its entries, such as
// a file onto a non-empty directory under -o 1, is refused when planned).
TEST(PropertyE2E, RunFailingPartWayIsRestoredByUndo) {
  if (!testing::ptraceProblem().empty()) {
    GTEST_SKIP() << testing::ptraceProblem();
  }
  TempDir dir;
  writeFile(dir / "x1", "one");
  writeFile(dir / "x2", "two");
  const Tree before = snapshot(dir.path());
  testing::RunOptions in_dir;
  in_dir.cwd = dir.path();

  RunResult r = testing::run({testing::kStrace, "-f", "-o", "/dev/null", "-P",
                              "x2", "-e", "inject=renameat2:error=EIO:when=1",
                              testing::binaryPath(), "-p", "^x", "-r", "y"},
                             in_dir);
  r.err = testing::toolLines(r.err);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("rename x2 y2: Input/output error\n"), std::string::npos)
      << r.err;
  Tree after = snapshot(dir.path());
  EXPECT_TRUE(after.contains("y1") && !after.contains("x1")) << describe(after);
  EXPECT_EQ(payload(after), payload(before));

  RunResult u = runTool({"-u"}, in_dir);
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
}

// Found by the random cases: the link d/L to its own directory, as search
// root with -D, is planned twice, as d/L/L (an entry reached through itself)
// and as the root d/L. The first move renames the link, the second source
// is gone, and the record "d/L/L -> d/L/M1" names its target through the
// link it renamed, so undo cannot find it. The run must either be refused
// untouched or be undone.
TEST(PropertyE2E, LinkToItsOwnDirectoryAsRootIsRefusedOrUndone) {
  TempDir dir;
  makeDirs(dir / "d");
  makeSymlink("../d", dir / "d/L");
  const Tree before = snapshot(dir.path());
  testing::RunOptions in_dir;
  in_dir.cwd = dir.path();

  RunResult r = runTool({"-D", "-p", "L", "-r", "M{nr}", "d/L"}, in_dir);
  if (r.status == 1 && r.err.find("Renaming paths...") == std::string::npos) {
    EXPECT_EQ(snapshot(dir.path()), before) << r.err;
    return;
  }
  RunResult u = runTool({"-u"}, in_dir);
  EXPECT_EQ(u.status, 0) << "rename:\n" << r.err << "undo:\n" << u.err;
  EXPECT_EQ(snapshot(dir.path()), before) << describe(snapshot(dir.path()));
}

TEST(PropertyE2E, RandomRenamesLoseNothingAndUndoRestores) {
  if (const char* one = std::getenv("TOLVASP_PROPERTY_SEED")) {
    Tally tally;
    runCase(std::strtoull(one, nullptr, 0), &tally);
    return;
  }
  int cases = kDefaultCases;
  if (const char* n = std::getenv("TOLVASP_PROPERTY_CASES")) {
    cases = std::atoi(n);
  }
  uint64_t base = kBaseSeed;
  if (const char* b = std::getenv("TOLVASP_PROPERTY_BASE")) {
    base = std::strtoull(b, nullptr, 0);
  }
  Tally tally;
  for (int i = 0; i < cases; ++i) {
    runCase(base + static_cast<uint64_t>(i), &tally);
    if (::testing::Test::HasFailure()) {
      break;  // one minimal report beats hundreds of echoes
    }
  }
  std::printf(
      "refused %d, nothing to rename %d, not undone (-o 1, -x) %d, undone "
      "%d, undone after a failed rename %d\n",
      tally.refused, tally.untouched, tally.not_undone, tally.undone,
      tally.undone_after_failure);
  if (cases >= kDefaultCases && !::testing::Test::HasFailure()) {
    // The random material must reach both refusals and round trips.
    EXPECT_GT(tally.refused, cases / 20);
    EXPECT_GT(tally.undone, cases / 10);
  }
}

}  // namespace
}  // namespace tolvasp
