/*
 * Pins what the root command shows its users: the flag table, the help and example texts, the
 * parse error text, the refusal of flags that are also directory entries, and the form of log
 * lines. The text tests split the output into lines and check position, order and key phrases, so
 * a reworded paragraph passes while a moved heading or example fails. They read the shared
 * rootCommand() without changing it. The last two tests touch process-wide state, namely the
 * working directory and the logging set-up, so they must not run beside other threads that use
 * either.
 */
#include "app/tolvasp/cli/cli.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tolvasp/search/options.h"
#include "logging/level.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Line feeds are dropped and empty lines kept. A line feed at the very end adds no extra empty
// element: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

TEST(RootCommand, FlagTableInOrder) {
  // A shorthand of 0 stands for a flag without a short name.
  struct Row {
    const char* name;
    char shorthand;
    flags::FlagType type;
    flags::Value def;
  };
  using T = flags::FlagType;
  using Strings = std::vector<std::string>;
  // Order counts, because rows are compared with the table by index. A new flag needs its row at
  // the same place as in the table, with the default written in the type that fits the flag:
  // int64_t for kInt, std::string for kString.
  const Row kRows[] = {
      {"quiet", 'q', T::kBool, false},
      {"verbose", 'v', T::kInt, int64_t{2}},
      {"version", 'V', T::kBool, false},
      {"dry-run", 'd', T::kBool, false},
      {"pattern", 'p', T::kString, std::string()},
      {"replacement", 'r', T::kString, std::string()},
      {"recursive", 'R', T::kBool, false},
      {"including-dir", 'D', T::kBool, false},
      {"only-dir", 0, T::kBool, false},
      {"max-depth", 0, T::kInt, int64_t{0}},
      {"ignore-case", 'i', T::kBool, false},
      {"ignore-ext", 'e', T::kBool, false},
      {"ignore-err", 'E', T::kBool, false},
      {"include-filters", 'f', T::kStringList, Strings{"."}},
      {"skip-filters", 'S', T::kStringList, Strings{"^\\."}},
      {"exclude-filters", 'F', T::kStringList, Strings{}},
      {"list", 'l', T::kBool, false},
      {"list-sep", 's', T::kString, std::string("\n")},
      {"list-abs", 'a', T::kBool, false},
      {"nature-sort", 'N', T::kBool, false},
      {"kv-file", 'k', T::kString, std::string()},
      {"keep-key", 'K', T::kBool, false},
      {"key-capt-idx", 'I', T::kInt, int64_t{1}},
      {"key-miss-repl", 'm', T::kString, std::string()},
      {"start-num", 'n', T::kInt, int64_t{1}},
      {"nr-width", 0, T::kInt, int64_t{1}},
      {"nr-step", 0, T::kInt, int64_t{1}},
      {"nr-per-dir", 0, T::kBool, false},
      {"sort", 0, T::kString, std::string()},
      {"overwrite-mode", 'o', T::kInt, int64_t{0}},
      {"chains", 'c', T::kBool, false},
      {"fix-conflicts", 0, T::kString, std::string()},
      {"portable", 0, T::kBool, false},
      {"case-insensitive-path", 'w', T::kBool, false},
      {"case-sensitive-path", 'W', T::kBool, false},
      {"undo", 'u', T::kBool, false},
      {"force-undo", 'U', T::kBool, false},
      {"disable-undo", 'x', T::kBool, false},
      {"clear", 0, T::kBool, false},
      {"keep-runs", 0, T::kInt, int64_t{20}},
      {"history", 0, T::kBool, false},
      {"directory", 'C', T::kString, std::string()},
      {"null", '0', T::kBool, false},
      {"files0-from", 0, T::kString, std::string()},
      {"edit", 0, T::kBool, false},
      {"renames-from", 0, T::kString, std::string()},
      {"serial", 0, T::kBool, false},
      {"sync", 0, T::kBool, false},
      {"normalize", 0, T::kString, std::string()},
      {"ascii", 0, T::kBool, false},
      {"keep-replaced", 0, T::kBool, false},
      {"help", 'h', T::kBool, false},
  };
  const auto& table = rootCommand().flags();
  // This has to stop the test on a mismatch: the loop runs to the size of the table, and a longer
  // table would index past the end of kRows.
  ASSERT_EQ(table.size(), std::size(kRows));
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(kRows[i].name);
    EXPECT_EQ(table[i].name, kRows[i].name);
    EXPECT_EQ(table[i].shorthand, kRows[i].shorthand);
    EXPECT_EQ(table[i].type(), kRows[i].type);
    // A failure here prints the expression but not the two values, so the trace above is what
    // tells which flag differs.
    EXPECT_TRUE(table[i].default_value == kRows[i].def);
  }
}

TEST(RootCommand, HelpTextsKeepTheirQuotingAndEscapes) {
  const auto& cmd = rootCommand();
  // The name must be in the table, since the result of findLong is used as an index unchecked.
  auto help = [&](const char* name) {
    return cmd.flags()[cmd.findLong(name)].help;
  };
  EXPECT_EQ(help("replacement"),
            "replacement. capture variables supported.  e.g. $1 or ${1} "
            "(preferred) represents the first submatch. ATTENTION: for *nix "
            "OS, use SINGLE quote NOT double quotes or use the \\ escape "
            "character. Ascending integer is also supported by \"{nr}\"");
  EXPECT_EQ(help("skip-filters"),
            "skip file filter(s) (regular expression, NOT wildcard). multiple "
            "values supported, e.g., -S \"^\\.\" for skipping files starting "
            "with a dot, but ATTENTION: each comma in the filter is treated "
            "as the separator of multiple filters, please use double "
            "quotation marks for patterns containing comma, e.g., -S "
            "'\"A{2,}\"'");
  EXPECT_EQ(help("nr-width"),
            "minimum width for {nr} (1-1000000). e.g., format \"1\" as \"001\" "
            "with --nr-width 3");
  // Each filter's example quotes a value of that filter.
  for (const char* name :
       {"include-filters", "skip-filters", "exclude-filters"}) {
    // The expected ending is built from the flag's own short letter, so skip-filters must end in
    // e.g., -S '"A{2,}"'. This catches an example copied from one filter to another with the wrong
    // letter.
    const flags::Flag& f = cmd.flags()[cmd.findLong(name)];
    EXPECT_TRUE(
        f.help.ends_with(std::string("e.g., -") + f.shorthand + " '\"A{2,}\"'"))
        << f.help;
  }
  EXPECT_EQ(help("help"), "help for tolvasp");
  EXPECT_EQ(cmd.shortDescription(),
            "a cross-platform command-line tool for safely batch renaming "
            "files/directories via regular expression");
}

TEST(RootCommand, LongHelpSections) {
  const std::string text = longHelpText();
  EXPECT_THAT(text,
              StartsWith("\ntolvasp: a practical cross-platform command-line "
                         "tool for safely batch renaming files/directories "
                         "via regular expression\n\nVersion: 2.15.0\n"));
  EXPECT_THAT(text, HasSubstr(kHomepage));
  const char* kHeadings[] = {"Warnings:",
                             "Search paths:",
                             "Three path filters:",
                             "Undo and history:",
                             "Special replacement symbols:",
                             "Special cases of replacement string:"};
  // Each search starts where the last heading was found, so the headings must appear in this order
  // as well as exist.
  size_t at = 0;
  for (const char* heading : kHeadings) {
    SCOPED_TRACE(heading);
    size_t found = text.find(std::string("\n") + heading + "\n", at);
    // Going on after a miss would be misleading: npos + 1 wraps to 0 and the next heading would be
    // searched from the start of the text.
    ASSERT_NE(found, std::string::npos);
    // Steps over only the line feed before the heading. The one that ends the heading stays
    // available as the start of the next match.
    at = found + 1;
  }
  // The braces of the symbols survive formatting.
  EXPECT_THAT(text, HasSubstr("{nr}"));
  EXPECT_THAT(text, HasSubstr("${1}"));
  EXPECT_THAT(text, HasSubstr("'\"A{2,}\"'"));
}

TEST(RootCommand, NineteenExamples) {
  const std::vector<std::string> ls = lines(exampleText());
  // 19 heading and command pairs, an empty line, the closing line.
  ASSERT_EQ(ls.size(), 19u * 2 + 2);
  // Example n has its heading at index 2n - 2 and its command at 2n - 1, so example 1 fills ls[0]
  // and ls[1], and example 19 fills ls[36] and ls[37].
  for (int i = 0; i < 19; ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_THAT(ls[2 * i], StartsWith("  " + std::to_string(i + 1) + ". "));
    EXPECT_THAT(ls[2 * i + 1], StartsWith("      tolvasp "));
  }
  EXPECT_EQ(ls[38], "");
  EXPECT_THAT(ls[39], HasSubstr(kHomepage));
  // Odd indexes are commands: ls[19] belongs to example 10, ls[25] to example 13 and ls[37] to
  // example 19. Inserting an example shifts the indexes after it.
  EXPECT_THAT(ls[1], HasSubstr(" -d"));
  EXPECT_THAT(ls[19], HasSubstr(" -u"));
  EXPECT_THAT(ls[25], HasSubstr("-S \"\""));
  EXPECT_THAT(ls[27], HasSubstr("-r '.\\L$1'"));
  EXPECT_THAT(ls[29], HasSubstr("-r '\\u$1'"));
  EXPECT_THAT(ls[31], HasSubstr(" -l -0 "));
  EXPECT_THAT(ls[33], HasSubstr(" --files0-from "));
  EXPECT_THAT(ls[35], HasSubstr(" --edit "));
  EXPECT_THAT(ls[37], HasSubstr(" --renames-from "));
}

TEST(RootCommand, HelpIsLongHelpThenUsage) {
  const std::string help = helpText();
  const std::string usage = rootCommand().usage();
  std::string long_help = longHelpText();
  // The emptiness test comes first because back() on an empty string is undefined.
  while (!long_help.empty() && isspace(long_help.back())) {
    long_help.pop_back();
  }
  EXPECT_EQ(help, long_help + "\n\n" + usage);
  EXPECT_THAT(usage, StartsWith("Usage:\n  tolvasp [flags]\n\nExamples:\n" +
                                exampleText() + "\n\nFlags:\n"));
  for (const std::string& line : lines(help)) {
    EXPECT_TRUE(line.empty() || !isspace(line.back())) << "[" << line << "]";
  }
  const std::string flag_list = rootCommand().flagUsages();
  for (const std::string& line : lines(flag_list)) {
    // size() counts bytes, so a character outside ASCII takes up more than one of the 110.
    EXPECT_LE(line.size(), 110u) << line;
  }
  EXPECT_THAT(flag_list,
              HasSubstr("  -v, --verbose int               verbose level"));
  // This default is shown bare, while the line feed of list-sep below is shown quoted and escaped.
  EXPECT_THAT(flag_list, HasSubstr("(default [^\\.])"));
  EXPECT_THAT(flag_list, HasSubstr("(default \"\\n\")"));
  // Six spaces fill the place of "  -v, " when a flag has no short name, which keeps the long
  // names aligned.
  EXPECT_THAT(flag_list, HasSubstr("      --clear "));
}

TEST(RootCommand, ParseErrorText) {
  EXPECT_EQ(parseErrorText(Status::error("unknown flag: --foo")),
            "Error: unknown flag: --foo\n" + rootCommand().usage());
}

TEST(RootCommand, RefusesAFlagThatNamesAnEntry) {
  testing::TempDir dir;
  for (const char* name : {"-o", "-0", "-dR", "-z", "--help", "-a\nb"}) {
    testing::writeFile(dir / name);
  }
  // Nothing named "missing" is created, so the link dangles. It must still be refused, which a
  // check that follows links would not do.
  testing::makeSymlink("missing", dir / "-x");
  testing::makeDirs(dir / "-R");
  // The names are looked up in the working directory, hence the change into dir. Being declared
  // later, this object is destroyed before dir is.
  testing::ScopedChdir in(dir.path());
  const std::string kSaid =
      " is both a flag and a file here; put -- before the paths (tolvasp -p "
      "… -r … -- *)";
  struct Case {
    std::string arg;
    std::string message;  // empty: not refused
  };
  // The last row would resolve to the existing file -o by way of the directory -R, so testing only
  // whether the path exists would refuse it wrongly. -d and --dry-run are flags with no entry of
  // that name and pass.
  const Case kCases[] = {
      {"-o", "\"-o\"" + kSaid + ", or write --overwrite-mode for the flag"},
      {"-0", "\"-0\"" + kSaid + ", or write --null for the flag"},
      {"-x", "\"-x\"" + kSaid + ", or write --disable-undo for the flag"},
      {"-R", "\"-R\"" + kSaid + ", or write --recursive for the flag"},
      // No short flag of that name, or more than one letter: no long form.
      {"-z", "\"-z\"" + kSaid},
      {"-dR", "\"-dR\"" + kSaid},
      {"--help", "\"--help\"" + kSaid},
      {"-a\nb", "\"-a\\nb\"" + kSaid},
      {"-d", ""},
      {"--dry-run", ""},
      // A glob names the directory's own entries, not paths below it.
      {"-R/../-o", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arg);
    Status s = refuseFlagNamingEntry(c.arg);
    EXPECT_EQ(s.message(), c.message);
    // Checks the kind both ways: a refusal is an invalid argument, and an accepted word must not
    // be one.
    EXPECT_EQ(s.isInvalidArgument(), !c.message.empty());
  }
}

TEST(ProgramLogger, WritesBareMessagesLineByLine) {
  auto writer = std::make_shared<logging::StringWriter>();
  setUpLogging(logging::NewLineLogger(writer, "", 0));
  logging::SetLevel(logging::DEBUG, kProgramName);
  // The percent sign must come out as it is, since Info takes no format string; Errorf below does.
  logger().Info("plain 100%");
  logger().Info();
  // The message brings its own line feed, and the expected text shows that no second one is added.
  logger().Warning("ends in a newline\n");
  logger().Errorf("%d path(s)", 3);
  logging::SetLevel(logging::ERROR, kProgramName);
  logger().Info("hidden");
  logger().Error("shown");
  EXPECT_EQ(writer->text(),
            "plain 100%\n\nends in a newline\n3 path(s)\nshown\n");
  // The level belongs to the module name and outlasts this test, so it is put back to DEBUG to
  // keep later messages from being filtered.
  logging::SetLevel(logging::DEBUG, kProgramName);
}

}  // namespace
}  // namespace tolvasp
