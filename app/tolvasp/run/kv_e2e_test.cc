// The key-value file end to end: the binary loads pairs from plain and
// compressed files, standard input and commands, and refuses files without
// pairs or with damaged data before anything is renamed.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inputopen/testutil.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::RunResult;
using testing::snapshot;
using testing::Tree;
using testing::writeFile;

// Drives the tool as a child process on a small tree and compares its exit status, messages and
// the resulting files. These two pairs are the common map: the fixture stores them plain and
// gzipped, and some cases pipe them in, so one expected result serves many sources. Dry runs are
// checked against the full text built by preview(), while refused loads and real runs are checked
// against a snapshot of the tree. The map files lie beside d, not in it, so neither the search nor
// the snapshots meet them.
const char kPairs[] = "a.txt\tx.txt\nb.txt\ty.txt\n";

// The dry-run preview of a run that loads n pairs from kv and plans renames,
// leaving left_out candidates out for keys without value.
std::string preview(const std::string& kv, int n, const std::string& reports,
                    int planned, int left_out) {
  // The left-out paragraph is missing altogether at zero, not printed as "0 path(s)". With no
  // reports, 0 planned and 5 left out, the text after the search line is a blank line, the
  // left-out line, another blank line and "0 path(s) to be renamed".
  const std::string left_out_line =
      left_out == 0 ? ""
                    : "\n" + std::to_string(left_out) +
                          " path(s) left out: key not found in the key-value "
                          "file\n";
  return "read key-value file: " + kv + "\n" + std::to_string(n) +
         " pairs of key-value loaded\n"
         "Searching for paths to rename...\n\n" +
         reports + left_out_line + "\n" + std::to_string(planned) +
         " path(s) to be renamed\n";
}

// GoogleTest builds a new fixture object for every test, so a rename in one test can't reach the
// next. Cases looped inside one test do share the tree: they must leave it unchanged or rebuild
// it.
class KVEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_ / "d/a.txt", "A");
    writeFile(dir_ / "d/b.txt", "B");
    writeFile(dir_ / "d/c.txt", "C");  // no pair: drops out
    writeFile(dir_ / "map.tsv", kPairs);
    writeFile(dir_ / "map.tsv.gz",
              inputopen::testutil::shell("gzip -c", kPairs));
  }
  RunResult tool(const std::vector<std::string>& args,
                 const std::string& input = "") {
    testing::RunOptions o;
    // Running inside the scratch directory lets arguments and expected messages use short relative
    // names such as d/a.txt, free of the random directory path.
    o.cwd = dir_.path();
    o.input = input;
    return testing::runTool(args, o);
  }
  Tree files() { return snapshot(dir_ / "d"); }

  testing::TempDir dir_;
};

TEST_F(KVEndToEnd, DryRunRenamesByTheMapFromEverySource) {
  const Tree before = files();
  // The pattern (.+) captures the whole file name as the key, extension included, so a.txt finds
  // x.txt. c.txt matches the pattern but has no pair, which gives the counts 2 planned and 1 left
  // out for every source.
  const std::string kReports =
      "  [OK] d/a.txt -> d/x.txt\n"
      "  [OK] d/b.txt -> d/y.txt\n";
  const struct {
    const char* kv;
    std::string input;
  } kCases[] = {
      {"map.tsv", ""},      {"map.tsv.gz", ""},           {"-", kPairs},
      {"|cat map.tsv", ""}, {"|gzip -dc map.tsv.gz", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kv);
    RunResult r =
        tool({"-p", "(.+)", "-r", "{kv}", "-k", c.kv, "-d", "d"}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    // The source is echoed exactly as given, so "-" and the "|" commands appear in the first line
    // with their own spelling.
    EXPECT_EQ(r.err, preview(c.kv, 2, kReports, 2, 1));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files(), before) << describe(files());
  }
}

TEST_F(KVEndToEnd, StandardInputMayBeCompressed) {
  // The line ends in CRLF, and the expected name d/z.txt shows that the carriage return must not
  // become part of the value. Here a.txt and b.txt are the 2 left out.
  RunResult r = tool({"-p", "(.+)", "-r", "{kv}", "-k", "-", "-d", "d"},
                     inputopen::testutil::shell("gzip -c", "c.txt\tz.txt\r\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, preview("-", 1, "  [OK] d/c.txt -> d/z.txt\n", 1, 2));
}

TEST_F(KVEndToEnd, KeyFlags) {
  writeFile(dir_ / "d/01-apple.txt");
  writeFile(dir_ / "d/c$d.txt");
  // Three lines make two pairs because A occurs twice and its last value wins: under -i, a.txt
  // becomes new_last.txt, not new_x.txt.
  writeFile(dir_ / "upper.tsv", "A\tx\napple\tApfel\nA\tlast\n");
  const std::string kMissKeyWarning =
      "flag -m/--key-miss-repl ignored when flag -K/--keep-key given\n";
  // A path counts as left out only if the pattern matched it and its key has no value. The -I 2
  // pattern matches 01-apple.txt alone, so the other four files are not counted. In the -m case
  // the pattern also consumes the dot, hence new_lasttxt, and 01-apple.txt drops out unmatched
  // because a hyphen, not a dot, follows 01.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      // Keys are case-sensitive: only apple has a pair.
      {"exact keys", {"-p", "^([^.-]+)"}, preview("upper.tsv", 2, "", 0, 5)},
      // -i lowercases the keys of the file and the captured key.
      {"-i",
       {"-i", "-p", "^([^.-]+)"},
       preview("upper.tsv", 2, "  [OK] d/a.txt -> d/new_last.txt\n", 1, 4)},
      {"-I 2",
       {"-p", "^(\\d+)-(\\w+)", "-r", "${1}-{kv}", "-I", "2"},
       preview("upper.tsv", 2, "  [OK] d/01-apple.txt -> d/01-Apfel.txt\n", 1,
               0)},
      // -K keeps a missing key as captured, "$" included.
      {"-K",
       {"-p", "^([^.]+)", "-K"},
       preview("upper.tsv", 2,
               "  [OK] d/01-apple.txt -> d/new_01-apple.txt\n"
               "  [OK] d/a.txt -> d/new_a.txt\n"
               "  [OK] d/b.txt -> d/new_b.txt\n"
               "  [OK] d/c$d.txt -> d/new_c$d.txt\n"
               "  [OK] d/c.txt -> d/new_c.txt\n",
               5, 0)},
      // -m goes through both expansions: $$ reaches the pattern's match.
      {"-m",
       {"-i", "-p", "^([^.-]+)\\.", "-m", "none_$${1}_"},
       preview("upper.tsv", 2,
               "  [OK] d/a.txt -> d/new_lasttxt\n"
               "  [OK] d/b.txt -> d/new_none_b_txt\n"
               "  [OK] d/c$d.txt -> d/new_none_c$d_txt\n"
               "  [OK] d/c.txt -> d/new_none_c_txt\n",
               4, 0)},
      // -K wins over -m, with a warning before the file is read.
      {"-K and -m",
       {"-i", "-p", "^(c)", "-K", "-m", "none"},
       kMissKeyWarning + preview("upper.tsv", 2,
                                 "  [OK] d/c$d.txt -> d/new_c$d.txt\n"
                                 "  [OK] d/c.txt -> d/new_c.txt\n",
                                 2, 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-r",        "new_{kv}", "-k",
                                     "upper.tsv", "-d",       "d"};
    // Case arguments go last so that a case can override the default replacement: the second -r of
    // the -I 2 case wins, and its result 01-Apfel.txt carries no new_ prefix.
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err) << "expected:\n" << c.err << "got:\n" << r.err;
  }
}

TEST_F(KVEndToEnd, FilesWithoutPairsAreRefused) {
  writeFile(dir_ / "empty.tsv", "");
  writeFile(dir_ / "bom.tsv", "\xef\xbb\xbf");
  writeFile(dir_ / "notabs.tsv", "a.txt x.txt\nb.txt,y.txt\n\r\n");
  // Gzip output for empty input is not itself empty, so this file has bytes on disk but unpacks to
  // nothing. The check must therefore count pairs, not look at the file size.
  writeFile(dir_ / "empty.gz", inputopen::testutil::shell("gzip -c", ""));
  const Tree before = files();
  const struct {
    std::string kv;
    std::string input;
  } kCases[] = {
      {"empty.tsv", ""}, {"bom.tsv", ""},         {"notabs.tsv", ""},
      {"empty.gz", ""},  {"-", "\xef\xbb\xbf\n"}, {"|true", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kv);
    // A real run: nothing may be renamed.
    RunResult r = tool({"-p", "(.+)", "-r", "{kv}", "-k", c.kv, "d"}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "read key-value file: " + c.kv +
                         "\nno valid data in key-value file: " + c.kv + "\n");
    EXPECT_EQ(files(), before) << describe(files());
  }
}

TEST_F(KVEndToEnd, UnreadableFilesEndTheRunBeforeAnyRename) {
  std::string many;
  // The input is long so that the first half of its gzip stream still unpacks into many good
  // pairs. The run has to fail on the cut end instead of renaming with the part it could read.
  for (int i = 0; i < 20000; ++i) {
    many += "k" + std::to_string(i) + "\tv\n";
  }
  const std::string gz = inputopen::testutil::shell("gzip -c", many);
  writeFile(dir_ / "bad.gz", "\x1f\x8b\x08\x00garbage");
  writeFile(dir_ / "cut.gz", gz.substr(0, gz.size() / 2));
  testing::makeDirs(dir_ / "dir.tsv");
  const Tree before = files();
  // The last command prints a complete, usable map before exiting with 2. Its exit status alone
  // must stop the run, so pairs may not be acted on until the source has ended well.
  const struct {
    const char* kv;
    // The opener's message after "read key-value file: "; empty for any.
    const char* message;
  } kCases[] = {
      {"missing.tsv", "stat missing.tsv: No such file or directory"},
      {"dir.tsv", "rudlix: input is a directory"},
      {"bad.gz", ""},
      {"cut.gz", ""},
      {"|false", ""},
      {"|sh -c 'cat map.tsv; exit 2'", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kv);
    RunResult r = tool({"-p", "(.+)", "-r", "{kv}", "-k", c.kv, "d"});
    EXPECT_EQ(r.status, 1);
    // The prefix occurs twice: first in the progress line naming the source, then in front of the
    // error.
    const std::string head =
        "read key-value file: " + std::string(c.kv) + "\nread key-value file: ";
    EXPECT_TRUE(r.err.starts_with(head)) << r.err;
    if (*c.message != '\0') {
      EXPECT_EQ(r.err, head + c.message + "\n");
    } else {
      // One clear line with the cause, nothing after it.
      EXPECT_GT(r.err.size(), head.size() + 1) << r.err;
      // The first newline after the head must be the last character of the output, which rules out
      // a second line whatever the wording is.
      EXPECT_EQ(r.err.find('\n', head.size()), r.err.size() - 1) << r.err;
    }
    EXPECT_EQ(files(), before) << describe(files());
  }
}

TEST_F(KVEndToEnd, QuietHidesTheLoadLines) {
  // Only the progress line goes away under -q; the error itself must still be printed.
  RunResult r = tool({"-q", "-p", "(.+)", "-r", "{kv}", "-k", "missing", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "read key-value file: stat missing: No such file or directory\n");
  // A dry run is never quiet.
  r = tool({"-q", "-d", "-p", "(.+)", "-r", "{kv}", "-k", "map.tsv", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, preview("map.tsv", 2,
                           "  [OK] d/a.txt -> d/x.txt\n"
                           "  [OK] d/b.txt -> d/y.txt\n",
                           2, 1));
}

// Values and the -m text are expanded once more than the replacement, so a
// "$" in them easily vanishes: each distinct one that loses text that way is
// named before the search, the -m text first.
TEST_F(KVEndToEnd, DollarReferencesInValuesAreWarnedOf) {
  // Key z repeats the value of a, so it gets no warning of its own. In the value of a, $5 names no
  // group and vanishes; in that of b, $1 yields "kv" and not the captured letter. The value of x
  // loses nothing, since two expansions turn $$$$5 into $$5 and then $5.
  writeFile(dir_ / "prices.tsv",
            "a\tPrice $5 deal\nb\tC $1 D\nz\tPrice $5 deal\n"
            "x\t$$$$5 and 5$\ny\tplain\n");
  const std::string kNote = "; write $$$$ for a literal $\n";
  RunResult r = tool({"-d", "-p", "^(.)\\.txt$", "-r", "{kv}", "-k",
                      "prices.tsv", "-m", "x${y}", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "read key-value file: prices.tsv\n"
            "5 pairs of key-value loaded\n"
            "value of -m/--key-miss-repl \"x${y}\" expands to \"x\"" +
                kNote +
                "value of key a \"Price $5 deal\" expands to \"Price  deal\"" +
                kNote + "value of key b \"C $1 D\" expands to \"C kv D\"" +
                kNote +
                "Searching for paths to rename...\n\n"
                "  [OK] d/a.txt -> d/Price  deal\n"
                "  [OK] d/b.txt -> d/C kv D\n"
                "  [OK] d/c.txt -> d/x\n"
                "\n3 path(s) to be renamed\n")
      << r.err;

  // Ten lines at most, then the count of the rest; none when quiet.
  std::string many;
  // Thirteen keys, a to m, each with a different value, so no warning is merged with another: a to
  // j fill the ten lines and k, l and m make up "3 more".
  for (char key = 'a'; key < 'a' + 13; ++key) {
    many += std::string(1, key) + "\t" + key + "$" + key + "\n";
  }
  writeFile(dir_ / "many.tsv", many);
  r = tool({"-d", "-p", "^(.)\\.txt$", "-r", "{kv}", "-k", "many.tsv", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("value of key a \"a$a\" expands to \"a\"" + kNote +
                       "value of key b \"b$b\" expands to \"b\"" + kNote),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("value of key j \"j$j\" expands to \"j\"" + kNote +
                       "3 more value(s) hold $ references that expand" + kNote),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("value of key k"), std::string::npos) << r.err;
  // This is the first run here without -d, so the tree still has its original names. The pattern
  // takes in .txt as well, and a$a expands to a, so a.txt ends up as plain a.
  r = tool({"-q", "-p", "^(.)\\.txt$", "-r", "{kv}", "-k", "many.tsv", "d"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(files(), (Tree{{"a", "f:A"}, {"b", "f:B"}, {"c", "f:C"}}))
      << describe(files());
}

TEST_F(KVEndToEnd, ListingReadsNoKeyValueFile) {
  // The map named here does not exist, so success shows that -l never opens it. The pattern "a"
  // matches only a.txt, whose path goes to standard output.
  RunResult r = tool({"-l", "-p", "a", "-r", "{kv}", "-k", "missing.tsv", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "d/a.txt\n");
}

TEST_F(KVEndToEnd, RenamesByTheMapFromEverySource) {
  const struct {
    const char* kv;
    std::string input;
  } kCases[] = {
      {"map.tsv.gz", ""},
      {"-", kPairs},
      {"|cat map.tsv", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kv);
    // Each pass really renames a.txt and b.txt, so the tree is rebuilt for the next source, and
    // the .tolvasp_detail.txt beside d is removed too. On the first pass there may be no such
    // file, which std::filesystem::remove reports by returning false, not by throwing.
    std::filesystem::remove_all(dir_ / "d");
    std::filesystem::remove(dir_ / ".tolvasp_detail.txt");
    writeFile(dir_ / "d/a.txt", "A");
    writeFile(dir_ / "d/b.txt", "B");
    writeFile(dir_ / "d/c.txt", "C");
    RunResult r = tool({"-p", "(.+)", "-r", "{kv}", "-k", c.kv, "d"}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("read key-value file: " + std::string(c.kv) +
                                  "\n2 pairs of key-value loaded\n"))
        << r.err;
    EXPECT_NE(r.err.find("  [DONE] d/a.txt -> d/x.txt\n"
                         "  [DONE] d/b.txt -> d/y.txt\n"),
              std::string::npos)
        << r.err;
    // Contents are compared along with names: x.txt must hold A and y.txt B, which would expose
    // swapped targets. c.txt, without a pair, stays as it was.
    const Tree want = {{"c.txt", "f:C"}, {"x.txt", "f:A"}, {"y.txt", "f:B"}};
    EXPECT_EQ(files(), want) << describe(files());
  }
}

}  // namespace
}  // namespace tolvasp
