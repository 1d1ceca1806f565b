// End to end: the full case mappings of the case escapes, and the new names
// brought into a normalization form or into ASCII, on real trees: what they
// become, names made equal refused before anything moves, stray bytes kept,
// a large directory checked on threads, and undo.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::RunResult;
using testing::TempDir;
using testing::Tree;

// Each case renames the one file name in a fresh directory.
TEST(UnicodeE2E, NamesBecomeWhatTheFormAndTheEscapesSay) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  } const kCases[] = {
      {"straße.txt", {"-e", "-p", "(.+)", "-r", "\\U$1"}, "STRASSE.txt"},
      {"ßig.txt", {"-p", "^(.)", "-r", "\\u$1"}, "Ssig.txt"},
      {"ﬁle.txt", {"-e", "-p", "(.+)", "-r", "\\U$1"}, "FILE.txt"},
      {"ΟΔΟΣ.txt", {"-e", "-p", "(.+)", "-r", "\\L$1"}, "οδος.txt"},
      {"Ağaç.txt", {"-p", ".+", "-r", "$0", "--ascii"}, "Agac.txt"},
      {"Straße.md", {"-p", ".+", "-r", "$0", "--ascii"}, "Strasse.md"},
      {"中文.txt", {"-p", ".+", "-r", "$0", "--ascii"}, "zhong wen.txt"},
      // The form applies to what the replacement made, escapes included.
      {"straße", {"-p", "(.+)", "-r", "\\U$1", "--ascii"}, "STRASSE"},
      {"e\xcc\x81t\xc3\xa9",
       {"-p", ".+", "-r", "$0", "--normalize=nfc"},
       "\xc3\xa9t\xc3\xa9"},
      {"\xc3\xa9t\xc3\xa9",
       {"-p", ".+", "-r", "$0", "--normalize", "nfd"},
       "e\xcc\x81te\xcc\x81"},
      // A Latin-1 byte stays as it is; the rest takes the form.
      {"caf\xe9 Ağaç", {"-p", ".+", "-r", "$0", "--ascii"}, "caf\xe9 Agac"},
      {"caf\xe9 e\xcc\x81",
       {"-p", ".+", "-r", "$0", "--normalize=nfc"},
       "caf\xe9 \xc3\xa9"},
      {"caf\xe9", {"-e", "-p", "(.+)", "-r", "\\U$1"}, "CAF\xe9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    TempDir dir;
    testing::writeFile(dir / c.name, "x");
    std::vector<std::string> args = {"-x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = testing::runToolIn(dir.path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testing::snapshot(dir.path()), (Tree{{c.want, "f:x"}})) << r.err;
  }
}

// Names that the form makes equal, or equal to an entry, are potential
// errors like any two renames onto one target: nothing moves.
TEST(UnicodeE2E, NamesMadeEqualAreRefusedBeforeAnythingMoves) {
  struct Case {
    Tree tree;
    std::vector<std::string> args;
    std::string report;
  } const kCases[] = {
      {{{"Ağaç.txt", "f:1"}, {"Agaç.txt", "f:2"}, {"b.txt", "f:3"}},
       {"--ascii"},
       "[overwriting newly renamed path] Ağaç.txt -> Agac.txt"},
      {{{"Straße", "f:1"}, {"Strasse", "f:2"}},
       {"--ascii"},
       "[new path existed] Straße -> Strasse"},
      {{{"e\xcc\x81", "f:1"}, {"\xc3\xa9", "f:2"}},
       {"--normalize=nfc"},
       "[new path existed] e\xcc\x81 -> \xc3\xa9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.report);
    TempDir dir;
    testing::build(dir.path(), c.tree);
    std::vector<std::string> args = {"-p", ".+", "-r", "$0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = testing::runToolIn(dir.path(), args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was renamed"), std::string::npos) << r.err;
    EXPECT_EQ(testing::snapshot(dir.path()), c.tree);
  }
}

// A directory large enough to be checked on several threads: every name is
// transliterated by some thread's copy, one pair made equal among them is
// caught, and once it is gone the run is undone whole.
TEST(UnicodeE2E, ALargeDirectoryIsTransliteratedOnThreadsAndUndone) {
  constexpr int kFiles = 5000;
  TempDir dir;
  Tree before, after;
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    before["Ağaç " + n + " 中文.txt"] = "f:" + n;
    after["Agac " + n + " zhong wen.txt"] = "f:" + n;
  }
  before["Agaç 4321 中文.txt"] = "f:twin";
  testing::build(dir.path(), before);
  const std::vector<std::string> args = {"-p", ".+", "-r", "$0", "--ascii"};
  RunResult r = testing::runToolIn(dir.path(), args);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("[overwriting newly renamed path] "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" -> Agac 4321 zhong wen.txt"), std::string::npos)
      << r.err;
  EXPECT_EQ(testing::snapshot(dir.path()), before);

  before.erase("Agaç 4321 中文.txt");
  ASSERT_EQ(::unlink((dir / "Agaç 4321 中文.txt").c_str()), 0);
  r = testing::runToolIn(dir.path(), args);
  EXPECT_EQ(r.status, 0) << r.err;
  after[".tolvasp_detail.txt"] = "";
  Tree got = testing::snapshot(dir.path());
  ASSERT_EQ(got.count(".tolvasp_detail.txt"), 1u);
  got[".tolvasp_detail.txt"] = "";
  EXPECT_EQ(got, after);
  r = testing::runToolIn(dir.path(), {"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::snapshot(dir.path()), before);
}

}  // namespace
}  // namespace tolvasp
