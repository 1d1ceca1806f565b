/*
 * Checks the command-line parser by feeding it argument vectors and comparing values, positionals,
 * messages and help text with expected results. Most parse tests go through a shared flag table
 * and a helper that copies the parsed values into a plain struct, with one wrapper for input that
 * must parse and one for input that must fail. Tests of the argument check, the help flag, the
 * accessors and the usage layout call the command directly, some with a small table of their own.
 * Case tables put the arguments into the failure trace, so a failing row can be identified.
 */
#include "app/tolvasp/cli/flags.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp::flags {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The rows cover the four value types, with and without a short name and with zero and non-zero
// defaults. Order, names and defaults matter: FlagUsagesLayout compares the whole printed list,
// and the error tests compare display names such as "-v, --verbose". The blank space around the
// long text is deliberate input.
Command testCommand() {
  return Command("tool", "a test tool", "\nlong help  \n\n",
                 "  example\n      tool -h",
                 {
                     boolFlag("quiet", 'q', false, "be quiet"),
                     intFlag("verbose", 'v', 2, "verbose level"),
                     boolFlag("recursive", 'R', false, "recurse"),
                     boolFlag("dry-run", 'd', false, "preview"),
                     stringFlag("pattern", 'p', "", "search pattern"),
                     intFlag("max-depth", 0, 0, "maximum depth"),
                     listFlag("include-filters", 'f', {"."}, "include filters"),
                     listFlag("exclude-filters", 'F', {}, "exclude filters"),
                     stringFlag("list-sep", 's', "\n", "separator"),
                 });
}

// What one parse gave, for compact expectations.
struct Got {
  // The initial values are not the table's defaults: verbose starts at 0 here but is 2 in the
  // table, so a value that was never copied shows up. There is no field for list-sep, so parseInto
  // does not read it.
  bool quiet = false;
  int64_t verbose = 0;
  bool recursive = false;
  bool dry_run = false;
  std::string pattern;
  int64_t max_depth = 0;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::vector<std::string> positional;
};

// The command is static because it is immutable and can serve every call; it also outlives the
// local ParsedCommand, which keeps a pointer to it.
Status parseInto(const std::vector<std::string>& args, Got* got) {
  static const Command cmd = testCommand();
  ParsedCommand parsed;
  Status s = cmd.parse(args, &parsed);
  // After a failed parse the contents of parsed are unspecified, so the getters must not run; got
  // keeps its initial values.
  if (!s.ok()) {
    return s;
  }
  EXPECT_OK(parsed.getBool("quiet", &got->quiet));
  EXPECT_OK(parsed.getInt("verbose", &got->verbose));
  EXPECT_OK(parsed.getBool("recursive", &got->recursive));
  EXPECT_OK(parsed.getBool("dry-run", &got->dry_run));
  EXPECT_OK(parsed.getString("pattern", &got->pattern));
  EXPECT_OK(parsed.getInt("max-depth", &got->max_depth));
  EXPECT_OK(parsed.getStringList("include-filters", &got->include));
  EXPECT_OK(parsed.getStringList("exclude-filters", &got->exclude));
  got->positional = parsed.positional();
  return Status();
}

// Uses EXPECT rather than ASSERT because the fatal form returns without a value and cannot be used
// in a function that returns Got. After a failed parse the caller goes on with an unfilled Got, so
// its own checks may fail as well.
Got mustParse(const std::vector<std::string>& args) {
  Got got;
  Status s = parseInto(args, &got);
  EXPECT_TRUE(s.ok()) << s.message();
  return got;
}

// Also pins the kind of failure, so callers need to compare only the text.
std::string parseError(const std::vector<std::string>& args) {
  Got got;
  Status s = parseInto(args, &got);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(s.isInvalidArgument());
  return s.message();
}

TEST(Flags, DefaultsWhenNothingIsGiven) {
  Got g = mustParse({});
  EXPECT_FALSE(g.quiet);
  // 2 can come only from the flag table, since Got starts at 0.
  EXPECT_EQ(g.verbose, 2);
  EXPECT_EQ(g.pattern, "");
  EXPECT_THAT(g.include, ElementsAre("."));
  EXPECT_THAT(g.exclude, IsEmpty());
  EXPECT_THAT(g.positional, IsEmpty());
}

// One '=' after the name is a separator and the rest is the value, so "-p==" gives "=" and
// "--pattern=a=b" gives "a=b". A flag that needs a value takes the next argument even if it looks
// like a flag or is empty. In "-Rdpx", R and d are switches and p takes the remaining "x". A
// repeated string flag keeps the last value.
TEST(Flags, ValueSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::string pattern;
  };
  const Case kCases[] = {
      {{"--pattern", "a"}, "a"}, {{"--pattern=a"}, "a"},
      {{"-p", "a"}, "a"},        {{"-pa"}, "a"},
      {{"-p=a"}, "a"},           {{"--pattern=a=b"}, "a=b"},
      {{"-p=="}, "="},           {{"--pattern="}, ""},
      {{"-p", "-R"}, "-R"},      {{"--pattern", "--quiet"}, "--quiet"},
      {{"-p", ""}, ""},          {{"-p", "x", "-p", "y"}, "y"},
      {{"-Rdpx"}, "x"},          {{"-Rdp", "x"}, "x"},
      {{"-Rp=x"}, "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(mustParse(c.args).pattern, c.pattern);
  }
}

TEST(Flags, SwitchesAndClusters) {
  Got g = mustParse({"-Rd"});
  EXPECT_TRUE(g.recursive);
  EXPECT_TRUE(g.dry_run);
  EXPECT_FALSE(g.quiet);

  // v needs a value, so it ends the cluster and takes "0". Zero differs from the default of 2,
  // which proves that an explicit zero is stored.
  g = mustParse({"-Rqv0"});
  EXPECT_TRUE(g.recursive);
  EXPECT_TRUE(g.quiet);
  EXPECT_EQ(g.verbose, 0);

  struct Case {
    std::vector<std::string> args;
    bool quiet;
  };
  // The last two rows hold the same two settings in opposite order: the later one wins.
  const Case kCases[] = {
      {{"--quiet"}, true},
      {{"-q"}, true},
      {{"--quiet=false"}, false},
      {{"--quiet=true"}, true},
      {{"--quiet=0"}, false},
      {{"--quiet=F"}, false},
      {{"-q=false"}, false},
      {{"-q", "--quiet=false"}, false},
      {{"--quiet=false", "-q"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(mustParse(c.args).quiet, c.quiet);
  }
}

// A switch takes a value only after '='. If it took the next argument, "-q dir" would swallow a
// positional.
TEST(Flags, BoolDoesNotTakeTheNextArgument) {
  Got g = mustParse({"-q", "false"});
  EXPECT_TRUE(g.quiet);
  EXPECT_THAT(g.positional, ElementsAre("false"));
}

TEST(Flags, IntValues) {
  struct Case {
    std::string arg;
    int64_t value;
  };
  // The last row has a magnitude one above INT64_MAX, so it fails in a parser that reads the
  // digits as a positive int64_t and negates afterwards.
  const Case kCases[] = {
      {"0", 0},
      {"-3", -3},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(mustParse({"--verbose", c.arg}).verbose, c.value);
    // Joined to the short name, a sign belongs to the value: "-v-3" is -3, not a cluster
    // containing '-' and '3'.
    EXPECT_EQ(mustParse({"-v" + c.arg}).verbose, c.value);
  }
  // max-depth has no short name, so it is checked only in its long form.
  EXPECT_EQ(mustParse({"--max-depth=5"}).max_depth, 5);
}

// A lone "-" and an empty argument are positionals, not malformed flags, and the order is kept
// across the flags between them.
TEST(Flags, PositionalArgumentsMixAnywhere) {
  Got g = mustParse({"a", "-p", "x", "b", "-R", "-", "", "c"});
  EXPECT_EQ(g.pattern, "x");
  EXPECT_TRUE(g.recursive);
  EXPECT_THAT(g.positional, ElementsAre("a", "b", "-", "", "c"));
}

// Only the first "--" is consumed as the terminator; the later one is an ordinary positional.
TEST(Flags, DoubleDashEndsTheFlags) {
  Got g = mustParse({"-q", "--", "-R", "--pattern", "--"});
  EXPECT_TRUE(g.quiet);
  EXPECT_FALSE(g.recursive);
  EXPECT_THAT(g.positional, ElementsAre("-R", "--pattern", "--"));
}

TEST(Flags, CheckSeesOnlyTheArgumentsReadAsFlags) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> checked;
  };
  // In the first row each flag takes its neighbour as value, so "-R", "-q" and "-1" are skipped.
  // In the second, "-qRp" is asked about once as a whole cluster and "-d" is the value of p.
  const Case kCases[] = {
      // Values, also those that look like flags, are not asked about.
      {{"-p", "-R", "--pattern", "-q", "-v", "-1"}, {"-p", "--pattern", "-v"}},
      {{"-p-R", "--pattern=-q", "-qRp", "-d"},
       {"-p-R", "--pattern=-q", "-qRp"}},
      {{"a", "-", "-q", "--", "-R", "--"}, {"-q"}},
      // Unknown and malformed flags are asked about before they fail.
      {{"-z"}, {"-z"}},
      {{"---x"}, {"---x"}},
  };
  static const Command cmd = testCommand();
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Fresh for each row, because the callback appends to it. The status of the parse is dropped
    // since the last two rows are meant to fail; what counts is that the check ran first.
    std::vector<std::string> checked;
    ParsedCommand parsed;
    (void)cmd.parse(c.args, &parsed, [&](std::string_view arg) {
      checked.emplace_back(arg);
      return Status();
    });
    EXPECT_EQ(checked, c.checked);
  }
}

TEST(Flags, CheckFailureEndsTheParse) {
  static const Command cmd = testCommand();
  std::vector<std::string> checked;
  ParsedCommand parsed;
  Status s =
      cmd.parse({"-q", "-R", "-z", "-d"}, &parsed, [&](std::string_view arg) {
        // Recorded before the decision, so the refused "-R" is in the list too. The absence of
        // "-z" shows that the parse stopped there, before the unknown flag could give its own
        // error.
        checked.emplace_back(arg);
        return arg == "-R" ? Status::error("refused") : Status();
      });
  EXPECT_EQ(s.message(), "refused");
  EXPECT_THAT(checked, ElementsAre("-q", "-R"));
}
TEST(Flags, ListOccurrencesAccumulateAndReplaceTheDefault) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> include;
  };
  // The first occurrence replaces the default ".", later ones append. An empty text has no fields
  // but still counts as an occurrence, so it leaves an empty list, whereas a quoted empty field
  // gives one empty string. Blanks are kept, and a trailing comma adds an empty field.
  const Case kCases[] = {
      {{"-f", "a"}, {"a"}},
      {{"-f", "a", "-f", "b"}, {"a", "b"}},
      {{"-f", "a,b", "--include-filters=c"}, {"a", "b", "c"}},
      {{"-f", ""}, {}},
      {{"-f", "", "-f", "x"}, {"x"}},
      {{"-f", "a,"}, {"a", ""}},
      {{"-f", ","}, {"", ""}},
      {{"-f", "\"A{2,}\""}, {"A{2,}"}},
      {{"-f", "\"a\"\"b\",c"}, {"a\"b", "c"}},
      {{"-f", "\"\""}, {""}},
      {{"-f", " a , b"}, {" a ", " b"}},
      {{"-f", "\"x\","}, {"x", ""}},
      {{"-f", "^\\.,.html"}, {"^\\.", ".html"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(mustParse(c.args).include, c.include);
  }
}

TEST(Flags, SplitCsvRecordErrors) {
  // In the fourth text the two quotes after a read as one escaped quote, so the field is never
  // closed. The last one has a quote inside an unquoted second field.
  const std::string kCases[] = {"a\"b", "\"abc", "\"a\"b", "x,\"a\"\"",
                                "a,b\""};
  for (const std::string& text : kCases) {
    SCOPED_TRACE(text);
    std::vector<std::string> out;
    Status s = splitCsvRecord(text, &out);
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(s.isInvalidArgument());
  }
}

// A flag with an optional value takes one only after "=", and alone takes
// its implicit value; the next argument stays a flag or a positional.
TEST(Flags, OptionalValueComesOnlyAfterEquals) {
  // Needs its own table, as the shared one has no flag with an optional value. Declared outside
  // the loop so that it outlives each ParsedCommand.
  const Command cmd("tool", "", "", "",
                    {optionalValueFlag("fix", "", "(%d)", "fix names"),
                     stringFlag("pattern", 'p', "", "search pattern")});
  struct Case {
    std::vector<std::string> args;
    std::string fix;
    bool changed;
    std::string pattern;
    std::vector<std::string> positional;
  };
  const Case cases[] = {
      {{}, "", false, "", {}},
      {{"--fix"}, "(%d)", true, "", {}},
      {{"--fix", "-p", "x"}, "(%d)", true, "x", {}},
      {{"--fix", "dir"}, "(%d)", true, "", {"dir"}},
      {{"--fix=_%02d", "dir"}, "_%02d", true, "", {"dir"}},
      {{"--fix="}, "", true, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParsedCommand parsed;
    ASSERT_OK(cmd.parse(c.args, &parsed));
    std::string fix, pattern;
    EXPECT_OK(parsed.getString("fix", &fix));
    EXPECT_OK(parsed.getString("pattern", &pattern));
    EXPECT_EQ(fix, c.fix);
    // Tells "--fix=" from no flag at all: both give an empty string, but only the first counts as
    // changed.
    EXPECT_EQ(parsed.changed("fix"), c.changed);
    EXPECT_EQ(pattern, c.pattern);
    EXPECT_EQ(parsed.positional(), c.positional);
  }
  // The widest entry, "  -p, --pattern string", has 22 characters and the help text starts three
  // columns later. The --fix entry has 20, hence five spaces.
  EXPECT_NE(cmd.flagUsages().find("      --fix[=string]     fix names\n"),
            std::string::npos)
      << cmd.flagUsages();
}

TEST(Flags, ParseErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages are compared in full, so any change of wording must be made here too. Columns count
  // from 1: in x,"a"b the stray b is at column 6. An unknown long flag is reported without its
  // value, an unknown short one with its whole cluster. Blanks are not trimmed from numbers, so "
  // 1" is refused.
  const Case kCases[] = {
      {{"--foo"}, "unknown flag: --foo"},
      {{"--foo=1"}, "unknown flag: --foo"},
      {{"-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"-Rz"}, "unknown shorthand flag: 'z' in -Rz"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
      {{"-Rp"}, "flag needs an argument: 'p' in -Rp"},
      {{"--pattern"}, "flag needs an argument: --pattern"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      // A control character in an argument is escaped: the error stays one
      // line.
      {{"--fo\no"}, "unknown flag: --\"fo\\no\""},
      {{"-Rz\n"}, "unknown shorthand flag: 'z' in \"-Rz\\n\""},
      {{"---\t"}, "bad flag syntax: \"---\\t\""},
      {{"-v", "x"},
       "invalid argument \"x\" for \"-v, --verbose\" flag: not a number"},
      {{"--verbose="},
       "invalid argument \"\" for \"-v, --verbose\" flag: not a number"},
      {{"-v1.5"},
       "invalid argument \"1.5\" for \"-v, --verbose\" flag: not a number"},
      {{"-v", "9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"-v, --verbose\" flag: "
       "value out of range for a 64-bit integer"},
      {{"--max-depth", " 1"},
       "invalid argument \" 1\" for \"--max-depth\" flag: not a number"},
      {{"--quiet=yes"},
       "invalid argument \"yes\" for \"-q, --quiet\" flag: not a boolean (use "
       "true or false)"},
      {{"-f", "a\"b"},
       "invalid argument \"a\\\"b\" for \"-f, --include-filters\" flag: bare "
       "\" in non-quoted field at column 2"},
      {{"-f", "\"ab"},
       "invalid argument \"\\\"ab\" for \"-f, --include-filters\" flag: "
       "missing closing \" in quoted field starting at column 1"},
      {{"-F", "x,\"a\"b"},
       "invalid argument \"x,\\\"a\\\"b\" for \"-F, --exclude-filters\" flag: "
       "extraneous \" or text after a closing quote at column 6"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parseError(c.args), c.message);
  }
}

TEST(Flags, HelpFlagIsAddedAndRecognised) {
  const Command cmd = testCommand();
  // The constructor appends the help flag after the caller's rows, so it is last in the table and
  // in the printed list.
  ASSERT_EQ(cmd.flags().back().name, "help");
  EXPECT_EQ(cmd.flags().back().shorthand, 'h');
  EXPECT_EQ(cmd.flags().back().help, "help for tool");
  const std::vector<std::string> kHelp[] = {
      {"-h"}, {"--help"}, {"-Rh"}, {"-p", "x", "--help", "a"}};
  for (const auto& args : kHelp) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ParsedCommand parsed;
    ASSERT_OK(cmd.parse(args, &parsed));
    EXPECT_TRUE(parsed.helpRequested());
  }
  ParsedCommand parsed;
  // The flag is given here but its value is false: helpRequested follows the value, not whether
  // the flag occurred.
  ASSERT_OK(cmd.parse({"--help=false"}, &parsed));
  EXPECT_FALSE(parsed.helpRequested());
  // A parse error wins over a help request.
  EXPECT_FALSE(cmd.parse({"-h", "--nope"}, &parsed).ok());
}

TEST(Flags, AccessorsCheckNameAndType) {
  const Command cmd = testCommand();
  ParsedCommand parsed;
  ASSERT_OK(cmd.parse({"-v", "1"}, &parsed));
  // Starts as true so that a failed getter that wrote false would be noticed below.
  bool b = true;
  int64_t n = 0;
  std::string s;
  std::vector<std::string> list;
  Status st = parsed.getBool("nope", &b);
  EXPECT_TRUE(st.isInvalidArgument());
  EXPECT_EQ(st.message(), "flag --nope is not defined");
  st = parsed.getBool("verbose", &b);
  EXPECT_EQ(st.message(), "flag --verbose is of type int, not bool");
  EXPECT_EQ(parsed.getInt("pattern", &n).message(),
            "flag --pattern is of type string, not int");
  EXPECT_EQ(parsed.getString("include-filters", &s).message(),
            "flag --include-filters is of type strings, not string");
  EXPECT_EQ(parsed.getStringList("quiet", &list).message(),
            "flag --quiet is of type bool, not strings");
  EXPECT_TRUE(b);  // untouched on failure
  EXPECT_OK(parsed.getInt("verbose", &n));
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(parsed.changed("verbose"));
  EXPECT_FALSE(parsed.changed("quiet"));
  EXPECT_FALSE(parsed.changed("nope"));
  // A default-constructed result has a null command pointer; the getter must report a failure
  // rather than follow it.
  EXPECT_FALSE(ParsedCommand().getBool("quiet", &b).ok());
}

TEST(Flags, FlagUsagesLayout) {
  const Command cmd = testCommand();
  // Help texts line up three columns after the widest entry, at column 34. Defaults that are
  // false, 0, empty text or an empty list are not shown; a string default is quoted and escaped so
  // that a newline stays on one line. The list has no final newline.
  const std::string kExpected =
      "  -q, --quiet                     be quiet\n"
      "  -v, --verbose int               verbose level (default 2)\n"
      "  -R, --recursive                 recurse\n"
      "  -d, --dry-run                   preview\n"
      "  -p, --pattern string            search pattern\n"
      "      --max-depth int             maximum depth\n"
      "  -f, --include-filters strings   include filters (default [.])\n"
      "  -F, --exclude-filters strings   exclude filters\n"
      "  -s, --list-sep string           separator (default \"\\n\")\n"
      "  -h, --help                      help for tool";
  EXPECT_EQ(cmd.flagUsages(), kExpected);
}

TEST(Flags, FlagUsagesWrapAndTrim) {
  const Command cmd(
      "t", "", "", "",
      {stringFlag("name", 'n', "",
                  "one two three four five six seven eight nine ten eleven "),
       listFlag("list", 'l', {"a,b", "c\"d"}, "x"),
       boolFlag("long", 0, false,
                "a-word-that-is-longer-than-the-column-is and more")});
  // The text column starts at 23, leaving 27 of the 50 columns; "one two three four five six"
  // fills exactly 27. The 40-character word cannot fit and is kept whole, running past the limit.
  // List defaults are printed in comma-separated form, with quotes around "a,b" and a doubled
  // inner quote.
  EXPECT_EQ(cmd.flagUsages(50),
            "  -n, --name string    one two three four five six\n"
            "                       seven eight nine ten eleven\n"
            "  -l, --list strings   x (default [\"a,b\",\"c\"\"d\"])\n"
            "      --long           a-word-that-is-longer-than-the-column-is\n"
            "                       and more\n"
            "  -h, --help           help for t");
  // Too narrow for wrapping: each help text stays on its line.
  EXPECT_EQ(cmd.flagUsages(30).find("one two three four five six seven"), 23u);
}

TEST(Flags, UsageAndHelpTexts) {
  const Command cmd("t", "short", "\nlong  \n\n", "  ex\n      t -x",
                    {boolFlag("x", 'x', false, "an x")});
  const std::string kUsage =
      "Usage:\n"
      "  t [flags]\n"
      "\n"
      "Examples:\n"
      "  ex\n"
      "      t -x\n"
      "\n"
      "Flags:\n"
      "  -x, --x      an x\n"
      "  -h, --help   help for t\n";
  // The flag list itself ends without a newline, so usage must add the last one.
  EXPECT_EQ(cmd.usage(), kUsage);
  // Only trailing white space of the long text is dropped; its leading newline stays.
  EXPECT_EQ(cmd.help(), "\nlong\n\n" + kUsage);
}

TEST(Flags, QuoteEscapes) {
  EXPECT_EQ(quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  // Byte 0xff is not a control byte and passes through unchanged. Where char is signed it is
  // negative, so a plain "less than 0x20" test would wrongly escape it.
  EXPECT_EQ(quote("\xff"), "\"\xff\"");
}

}  // namespace
}  // namespace tolvasp::flags
