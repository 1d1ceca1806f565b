// The command line end to end: the binary's output streams and exit status
// for help, parse errors and every fatal outcome of option handling.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tolvasp/cli/cli.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

// Runs the built binary in temporary directories and compares its two output streams, its exit
// status and the files left behind with what each case expects. Tables of cases for option errors,
// help and parse errors go through one runner, which also checks that the directory is unchanged.
// The version tests send the update check to a loopback port that refuses connections, so their
// outcome doesn't depend on a network. The last tests put entries named like flags or flag values
// in the directory, some through a real shell so that a glob supplies the arguments. Each case
// builds its own directory, so cases can be reordered or added without affecting one another.
struct Case {
  std::vector<std::string> args;
  // Compared as a whole, not searched for, so an extra warning or a changed order of lines fails
  // the case.
  std::string err;
  int status;
  // Left out of most rows, which then assert that nothing at all reaches standard output.
  std::string out = "";
};

// Takes a half-open range of pointers, so tables of different lengths share one loop. A mismatch
// doesn't stop the loop: the EXPECT checks record it and the next case still runs, with the trace
// naming the arguments at fault.
void runCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(::testing::PrintToString(c->args));
    testing::TempDir dir;
    // Several cases depend on this name. As a filter value it names an existing entry, which
    // brings the wildcard warning; as a key-value file it can be read but yields no pairs; as a
    // search path it exists. It is also the whole listing expected after the run.
    testing::writeFile(dir / "notes.txt");
    testing::RunOptions opts;
    opts.cwd = dir.path();
    testing::RunResult r = testing::runTool(c->args, opts);
    // Both texts are streamed raw as well, because the multi-line messages are hard to compare in
    // the escaped form that gtest prints.
    EXPECT_EQ(r.err, c->err) << "expected:\n" << c->err << "got:\n" << r.err;
    EXPECT_EQ(r.out, c->out);
    EXPECT_EQ(r.status, c->status);
    // Option handling never touches the tree.
    EXPECT_EQ(testing::describe(testing::snapshot(dir.path())), "notes.txt\n");
  }
}

// Pins the order of the checks as well as their wording, since a run stops at its first fatal
// problem. For example, "-o -2 -v 7" has two bad values but reports only the verbose one, and "-i
// -p a( -f (" reports the pattern and never gets to the filter.
TEST(OptionsEndToEnd, FatalOptionProblems) {
  // Expected for "{Kv}": the symbol counts in all lower or all upper case only, so mixed case is
  // the same as having no symbol.
  const std::string kNoSymbol =
      "replacement symbol \"{kv}\"/\"{KV}\" not found in value of flag "
      "-r/--replacement when flag -k/--kv-file given\n";
  // Needs a pattern with a capturing group to be reached. With "-p a" the same "{kv}" replacement
  // stops earlier, at the check of the key index against 0 groups.
  const std::string kNoFile =
      "since replacement symbol \"{kv}\"/\"{KV}\" found in value of flag "
      "-r/--replacement, tab-delimited key-value file should be given by flag "
      "-k/--kv-file\n";
  // Rows that get past a stage show its output first. The command "printf 'a\tb\nc\td'" gives two
  // lines, hence "2 pairs" even though the last has no line feed, and only then is "-v 3" refused.
  // With -q the informational lines and wildcard hints drop out while the fatal line stays. Paired
  // rows with and without -q keep that difference fixed, so change them together.
  const Case kCases[] = {
      {{},
       "flag -p/--pattern needed. type \"tolvasp -h\" for usage and "
       "examples.\n",
       1},
      {{"-p", "", "-r", "x"},
       "flag -p/--pattern needed. type \"tolvasp -h\" for usage and "
       "examples.\n",
       1},
      // The pattern keeps RE2's reason.
      {{"-p", "("},
       "illegal regular expression for search pattern: (: missing ): (\n",
       1},
      {{"-i", "-p", "a(", "-f", "("},
       "illegal regular expression for search pattern: a(: missing ): a(\n",
       1},
      {{"-p", "*.JPG", "-r", ".jpg"},
       "Are you using wildcard for -p/--pattern? It should be regular "
       "expression: *.JPG\n"
       "illegal regular expression for search pattern: *.JPG: missing "
       "argument to repetition operator: *\n",
       1},
      {{"-q", "-p", "*.JPG"},
       "illegal regular expression for search pattern: *.JPG: missing "
       "argument to repetition operator: *\n",
       1},
      {{"-p", "a[b", "-i"},
       "illegal regular expression for search pattern: a[b: missing ]: [b\n",
       1},
      // Perl's look-arounds and back-references are no RE2 syntax.
      {{"-p", "x(?=\\.jpg)"},
       "illegal regular expression for search pattern: x(?=\\.jpg): invalid "
       "perl operator: (?=; RE2 does not support look-around or "
       "back-references\n",
       1},
      {{"-p", "(?<!x)y"},
       "illegal regular expression for search pattern: (?<!x)y: invalid perl "
       "operator: (?<; RE2 does not support look-around or back-references\n",
       1},
      {{"-p", "(a)\\1"},
       "illegal regular expression for search pattern: (a)\\1: invalid "
       "escape sequence: \\1; RE2 does not support look-around or "
       "back-references\n",
       1},
      {{"-p", "(?<n>a)"},
       "illegal regular expression for search pattern: (?<n>a): invalid perl "
       "operator: (?<\n",
       1},
      // Include filters.
      {{"-p", "a", "-f", "a,"},
       "value of flag -f/--include-filters missing\n",
       1},
      {{"-p", "a", "-f", "*.txt"},
       "Are you using wildcard for -f/--include-filters? It should be regular "
       "expression: *.txt\n"
       "illegal regular expression for include filter: *.txt\n",
       1},
      {{"-q", "-p", "a", "-f", "*.txt"},
       "illegal regular expression for include filter: *.txt\n",
       1},
      {{"-p", "a", "-f", "notes.txt", "-f", "[", "-S", "("},
       "Seems you are using wildcard for -f/--include-filters? Make sure using "
       "regular expression: notes.txt\n"
       "illegal regular expression for include filter: [\n",
       1},
      {{"-p", "a", "-i", "-f", "(x"},
       "illegal regular expression for include filter: (x\n",
       1},
      // Skip filters: no existence check.
      {{"-p", "a", "-S", ",x"}, "value of flag -S/--skip-filters missing\n", 1},
      {{"-p", "a", "-S", "notes.txt,*x"},
       "Are you using wildcard for -S/--skip-filters? It should be regular "
       "expression: *x\n"
       "illegal regular expression for skip filter: *x\n",
       1},
      // Exclude filters.
      {{"-p", "a", "-F", "\"\""},
       "value of flag -F/--exclude-filters missing\n",
       1},
      {{"-p", "a", "--exclude-filters", "notes.txt", "-F", "*"},
       "Seems you are using wildcard for -F/--exclude-filters? Make sure using "
       "regular expression: notes.txt\n"
       "Are you using wildcard for -F/--exclude-filters? It should be regular "
       "expression: *\n"
       "illegal regular expression for exclude filter: *\n",
       1},
      // Key-value file and replacement.
      {{"-p", "a", "-k", "pairs.tsv"},
       "flag -r/--replacement needed when given flag -k/--kv-file\n",
       1},
      {{"-p", "a", "-r", "{Kv}", "-k", "pairs.tsv"}, kNoSymbol, 1},
      {{"-p", "a", "-I", "0"},
       "value of flag --key-capt-idx should be greater than 0\n",
       1},
      {{"-p", "a", "-I", "-1", "-l"},
       "value of flag --key-capt-idx should be greater than 0\n",
       1},
      {{"-p", "a", "-r", "{nr}", "--nr-width", "1000001"},
       "value of flag --nr-width should not exceed 1000000\n",
       1},
      {{"-p", "a", "--nr-width", "0"},
       "value of flag --nr-width should be greater than 0\n",
       1},
      {{"-p", "a", "-r", "{kv}"},
       "value of flag -I/--key-capt-idx exceeds "
       "the 0 capturing group(s) in the pattern\n",
       1},
      {{"-p", "(a)", "-r", "x{KV}", "-I", "2", "-k", "pairs.tsv"},
       "value of flag -I/--key-capt-idx exceeds the 1 capturing group(s) in "
       "the pattern\n",
       1},
      {{"-p", "(a)", "-r", "{kv}"}, kNoFile, 1},
      {{"-p", "(a)", "-r", "{kv}", "-k", "pairs.tsv"},
       "read key-value file: pairs.tsv\n"
       "read key-value file: stat pairs.tsv: No such file or directory\n",
       1},
      {{"-p", "(a)", "-r", "{kv}", "-k", "pairs.tsv", "-K", "-m", "?"},
       "flag -m/--key-miss-repl ignored when flag -K/--keep-key given\n"
       "read key-value file: pairs.tsv\n"
       "read key-value file: stat pairs.tsv: No such file or directory\n",
       1},
      {{"-q", "-p", "(a)", "-r", "{kv}", "-k", "pairs.tsv", "-K", "-m", "?"},
       "read key-value file: stat pairs.tsv: No such file or directory\n",
       1},
      // -K alone, or -m alone, warns about nothing.
      {{"-p", "(a)", "-r", "{kv}", "-k", "pairs.tsv", "-K"},
       "read key-value file: pairs.tsv\n"
       "read key-value file: stat pairs.tsv: No such file or directory\n",
       1},
      {{"-p", "(a)", "-r", "{kv}", "-k", "notes.txt", "-m", "?"},
       "read key-value file: notes.txt\n"
       "no valid data in key-value file: notes.txt\n",
       1},
      {{"-q", "-p", "(a)", "-r", "{kv}", "-k", "notes.txt"},
       "no valid data in key-value file: notes.txt\n",
       1},
      {{"-p", "(a)", "-r", "{kv}", "-k", "|printf 'a\\tb\\nc\\td'", "-v", "3"},
       "read key-value file: |printf 'a\\tb\\nc\\td'\n"
       "2 pairs of key-value loaded\n"
       "illegal value of flag --verbose: 3, only 0/1/2 allowed\n",
       1},
      {{"-q", "-p", "(a)", "-r", "{kv}", "-k", "|printf 'a\\tb'", "-o", "3"},
       "illegal value of flag -o/--overwrite-mode: 3, only 0/1/2 allowed\n",
       1},
      // A dry run is never quiet.
      {{"-q", "-d", "-p", "(a)", "-r", "{kv}", "-k", "|printf 'a\\tb'", "-v",
        "3"},
       "read key-value file: |printf 'a\\tb'\n"
       "1 pairs of key-value loaded\n"
       "illegal value of flag --verbose: 3, only 0/1/2 allowed\n",
       1},
      // Listing reads no key-value file.
      {{"-l", "-p", "(a)", "-r", "{kv}", "-k", "pairs.tsv", "-K", "-m", "?",
        "-v", "3"},
       "illegal value of flag --verbose: 3, only 0/1/2 allowed\n",
       1},
      // Verbose and overwrite mode, after the key-value checks.
      {{"-p", "a", "-v", "3"},
       "illegal value of flag --verbose: 3, only 0/1/2 allowed\n",
       1},
      {{"-p", "a", "-r", "{kv}", "-v", "3"},
       "value of flag -I/--key-capt-idx exceeds the 0 capturing group(s) in "
       "the pattern\n",
       1},
      {{"-p", "a", "--verbose=-1"},
       "value of flag --verbose should be greater than or equal to 0\n",
       1},
      {{"-p", "a", "-o", "3"},
       "illegal value of flag -o/--overwrite-mode: 3, only 0/1/2 allowed\n",
       1},
      {{"-p", "a", "-o", "-2", "-v", "7"},
       "illegal value of flag --verbose: 7, only 0/1/2 allowed\n",
       1},
      {{"-p", "a", "--overwrite-mode", "-2"},
       "value of flag --overwrite-mode should be greater than or equal to 0\n",
       1},
      // Case sensitivity, after the banner.
      {{"-p", "a", "-w", "-W"},
       "the flag -w/--case-insensitive-path and -W/--case-sensitive-path are "
       "incompatible\n",
       1},
      {{"-p", "a", "-wW", "-v", "0"},
       "tolvasp v2.15.0\nhttps://github.com/quarmodex4/tolvasp\n\n"
       "the flag -w/--case-insensitive-path and -W/--case-sensitive-path are "
       "incompatible\n",
       1},
      // The remaining int flags.
      {{"-p", "a", "--max-depth", "-1"},
       "value of flag --max-depth should be greater than or equal to 0\n",
       1},
      {{"--clear", "--max-depth", "-1"},
       "value of flag --max-depth should be greater than or equal to 0\n",
       1},
      {{"-p", "a", "-n", "-1"},
       "value of flag --start-num should be greater than or equal to 0\n",
       1},
      // Search paths.
      {{"-p", "a", "notes.txt", ""},
       "empty search path; use . to select the current directory\n",
       1},
      {{"-p", "a", "missing"}, "lstat missing: No such file or directory\n", 1},
  };
  // std::begin and std::end of an array are plain pointers, which is what the runner takes; the
  // row count is never written down.
  runCases(std::begin(kCases), std::end(kCases));
}

// A loopback port with nothing listening on it.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // Zeroing leaves the port at 0, which asks the kernel to pick a free one at bind. A fixed number
  // could collide with a service already running on the machine.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Overwrites addr with the address actually bound, the only way to learn the port the kernel
  // picked.
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The socket was bound but never put into listening state, and is gone before the number is
  // used, so a connection to the port is refused at once instead of waiting for a timeout.
  close(fd);
  // The port is held in network byte order; without the conversion a little-endian machine would
  // return a different port.
  return ntohs(addr.sin_port);
}

// The update check goes through a proxy on a closed loopback port, so it
// fails at once and alike with or without a network; the check's own time
// limit stays the backstop.
testing::RunOptions offline(const std::string& cwd) {
  // A new port is picked on each call, so no two runs rely on the same one staying free.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
  testing::RunOptions opts;
  opts.cwd = cwd;
  // Both variables are set so that the check meets the closed port whether it asks over https or
  // plain http.
  opts.env = {"https_proxy=" + proxy, "http_proxy=" + proxy};
  return opts;
}

TEST(OptionsEndToEnd, VersionModeNeedsNoPattern) {
  // The second row carries a pattern that fails to compile elsewhere in these tests; here it must
  // go unreported, since version mode comes before the pattern is looked at.
  const std::vector<std::string> kArgs[] = {
      {"-V"},
      {"--version", "-p", "("},
      // The report is not logged, so quiet does not hide it.
      {"-q", "-V"},
  };
  for (const auto& args : kArgs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    testing::TempDir dir;
    testing::RunResult r = testing::runTool(args, offline(dir.path()));
    // The report comes before the failed check.
    EXPECT_EQ(r.out, "tolvasp v2.15.0\n\nChecking new version...\n");
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // line is left open because it carries the reason for the network failure.
    EXPECT_EQ(r.err.rfind("check latest release: ", 0), 0u) << r.err;
    // One line feed in total, together with the check that the text ends with one, means exactly
    // one line of error output.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    // The failed update check decides the status, even though the version itself was printed.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testing::describe(testing::snapshot(dir.path())), "");
  }
}

TEST(OptionsEndToEnd, VersionReportWriteFailure) {
  testing::TempDir dir;
  // The argument after the script becomes $0, so the path of the binary needs no quoting inside
  // it. exec replaces the shell, which makes the status that of the tool. On Linux every write to
  // /dev/full fails with "No space left on device".
  testing::RunResult r = testing::run(
      {"/bin/sh", "-c", "exec \"$0\" -V >/dev/full", testing::binaryPath()},
      offline(dir.path()));
  // Equality also shows that the run ends at the failed write: going on to the update check would
  // add its own error line.
  EXPECT_EQ(r.err, "write standard output: No space left on device\n");
  EXPECT_EQ(r.status, 1);
}

// Flag order on the command line must not matter, so the version flag stands first in one row and
// last in the others.
TEST(OptionsEndToEnd, UndoAndClearComeBeforeVersion) {
  struct ModeCase {
    std::vector<std::string> args;
    // Set for the rows where the run must mention undo; for --clear only the absence of version
    // output is checked.
    bool undo;
  };
  const ModeCase kCases[] = {
      {{"-V", "-u"}, true},
      {{"--force-undo", "--version"}, true},
      {{"--clear", "-V"}, false},
  };
  for (const ModeCase& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::TempDir dir;
    // Run offline so that, should version mode win after all, the check fails quickly and leaves
    // the traces searched for below. The exit status is not asserted.
    testing::RunResult r = testing::runTool(c.args, offline(dir.path()));
    EXPECT_EQ(r.out.find("tolvasp v"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Checking new version"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("check latest release"), std::string::npos) << r.err;
    if (c.undo) {
      // Undo speaks of undo whether or not there is a log to undo.
      EXPECT_NE(r.err.find("undo"), std::string::npos) << r.err;
    }
  }
}

// The last row combines --help with a broken pattern and a missing path: help must win over both
// and still exit with 0.
TEST(OptionsEndToEnd, HelpGoesToStandardOutput) {
  const Case kCases[] = {
      {{"-h"}, "", 0, helpText()},
      {{"--help"}, "", 0, helpText()},
      {{"-p", "(", "--help", "missing"}, "", 0, helpText()},
  };
  runCases(std::begin(kCases), std::end(kCases));
}

TEST(OptionsEndToEnd, ParseErrorsPrintUsageThenLog) {
  // Taken from the command definition itself, so adding or rewording a flag needs no change here.
  const std::string kUsage = rootCommand().usage();
  // The message appears twice, before the usage with "Error: " and alone after it. For --foo that
  // is "Error: unknown flag: --foo", the usage, then "unknown flag: --foo".
  auto err = [&](const std::string& message) {
    return "Error: " + message + "\n" + kUsage + message + "\n";
  };
  // The -h row shows that a parse error beats help: -h was already read, yet the bad filter value
  // after it ends the run with 1. In a"b the stray quote is the second character, hence column 2.
  const Case kCases[] = {
      {{"--foo"}, err("unknown flag: --foo"), 1},
      {{"-p", "a", "-z"}, err("unknown shorthand flag: 'z' in -z"), 1},
      {{"-p"}, err("flag needs an argument: 'p' in -p"), 1},
      {{"--pattern"}, err("flag needs an argument: --pattern"), 1},
      {{"-v", "x"},
       err("invalid argument \"x\" for \"-v, --verbose\" flag: not a number"),
       1},
      {{"-h", "-f", "a\"b"},
       err("invalid argument \"a\\\"b\" for \"-f, --include-filters\" flag: "
           "bare \" in non-quoted field at column 2"),
       1},
  };
  runCases(std::begin(kCases), std::end(kCases));
}

// Runs script under sh in dir with the binary under test as $0.
testing::RunResult runShell(const std::string& dir, const std::string& script) {
  testing::RunOptions opts;
  // The working directory matters twice: the shell expands globs in it, and the tool looks for
  // entries named like its arguments in it.
  opts.cwd = dir;
  return testing::run({"/bin/sh", "-c", script, testing::binaryPath()}, opts);
}

// A file named like a flag, put on the command line by a glob, would change
// the run: -o1 overwrote a.jpg, -u undid the last run, --clear removed the
// history log.
TEST(OptionsEndToEnd, AGlobThatNamesAFlagIsRefused) {
  // Starts right after the quoted name and has no line feed, because the row for -u continues the
  // sentence with advice of its own.
  const std::string kSaid =
      " is both a flag and a file here; put -- before the paths (tolvasp -p "
      "… -r … -- *)";
  struct GlobCase {
    std::string file;
    std::string err;
  };
  const GlobCase kCases[] = {
      {"-o1", "\"-o1\"" + kSaid + "\n"},
      {"-u", "\"-u\"" + kSaid + ", or write --undo for the flag\n"},
      {"--clear", "\"--clear\"" + kSaid + "\n"},
  };
  for (const GlobCase& c : kCases) {
    SCOPED_TRACE(c.file);
    testing::TempDir dir;
    // Each entry gives a wrongly accepted flag something to damage: a.jpg is the taken target that
    // -o1 would overwrite, and the log with c.txt in place is what -u would undo and --clear would
    // delete. The two spellings of a.jpg need a file system that tells case apart.
    testing::build(dir.path(), {{"a.JPG", "f:new"},
                                {"a.jpg", "f:old"},
                                {c.file, "f:"},
                                {".tolvasp_detail.txt", "f:b.txt -> c.txt\n"},
                                {"c.txt", "f:"}});
    const testing::Tree before = testing::snapshot(dir.path());
    testing::RunResult r =
        runShell(dir.path(), "exec \"$0\" -p '\\.JPG$' -r .jpg *");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    // The snapshot holds contents as well as names, so an overwritten a.jpg would show as "f:new"
    // instead of "f:old".
    EXPECT_EQ(testing::snapshot(dir.path()), before);

    // After --, the name is a search path like any other.
    ASSERT_EQ(::unlink((dir / "a.jpg").c_str()), 0);
    r = runShell(dir.path(), "exec \"$0\" -q -p '\\.JPG$' -r .jpg -- *");
    // Empty error output relies on -q in the command above; without it an ordinary run may log its
    // progress there.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const testing::Tree after = testing::snapshot(dir.path());
    EXPECT_EQ(after.count("a.JPG"), 0u);
    // The contents prove that this is the former a.JPG, moved, and not the old file of that name.
    EXPECT_EQ(after.at("a.jpg"), "f:new");
    EXPECT_EQ(after.at(c.file), "f:");
  }
}

// Only arguments read as flags are checked against the directory: a value
// that names an entry, or a flag naming none, is fine.
TEST(OptionsEndToEnd, AFlagValueMayNameAnEntry) {
  // In the first two rows "-x" is the value of the replacement flag, given as a separate argument
  // and joined with "=". In the third it also follows "--", where it is a search path. All are dry
  // runs, so nothing is renamed.
  const std::vector<std::string> kArgs[] = {
      {"-d", "-p", "\\.JPG$", "-r", "-x"},
      {"-d", "-p=\\.JPG$", "--replacement=-x"},
      {"-d", "-p", "\\.JPG$", "-r", "-x", "--", "-x", "a.JPG"},
  };
  for (const auto& args : kArgs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    testing::TempDir dir;
    // Only a.JPG matches the pattern. Replacing ".JPG" with "-x" gives "a-x", while the entry "-x"
    // is there just to share its name with the flag value.
    testing::build(dir.path(), {{"a.JPG", "f:"}, {"-x", "f:"}});
    testing::RunOptions opts;
    opts.cwd = dir.path();
    testing::RunResult r = testing::runTool(args, opts);
    // The old and new names are searched for separately, which leaves the text between them, such
    // as colour codes, free to change.
    EXPECT_NE(r.err.find("a.JPG -> "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a-x"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace
}  // namespace tolvasp
