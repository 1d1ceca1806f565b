// getOptions and getFileList on argv arrays, in process: the record of every
// run that can go on, and the Status of every problem that ends one.
// options_e2e_test.cc runs the problems through the binary for their exit
// status and streams.
#include "app/tolvasp/cli/getoptions.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tolvasp/cli/capturedlog.h"
#include "app/tolvasp/cli/cli.h"
#include "app/tolvasp/search/expand.h"
#include "logging/level.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Gives the source text of compiled expressions in order, so a list of Regex pointers can be
// compared with plain strings. Each entry is dereferenced, so a null one may not be in the list.
// With -i the text includes the "(?i)" prefix, because that is what was compiled.
std::vector<std::string> patterns(
    const std::vector<std::shared_ptr<const Regex>>& res) {
  std::vector<std::string> out;
  for (const auto& re : res) {
    out.push_back(re->pattern());
  }
  return out;
}

// googletest builds a new fixture for each test, so the log and the parsed command start fresh
// there but carry over between calls inside one test. A test that compares the log after several
// calls therefore has to clear it in between or expect it to stay empty.
class GetOptions : public ::testing::Test {
 protected:
  // The record for args; the parse and getOptions must succeed.
  Options options(const std::vector<std::string>& args) {
    // A new record for each call, so no field set by an earlier command line can make a later
    // check pass.
    Options o;
    // The checks here are EXPECT and not ASSERT because ASSERT can only return from a void
    // function. After a failure the test goes on with a record whose contents mean nothing.
    EXPECT_OK(rootCommand().parse(args, &parsed_));
    EXPECT_OK(getOptions(parsed_, &o));
    // The record is returned by value, while the parsed command stays in parsed_, where a test can
    // still look at its positional arguments.
    return o;
  }
  // What getOptions returns for args; the parse must succeed.
  Status problem(const std::vector<std::string>& args) {
    // The record is thrown away, since its contents are meaningless once getOptions fails.
    Options o;
    // A case passed here must get through the parser and be refused only by getOptions.
    // "--max-depth -1" qualifies, as it is a well-formed integer that is out of range.
    EXPECT_OK(rootCommand().parse(args, &parsed_));
    return getOptions(parsed_, &o);
  }
  // Everything captured since the fixture was built or log_ was last cleared. Tests compare it
  // exactly, so one stray message is enough to fail them.
  std::string logged() const { return log_.text(); }

  testing::CapturedLog log_;
  flags::ParsedCommand parsed_;
};

TEST_F(GetOptions, DefaultsWithOnlyAPattern) {
  Options o = options({"-p", "a"});
  EXPECT_FALSE(o.Quiet);
  // 2 is the quietest of the three levels: the case warning needs 1 or 0, and the banner and the
  // summary need 0.
  EXPECT_EQ(o.Verbose, 2);
  EXPECT_FALSE(o.Version);
  EXPECT_FALSE(o.DryRun);
  EXPECT_EQ(o.Pattern, "a");
  // ASSERT stops the test here, because the next line dereferences the pointer.
  ASSERT_NE(o.PatternRe, nullptr);
  EXPECT_EQ(o.PatternRe->pattern(), "a");
  EXPECT_EQ(o.Replacement, "");
  EXPECT_FALSE(o.Recursive);
  EXPECT_FALSE(o.IncludingDir);
  EXPECT_FALSE(o.OnlyDir);
  EXPECT_EQ(o.MaxDepth, 0);
  EXPECT_FALSE(o.IgnoreCase);
  EXPECT_FALSE(o.IgnoreExt);
  EXPECT_FALSE(o.IgnoreErr);
  // The filter defaults are regular expressions, not paths: "." matches any text with a character
  // in it, and "^\\." matches text that begins with a dot.
  EXPECT_THAT(o.IncludeFilters, ElementsAre("."));
  EXPECT_THAT(o.SkipFilters, ElementsAre("^\\."));
  EXPECT_THAT(o.ExcludeFilters, IsEmpty());
  EXPECT_THAT(patterns(o.IncludeFilterRes), ElementsAre("."));
  EXPECT_THAT(patterns(o.SkipFilterRes), ElementsAre("^\\."));
  EXPECT_THAT(o.ExcludeFilterRes, IsEmpty());
  EXPECT_FALSE(o.ListPath);
  EXPECT_EQ(o.ListPathSep, "\n");
  EXPECT_FALSE(o.ListAbsPath);
  EXPECT_FALSE(o.NatureSort);
  EXPECT_FALSE(o.ReplaceWithNR);
  EXPECT_EQ(o.StartNum, 1);
  EXPECT_EQ(o.NRWidth, 1);
  // Derived from NRWidth by putting the width between "%0" and "d": 1 gives "%01d", and 3 gives
  // "%03d".
  EXPECT_EQ(o.NRFormat, "%01d");
  EXPECT_FALSE(o.ReplaceWithKV);
  // An empty optional means that no pairs were loaded at all, which is a different state from a
  // loaded set.
  EXPECT_FALSE(o.KVs.has_value());
  EXPECT_EQ(o.KVFile, "");
  EXPECT_FALSE(o.KeepKey);
  EXPECT_EQ(o.KeyCaptIdx, 1);
  EXPECT_EQ(o.KeyMissRepl, "");
  EXPECT_EQ(o.OverwriteMode, OverwriteMode::kRefuse);
  EXPECT_FALSE(o.PathCaseInsensitive);
  EXPECT_FALSE(o.Undo);
  EXPECT_FALSE(o.ForceUndo);
  EXPECT_EQ(o.LastOpDetailFile, ".tolvasp_detail.txt");
  EXPECT_FALSE(o.DisableUndo);
  EXPECT_FALSE(o.ClearOpDetailFiles);
  // Verbose 2: no banner, summary or case warning.
  EXPECT_EQ(logged(), "");
  // The level is DEBUG although Verbose is 2. Verbosity decides which messages are issued, while
  // the logger level changes only with an effective -q.
  EXPECT_EQ(logging::GetLevel(kProgramName), logging::DEBUG);
}

// One flag's effect on the record, by its short and long spelling.
struct FlagCase {
  // Appended to "-p a", so a row lists only what it adds to the smallest valid search.
  std::vector<std::string> args;
  // The rows write their lambdas with auto&, which deduces const Options here, so a check can read
  // the record but not change it.
  std::function<bool(const Options&)> holds;
  // Label for the failure trace.
  const char* what;
};

TEST_F(GetOptions, EveryFlagShortAndLong) {
  // A row checks the field its flag sets and, where two flags are easily mixed up, that the other
  // stays off: --only-dir must leave IncludingDir false, and -d must leave Quiet false.
  const FlagCase kCases[] = {
      {{"-r", "x"}, [](auto& o) { return o.Replacement == "x"; }, "-r"},
      {{"--replacement=x"},
       [](auto& o) { return o.Replacement == "x"; },
       "--replacement"},
      {{"-R"}, [](auto& o) { return o.Recursive; }, "-R"},
      {{"--recursive"}, [](auto& o) { return o.Recursive; }, "--recursive"},
      {{"-D"}, [](auto& o) { return o.IncludingDir; }, "-D"},
      {{"--including-dir"},
       [](auto& o) { return o.IncludingDir; },
       "--including-dir"},
      {{"--only-dir"},
       [](auto& o) { return o.OnlyDir && !o.IncludingDir; },
       "--only-dir"},
      {{"--max-depth", "3"},
       [](auto& o) { return o.MaxDepth == 3; },
       "--max-depth"},
      {{"-e"}, [](auto& o) { return o.IgnoreExt; }, "-e"},
      {{"--ignore-ext"}, [](auto& o) { return o.IgnoreExt; }, "--ignore-ext"},
      {{"-E"}, [](auto& o) { return o.IgnoreErr; }, "-E"},
      {{"--ignore-err"}, [](auto& o) { return o.IgnoreErr; }, "--ignore-err"},
      {{"-l"}, [](auto& o) { return o.ListPath; }, "-l"},
      {{"--list"}, [](auto& o) { return o.ListPath; }, "--list"},
      {{"-s", ","}, [](auto& o) { return o.ListPathSep == ","; }, "-s"},
      {{"-0"}, [](auto& o) { return o.ListPathNull; }, "-0"},
      {{"--null"}, [](auto& o) { return o.ListPathNull; }, "--null"},
      {{"--files0-from", "f"},
       [](auto& o) { return o.FilesFrom == "f"; },
       "--files0-from"},
      {{"-r", "\\U${0}x"},
       [](auto& o) {
         // ReplacementText keeps what the user typed, while Replacement is the form replaceAll
         // takes. Pattern "a" matches the first letter of "ab"; the escape upper-cases both the
         // match and the literal x after it, giving "AX", and the unmatched b stays as it is, so
         // the result is "AXb".
         return o.ReplacementText == "\\U${0}x" &&
                replaceAll(*o.PatternRe, "ab", o.Replacement) == "AXb";
       },
       "-r with a case escape"},
      {{"--list-sep="},
       [](auto& o) { return o.ListPathSep.empty(); },
       "--list-sep"},
      {{"-a"}, [](auto& o) { return o.ListAbsPath; }, "-a"},
      {{"--list-abs"}, [](auto& o) { return o.ListAbsPath; }, "--list-abs"},
      {{"-N"}, [](auto& o) { return o.NatureSort; }, "-N"},
      {{"--nature-sort"},
       [](auto& o) { return o.NatureSort; },
       "--nature-sort"},
      {{"-K"}, [](auto& o) { return o.KeepKey; }, "-K"},
      {{"--keep-key"}, [](auto& o) { return o.KeepKey; }, "--keep-key"},
      {{"-m", "?"}, [](auto& o) { return o.KeyMissRepl == "?"; }, "-m"},
      {{"--key-miss-repl", "?"},
       [](auto& o) { return o.KeyMissRepl == "?"; },
       "--key-miss-repl"},
      {{"-I", "3"}, [](auto& o) { return o.KeyCaptIdx == 3; }, "-I"},
      {{"--key-capt-idx=2"},
       [](auto& o) { return o.KeyCaptIdx == 2; },
       "--key-capt-idx"},
      {{"-n", "0"}, [](auto& o) { return o.StartNum == 0; }, "-n"},
      {{"--start-num", "42"},
       [](auto& o) { return o.StartNum == 42; },
       "--start-num"},
      {{"--nr-width", "3"},
       [](auto& o) { return o.NRWidth == 3 && o.NRFormat == "%03d"; },
       "--nr-width"},
      {{"-o", "1"},
       [](auto& o) { return o.OverwriteMode == OverwriteMode::kOverwrite; },
       "-o"},
      {{"--overwrite-mode", "2"},
       [](auto& o) { return o.OverwriteMode == OverwriteMode::kSkip; },
       "--overwrite-mode"},
      {{"-w"}, [](auto& o) { return o.PathCaseInsensitive; }, "-w"},
      {{"--case-insensitive-path"},
       [](auto& o) { return o.PathCaseInsensitive; },
       "--case-insensitive-path"},
      {{"-W"}, [](auto& o) { return !o.PathCaseInsensitive; }, "-W"},
      {{"-x"}, [](auto& o) { return o.DisableUndo; }, "-x"},
      {{"--disable-undo"},
       [](auto& o) { return o.DisableUndo; },
       "--disable-undo"},
      {{"-d"}, [](auto& o) { return o.DryRun && !o.Quiet; }, "-d"},
      {{"--dry-run"}, [](auto& o) { return o.DryRun; }, "--dry-run"},
      {{"-q"}, [](auto& o) { return o.Quiet; }, "-q"},
      {{"--quiet"}, [](auto& o) { return o.Quiet; }, "--quiet"},
      {{"-v", "1"}, [](auto& o) { return o.Verbose == 1; }, "-v"},
      {{"--verbose=0"}, [](auto& o) { return o.Verbose == 0; }, "--verbose"},
      {{"-i"}, [](auto& o) { return o.IgnoreCase; }, "-i"},
      {{"--ignore-case"},
       [](auto& o) { return o.IgnoreCase; },
       "--ignore-case"},
      {{"-F", "x"},
       [](auto& o) {
         return o.ExcludeFilters == std::vector<std::string>{"x"};
       },
       "-F"},
      {{"--exclude-filters", "x,y"},
       [](auto& o) {
         // One value is split at its commas, and the compiled list must have the same entries in
         // the same order as the text list.
         return o.ExcludeFilters == std::vector<std::string>{"x", "y"} &&
                patterns(o.ExcludeFilterRes) == o.ExcludeFilters;
       },
       "--exclude-filters"},
      {{"-f", "x"},
       [](auto& o) {
         // A filter given on the command line replaces the default "." and is not added to it.
         return o.IncludeFilters == std::vector<std::string>{"x"};
       },
       "-f"},
      {{"--include-filters=x", "-f", "y"},
       [](auto& o) {
         // Repeating the flag adds to the list in command line order, whichever spelling is used;
         // only the default is dropped.
         return o.IncludeFilters == std::vector<std::string>{"x", "y"};
       },
       "--include-filters"},
      {{"-S", "x"},
       [](auto& o) { return o.SkipFilters == std::vector<std::string>{"x"}; },
       "-S"},
      {{"--skip-filters", "\"a,b\""},
       [](auto& o) {
         // Double quotes inside the value protect a comma, so this is the single expression a,b
         // and not two filters.
         return o.SkipFilters == std::vector<std::string>{"a,b"} &&
                patterns(o.SkipFilterRes) == o.SkipFilters;
       },
       "--skip-filters"},
  };
  for (const FlagCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // A pattern is mandatory in a search, so each row gets one; without it getOptions would fail
    // before the flag under test mattered.
    std::vector<std::string> args = {"-p", "a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // EXPECT lets the remaining rows run after a failure, and the trace names the row that failed.
    EXPECT_TRUE(c.holds(options(args)));
  }
}

TEST_F(GetOptions, QuietIsOffInADryRun) {
  // The dry run wins over -q, whose point would be lost if the planned renames were hidden.
  // Verbose 0 is added to make this visible: the banner and summary can only appear if the logger
  // was not lowered to ERROR.
  Options o = options({"-q", "-d", "-p", "a", "-v", "0"});
  EXPECT_FALSE(o.Quiet);
  EXPECT_TRUE(o.DryRun);
  EXPECT_EQ(logging::GetLevel(kProgramName), logging::DEBUG);
  EXPECT_THAT(logged(), HasSubstr("tolvasp v2.15.0\n"));
  EXPECT_THAT(logged(), HasSubstr("          dry run: true\n"));
}

TEST_F(GetOptions, QuietSetsTheErrorLevelAndSilencesTheSummary) {
  // The same -v 0 that prints the banner and summary without -q. Here they are held back by the
  // ERROR level, and the record still says Verbose 0.
  Options o = options({"-q", "-p", "a", "-v", "0"});
  EXPECT_TRUE(o.Quiet);
  EXPECT_EQ(logging::GetLevel(kProgramName), logging::ERROR);
  EXPECT_EQ(logged(), "");
}

TEST_F(GetOptions, UndoModeIgnoresEverythingElse) {
  struct Case {
    std::vector<std::string> args;
    // Expected ForceUndo. Undo itself is expected in each row, so -U alone has to switch on both.
    bool force;
  };
  // The rows carry values that a search refuses: an expression that does not compile, verbose 9
  // and a number width of 0. They pass because undo is decided first and the rest is never
  // validated. Undo also wins over --clear and -V.
  const Case kCases[] = {
      {{"-u"}, false},
      {{"--undo", "-p", "(", "--clear", "-V"}, false},
      {{"-U", "-v", "9"}, true},
      {{"--force-undo", "-u", "--nr-width", "0"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options o = options(c.args);
    EXPECT_TRUE(o.Undo);
    EXPECT_EQ(o.ForceUndo, c.force);
    EXPECT_FALSE(o.ClearOpDetailFiles);
    EXPECT_FALSE(o.Version);
    // Undo still needs the name of the detail file, so this field is filled although the search
    // options are not.
    EXPECT_EQ(o.LastOpDetailFile, ".tolvasp_detail.txt");
    EXPECT_EQ(o.Pattern, "");
    EXPECT_EQ(o.PatternRe, nullptr);
    // The flag's default is 2, so 0 shows that the field was left at the record's own initial
    // value and the flag was not copied.
    EXPECT_EQ(o.Verbose, 0);
    EXPECT_THAT(o.IncludeFilters, IsEmpty());
  }
  // Dry run and quiet are the exception: undo reads both, with the same rule that -d turns -q off.
  Options o = options({"-u", "-d", "-q"});
  EXPECT_TRUE(o.DryRun);
  EXPECT_FALSE(o.Quiet);
  o = options({"-u", "-q"});
  EXPECT_TRUE(o.Quiet);
  // Covers all the calls above, as the log is not cleared anywhere in this test.
  EXPECT_EQ(logged(), "");
}

TEST_F(GetOptions, ClearModeReadsDepthAndRecursion) {
  // --clear wins over -V and needs no pattern. Depth and recursion are read because clearing walks
  // directories as a search does.
  Options o = options({"--clear", "-R", "--max-depth", "3", "-V", "-d"});
  EXPECT_TRUE(o.ClearOpDetailFiles);
  EXPECT_TRUE(o.Recursive);
  EXPECT_EQ(o.MaxDepth, 3);
  EXPECT_TRUE(o.DryRun);
  EXPECT_FALSE(o.Version);  // and no version report was printed
  EXPECT_FALSE(o.Undo);
  EXPECT_EQ(o.LastOpDetailFile, ".tolvasp_detail.txt");
  EXPECT_EQ(o.PatternRe, nullptr);
  o = options({"--clear"});
  EXPECT_FALSE(o.Recursive);
  EXPECT_EQ(o.MaxDepth, 0);
  EXPECT_EQ(o.FilesFrom, "");
  // "-" is only recorded here. getSearchPaths gives it the meaning of standard input when it reads
  // the names.
  EXPECT_EQ(options({"--clear", "--files0-from", "-"}).FilesFrom, "-");
  EXPECT_EQ(logged(), "");
}

TEST_F(GetOptions, IgnoreCasePrefixesEveryExpression) {
  // -v 0 makes the summary print so that its pattern line can be checked, and -W keeps the case
  // warning out of the log.
  Options o = options(
      {"-i", "-p", "abc", "-f", "x", "-S", "y", "-F", "z", "-v", "0", "-W"});
  // Pattern and the filter lists keep the user's text; only the compiled expressions get "(?i)".
  // Code that shows or compares these must choose the right one, and the summary shows the
  // compiled pattern.
  EXPECT_EQ(o.Pattern, "abc");
  EXPECT_EQ(o.PatternRe->pattern(), "(?i)abc");
  EXPECT_THAT(patterns(o.IncludeFilterRes), ElementsAre("(?i)x"));
  EXPECT_THAT(patterns(o.SkipFilterRes), ElementsAre("(?i)y"));
  EXPECT_THAT(patterns(o.ExcludeFilterRes), ElementsAre("(?i)z"));
  EXPECT_THAT(o.IncludeFilters, ElementsAre("x"));
  EXPECT_THAT(logged(), HasSubstr("   search pattern: (?i)abc\n"));
  EXPECT_TRUE(o.PatternRe->search("xABCx"));
}

TEST_F(GetOptions, BannerAndSummaryAtVerboseZero) {
  // Neither -w nor -W is given, so the case warning appears between banner and summary. The empty
  // -f leaves no include filters and their line is omitted, while the skip line shows the default.
  // The two -F values are joined with a comma and a space.
  options({"-p", "a.b", "-r", "c", "-v", "0", "-R", "--max-depth", "2", "-D",
           "-F", "x", "-F", "y", "-f", "", "-o", "2", "-x"});
  // The whole text is compared, so the order of banner, warning and summary, each blank line and
  // the alignment of the labels are all fixed by this test.
  EXPECT_EQ(logged(),
            "tolvasp v2.15.0\n"
            "https://github.com/quarmodex4/tolvasp\n"
            "\n"
            "\n"
            "If the file system where the search path locates is FAT32 or "
            "NTFS (most on Windows),\n"
            "please use -w/--case-insensitive-path to correctly check file "
            "overwrites!\n"
            "\n"
            "---------------- main options ------------------------\n"
            "\n"
            "search mode:\n"
            " recursively rename: true\n"
            "      maximum depth: 2 (0 for no limit)\n"
            "  include directory: true\n"
            "     only directory: false\n"
            "\n"
            "path filters and search pattern:\n"
            "   search pattern: a.b\n"
            "      replacement: c\n"
            "      ignore case: false\n"
            "\n"
            "     skip filters: ^\\.\n"
            "  exclude filters: x, y\n"
            "\n"
            "path overwrite checking:\n"
            "  case-insensitive path: false\n"
            "         overwrite mode: 2 (do not rename)\n"
            "\n"
            "miscellaneous:\n"
            "     disable undo: true\n"
            "  only list paths: false\n"
            "          dry run: false\n"
            "\n");
}

TEST_F(GetOptions, OverwriteModeNamesInTheSummary) {
  // An empty -S removes the default skip filter, which makes its summary line disappear, and -w
  // answers the question the case warning raises, so the warning is gone too.
  options({"-p", "a", "-v", "0", "-w", "-S", ""});
  EXPECT_THAT(logged(), HasSubstr("  case-insensitive path: true\n"
                                  "         overwrite mode: 0 (reporting "
                                  "error)\n"));
  EXPECT_THAT(logged(), Not(HasSubstr("skip filters")));
  EXPECT_THAT(logged(), Not(HasSubstr("FAT32")));
  // Without this the text of the first call would still be in the log and could satisfy the next
  // check.
  log_.clear();
  options({"-p", "a", "-v", "0", "-o", "1", "-W"});
  EXPECT_THAT(logged(), HasSubstr("         overwrite mode: 1 (overwrite)\n"));
}

TEST_F(GetOptions, CaseWarningOnlyAtVerboseOneOrZero) {
  struct Case {
    std::vector<std::string> args;
    bool warned;
  };
  // The warning needs three things at once: verbose 1 or 0, neither -w nor -W, and no -q. An
  // explicit -W silences it although it leaves the record as the default does, so getOptions has
  // to tell a given flag from a default.
  const Case kCases[] = {
      {{"-v", "1"}, true},
      {{"-v", "0"}, true},
      {{}, false},
      {{"-v", "2"}, false},
      {{"-v", "1", "-W"}, false},
      {{"-v", "1", "-w"}, false},
      {{"-v", "1", "-q"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    log_.clear();
    std::vector<std::string> args = {"-p", "a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    options(args);
    const std::string kWarning =
        "\nIf the file system where the search path locates is FAT32 or NTFS "
        "(most on Windows),\nplease use -w/--case-insensitive-path to "
        "correctly check file overwrites!\n\n";
    // Looks for the warning inside the log and does not compare the whole, because at verbose 0
    // the banner and summary surround it.
    EXPECT_EQ(logged().find(kWarning) != std::string::npos, c.warned)
        << logged();
  }
  log_.clear();
  options({"-p", "a", "-v", "1"});
  // At verbose 1 the warning is all there is: banner and summary need 0.
  EXPECT_EQ(logged(),
            "\nIf the file system where the search path locates is FAT32 or "
            "NTFS (most on Windows),\nplease use -w/--case-insensitive-path to "
            "correctly check file overwrites!\n\n");
}

TEST_F(GetOptions, FilterValuesThatNameExistingEntries) {
  testing::TempDir dir;
  testing::writeFile(dir / "notes.txt");
  testing::makeDirs(dir / "sub");
  // Filter values are looked up relative to the working directory. cd is declared after dir, so it
  // is destroyed before the directory is.
  testing::ScopedChdir cd(dir.path());

  // Of these seven values two give a warning. ".", "./" and ".." exist but are exempt, "missing"
  // names nothing, and an existing name given to -S is not reported. The warnings come in the
  // order include, exclude, and the values are used as expressions all the same.
  Options o = options({"-p", "a", "-f", ".,./,..", "-f", "notes.txt", "-S",
                       "notes.txt", "-F", "sub", "-F", "missing"});
  EXPECT_THAT(o.IncludeFilters, ElementsAre(".", "./", "..", "notes.txt"));
  EXPECT_EQ(logged(),
            "Seems you are using wildcard for -f/--include-filters? Make sure "
            "using regular expression: notes.txt\n"
            "Seems you are using wildcard for -F/--exclude-filters? Make sure "
            "using regular expression: sub\n");
  // A file where a directory would be names nothing: no warning.
  log_.clear();
  options({"-p", "a", "-f", "notes.txt/x"});
  EXPECT_EQ(logged(), "");
}

TEST_F(GetOptions, EmptyListArgumentsGiveNoFilters) {
  // An empty value is an empty list, which replaces the default with nothing. It differs from an
  // empty element, as in "a,", which is refused as a missing value.
  Options o = options({"-p", "a", "-f", "", "-S", ""});
  EXPECT_THAT(o.IncludeFilters, IsEmpty());
  EXPECT_THAT(o.IncludeFilterRes, IsEmpty());
  EXPECT_THAT(o.SkipFilters, IsEmpty());
  EXPECT_THAT(o.SkipFilterRes, IsEmpty());
}

TEST_F(GetOptions, MissingGroupsGetOneWarningUnlessListing) {
  const std::string kWarning =
      "replacement refers to groups $2, ${x}, which the pattern does not "
      "have\n";
  // The pattern has group 1 only, so $1 is fine. $2 occurs twice but is named once, and the
  // missing groups are listed in the order they first appear.
  options({"-p", "(a)", "-r", "$2${x}$1$2"});
  EXPECT_EQ(logged(), kWarning);
  log_.clear();
  options({"-l", "-p", "(a)", "-r", "$2${x}"});
  EXPECT_EQ(logged(), "");
  // With -q the warning falls below the ERROR level. It is a warning and no failure, so the run
  // goes on in all three calls.
  options({"-q", "-p", "(a)", "-r", "$2${x}"});
  EXPECT_EQ(logged(), "");
}

TEST_F(GetOptions, AscendingIntegerSymbol) {
  struct Case {
    std::string replacement;
    bool nr;
  };
  // The symbol counts only in braces, without spaces, and in all lower or all upper case; mixed
  // case is left as ordinary text.
  const Case kCases[] = {
      {"{nr}", true},  {"a{NR}b", true}, {"{Nr}", false},
      {"{nR}", false}, {"{ nr}", false}, {"nr", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.replacement);
    EXPECT_EQ(options({"-p", "a", "-r", c.replacement}).ReplaceWithNR, c.nr);
  }
  // Without {nr}, or when listing, a width over the limit is accepted.
  EXPECT_EQ(options({"-p", "a", "--nr-width", "2000000"}).NRWidth, 2000000);
  // Listing skips the limit but still detects {nr} and builds the format, so a width above the
  // limit can be present in a listing record.
  Options o = options({"-p", "a", "-r", "{nr}", "-l", "--nr-width=2000000"});
  EXPECT_TRUE(o.ReplaceWithNR);
  EXPECT_EQ(o.NRFormat, "%02000000d");
  // The limit is inclusive: 1000000 passes here, and 1000001 is refused in the table of problems
  // below.
  EXPECT_EQ(options({"-p", "a", "-r", "{nr}", "--nr-width", "1000000"}).NRWidth,
            1000000);
}

TEST_F(GetOptions, KeyValueChecksAreSkippedWhenListing) {
  // Outside listing this would fail, as pattern "a" has no group for the key and no file is given.
  // With -l the whole step is skipped and ReplaceWithKV stays false even though {kv} is there,
  // unlike ReplaceWithNR, which is still set.
  Options o = options({"-p", "a", "-r", "{kv}", "-l"});
  EXPECT_FALSE(o.ReplaceWithKV);
  EXPECT_FALSE(o.KVs.has_value());
  // The file name is recorded but not opened, so neither a missing file nor the missing -r matters
  // when listing.
  o = options({"-p", "a", "-k", "pairs.tsv", "-l"});
  EXPECT_EQ(o.KVFile, "pairs.tsv");
  EXPECT_FALSE(o.ReplaceWithKV);
  // The capture index is range-checked only against the groups with {kv}.
  EXPECT_EQ(options({"-p", "a", "-I", "5"}).KeyCaptIdx, 5);
  EXPECT_EQ(logged(), "");
}

// One problem that ends a run: its message, its kind, and what was logged
// before it (warnings and key-value notes, in order).
struct ProblemCase {
  std::vector<std::string> args;
  std::string message;
  // Compared exactly, so a row that leaves this empty also states that nothing was logged before
  // the problem.
  std::string logged = "";
  // Rows set this only where the cause is a file that cannot be read; a refused value keeps the
  // default.
  ErrorKind kind = ErrorKind::kInvalidArgument;
};

TEST_F(GetOptions, EveryProblemIsAStatusInValidationOrder) {
  const std::string kPattern =
      "flag -p/--pattern needed. type \"tolvasp -h\" for usage and examples.";
  const std::string kVerbose3 =
      "illegal value of flag --verbose: 3, only 0/1/2 allowed";
  // The index defaults to 1 and pattern "a" has no groups, so 1 exceeds 0 without -I being given.
  const std::string kGroups0 =
      "value of flag -I/--key-capt-idx exceeds the 0 capturing group(s) in "
      "the pattern";
  // Used by two rows that differ only in -q: the notes logged on the way vanish, but the Status is
  // the same.
  const std::string kNoPairs =
      "read key-value file: stat pairs.tsv: No such file or directory";
  // Rows with two faults pin the order. The pattern comes first, then include, skip and exclude
  // filters whatever their order on the command line, then the key-value checks, verbose,
  // overwrite mode and maximum depth. So {kv} without a group is reported before verbose 3, and
  // verbose 7 before overwrite mode -2. Moving a check in getOptions changes which message wins
  // and what was logged before it, such as the banner that precedes a bad depth at verbose 0.
  const ProblemCase kCases[] = {
      {{}, kPattern},
      {{"-p", "", "-r", "x"}, kPattern},
      {{"-p", "("},
       "illegal regular expression for search pattern: (: missing ): ("},
      {{"-i", "-p", "a(", "-f", "("},
       "illegal regular expression for search pattern: a(: missing ): a("},
      {{"-p", "*.JPG"},
       "illegal regular expression for search pattern: *.JPG: missing "
       "argument to repetition operator: *",
       "Are you using wildcard for -p/--pattern? It should be regular "
       "expression: *.JPG\n"},
      {{"-p", "a", "-f", "a,"}, "value of flag -f/--include-filters missing"},
      {{"-p", "a", "-f", "*.txt"},
       "illegal regular expression for include filter: *.txt",
       "Are you using wildcard for -f/--include-filters? It should be regular "
       "expression: *.txt\n"},
      {{"-p", "a", "-f", "notes.txt", "-f", "[", "-S", "("},
       "illegal regular expression for include filter: [",
       "Seems you are using wildcard for -f/--include-filters? Make sure "
       "using regular expression: notes.txt\n"},
      {{"-p", "a", "-S", ",x"}, "value of flag -S/--skip-filters missing"},
      {{"-p", "a", "-S", "notes.txt,(x"},
       "illegal regular expression for skip filter: (x"},
      {{"-p", "a", "-F", "\"\""}, "value of flag -F/--exclude-filters missing"},
      {{"-p", "a", "-F", "(", "-f", "("},
       "illegal regular expression for include filter: ("},
      {{"-p", "a", "-F", "("},
       "illegal regular expression for exclude filter: ("},
      {{"-p", "a", "-k", "pairs.tsv"},
       "flag -r/--replacement needed when given flag -k/--kv-file"},
      {{"-p", "a", "-r", "{Kv}", "-k", "pairs.tsv"},
       "replacement symbol \"{kv}\"/\"{KV}\" not found in value of flag "
       "-r/--replacement when flag -k/--kv-file given"},
      {{"-p", "a", "-I", "0"},
       "value of flag --key-capt-idx should be greater than 0"},
      {{"-p", "a", "--nr-width", "0"},
       "value of flag --nr-width should be greater than 0"},
      {{"-p", "a", "-r", "{nr}", "--nr-width", "1000001"},
       "value of flag --nr-width should not exceed 1000000"},
      {{"-p", "a", "-r", "{kv}", "-v", "3"}, kGroups0},
      {{"-p", "(a)", "-r", "{kv}"},
       "since replacement symbol \"{kv}\"/\"{KV}\" found in value of flag "
       "-r/--replacement, tab-delimited key-value file should be given by "
       "flag -k/--kv-file"},
      {{"-p", "(a)", "-r", "{kv}", "-k", "pairs.tsv", "-K", "-m", "?"},
       kNoPairs,
       "flag -m/--key-miss-repl ignored when flag -K/--keep-key given\n"
       "read key-value file: pairs.tsv\n",
       ErrorKind::kNotFound},
      {{"-q", "-p", "(a)", "-r", "{kv}", "-k", "pairs.tsv", "-K", "-m", "?"},
       kNoPairs,
       "",
       ErrorKind::kNotFound},
      {{"-p", "(a)", "-r", "{kv}", "-k", "notes.txt"},
       "no valid data in key-value file: notes.txt",
       "read key-value file: notes.txt\n"},
      {{"-p", "(a)", "-r", "{kv}", "-k", "|printf 'a\\tb\\nc\\td'", "-v", "3"},
       kVerbose3,
       "read key-value file: |printf 'a\\tb\\nc\\td'\n"
       "2 pairs of key-value loaded\n"},
      {{"-l", "-p", "(a)", "-r", "{kv}", "-k", "pairs.tsv", "-v", "3"},
       kVerbose3},
      {{"-p", "a", "--verbose=-1"},
       "value of flag --verbose should be greater than or equal to 0"},
      {{"-p", "a", "-o", "-2", "-v", "7"},
       "illegal value of flag --verbose: 7, only 0/1/2 allowed"},
      {{"-p", "a", "--overwrite-mode", "-2"},
       "value of flag --overwrite-mode should be greater than or equal to 0"},
      {{"-p", "a", "-o", "3"},
       "illegal value of flag -o/--overwrite-mode: 3, only 0/1/2 allowed"},
      {{"-p", "a", "-wW", "-v", "0"},
       "the flag -w/--case-insensitive-path and -W/--case-sensitive-path are "
       "incompatible",
       "tolvasp v2.15.0\nhttps://github.com/quarmodex4/tolvasp\n\n"},
      {{"-p", "a", "--max-depth", "-1", "-v", "0", "-W"},
       "value of flag --max-depth should be greater than or equal to 0",
       "tolvasp v2.15.0\nhttps://github.com/quarmodex4/tolvasp\n\n"},
      {{"--clear", "--max-depth", "-1"},
       "value of flag --max-depth should be greater than or equal to 0"},
      {{"-p", "a", "-n", "-1", "-W"},
       "value of flag --start-num should be greater than or equal to 0"},
  };
  testing::TempDir dir;
  // notes.txt exists but holds no pairs, and pairs.tsv is deliberately absent; the rows rely on
  // both. A -k value that starts with | takes its pairs from the output of a command, so that row
  // needs no file: printf writes two lines and two pairs are loaded.
  testing::writeFile(dir / "notes.txt");
  testing::ScopedChdir cd(dir.path());
  for (const ProblemCase& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The log is compared exactly for each row, so what the previous row logged has to go first.
    log_.clear();
    Status s = problem(c.args);
    EXPECT_EQ(s.message(), c.message);
    EXPECT_EQ(s.kind(), c.kind) << s.message();
    EXPECT_EQ(logged(), c.logged);
  }
}

TEST_F(GetOptions, NameFormsAreBuiltOnceWhenAsked) {
  Options plain = options({"-p", "a"});
  // A null form means that new names are used as they are, so code that applies it must check the
  // pointer first.
  EXPECT_EQ(plain.NewNameForm, nullptr);
  EXPECT_EQ(plain.Normalization, Normalization::kNone);
  EXPECT_FALSE(plain.Ascii);
  Options nfc = options({"-p", "a", "--normalize=nfc"});
  EXPECT_EQ(nfc.Normalization, Normalization::kNFC);
  ASSERT_NE(nfc.NewNameForm, nullptr);
  // The letter e followed by the combining acute accent U+0301, three bytes. NFC composes them
  // into the single character U+00E9, two bytes in UTF-8.
  std::string name = "e\xcc\x81";
  nfc.NewNameForm->apply(&name);
  EXPECT_EQ(name, "\xc3\xa9");
  Options nfd = options({"-p", "a", "--normalize", "nfd"});
  EXPECT_EQ(nfd.Normalization, Normalization::kNFD);
  Options ascii = options({"-p", "a", "--ascii"});
  EXPECT_TRUE(ascii.Ascii);
  ASSERT_NE(ascii.NewNameForm, nullptr);
  // Accented letters are reduced to their base letters, here ğ to g and ç to c; plain ASCII
  // letters pass through unchanged.
  name = "Ağaç";
  ascii.NewNameForm->apply(&name);
  EXPECT_EQ(name, "Agac");
  // The value must match nfc or nfd exactly: upper case, another form and an empty value are all
  // refused, the last one not being taken as "no normalization".
  for (const char* bad :
       {"--normalize=NFC", "--normalize=nfkc", "--normalize="}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(problem({"-p", "a", bad}).message(),
                HasSubstr("illegal value of flag --normalize: "));
  }
  EXPECT_EQ(problem({"-p", "a", "--normalize=nfkc"}).message(),
            "illegal value of flag --normalize: \"nfkc\", only nfc/nfd "
            "allowed");
}

// The pattern of --fix-conflicts comes only after "=": a flag or a path
// that follows is never taken for it. -o 1 would replace, which suffixes
// are there to avoid.
TEST_F(GetOptions, FixConflictsTakesItsPatternAfterEqualsOnly) {
  // If the flag took the next argument, "-p" would become its pattern and the search would have
  // none. Pattern being "x" proves that it did not.
  Options o = options({"--fix-conflicts", "-p", "x", "-W"});
  EXPECT_TRUE(o.FixConflicts);
  // No flag asked for this: --fix-conflicts switches it on, and the plain search further down
  // leaves it off.
  EXPECT_TRUE(o.Chains);
  EXPECT_EQ(o.Pattern, "x");
  // The default pattern, split into the text before the number, the text after it and the
  // zero-padded width. Width 0 means no padding, as with %d; "_%02d" below gives "_", no text
  // after and 2.
  EXPECT_EQ(o.ConflictSuffix, (SuffixPattern{" (", ")", 0}));
  EXPECT_FALSE(o.Portable);

  o = options({"-p", "x", "--fix-conflicts", "dir", "--portable", "-W"});
  EXPECT_TRUE(o.FixConflicts);
  EXPECT_TRUE(o.Portable);
  // The word after the flag is still a search path.
  EXPECT_THAT(parsed_.positional(), ElementsAre("dir"));

  o = options({"-p", "x", "--fix-conflicts=_%02d", "-o", "2", "-W"});
  EXPECT_EQ(o.ConflictSuffix, (SuffixPattern{"_", "", 2}));
  EXPECT_EQ(o.OverwriteMode, OverwriteMode::kSkip);

  o = options({"-p", "x", "-W"});
  EXPECT_FALSE(o.FixConflicts);
  EXPECT_FALSE(o.Chains);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An empty value after "=" is an error and does not select the default pattern. The slash is
  // refused because the suffix becomes part of a file name.
  const Case cases[] = {
      {{"-p", "x", "--fix-conflicts", "-o", "1", "-W"},
       "the flag --fix-conflicts and -o/--overwrite-mode 1 are incompatible"},
      {{"-p", "x", "--fix-conflicts=", "-W"},
       "invalid pattern of flag --fix-conflicts: \"\": it must hold exactly "
       "one %d or %0Nd and no /"},
      {{"-p", "x", "--fix-conflicts=%s", "-W"},
       "invalid pattern of flag --fix-conflicts: \"%s\": it must hold exactly "
       "one %d or %0Nd and no /"},
      {{"-p", "x", "--fix-conflicts=/%d", "-W"},
       "invalid pattern of flag --fix-conflicts: \"/%d\": it must hold "
       "exactly one %d or %0Nd and no /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Status s = problem(c.args);
    EXPECT_TRUE(s.isInvalidArgument());
    EXPECT_EQ(s.message(), c.message);
  }
}

TEST_F(GetOptions, TheParsersOwnFailuresComeBackAsTheyAre) {
  // ASSERT, since the getters below read parsed_ and would prove nothing after a failed parse.
  ASSERT_OK(rootCommand().parse({"-p", "a"}, &parsed_));
  bool b = true;
  Status s = getFlagBool(parsed_, "no-such-flag", &b);
  EXPECT_FALSE(s.ok());
  std::string text;
  // The flag exists but holds an integer, so reading it as a string is a type error. The pattern
  // read as an integer below is the reverse case.
  Status wrong = getFlagString(parsed_, "verbose", &text);
  EXPECT_FALSE(wrong.ok());
  int64_t n = 0;
  EXPECT_FALSE(getFlagPositiveInt(parsed_, "pattern", &n).ok());
  // The flag was not given, so the getter returns its default, 2, which passes the check for a
  // positive value.
  EXPECT_OK(getFlagPositiveInt(parsed_, "verbose", &n));
  EXPECT_EQ(n, 2);
}

TEST_F(GetOptions, VersionModeIsAValueAndAsksNothing) {
  // The bad pattern and verbose 9 go unnoticed because version mode ends the work before either is
  // validated. It comes after undo and clear, which win over -V when combined with it.
  const std::vector<std::string> kArgs[] = {
      {"-V"},
      {"--version", "-p", "("},
      {"-q", "-V", "-v", "9"},
  };
  for (const auto& args : kArgs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ::testing::internal::CaptureStdout();
    Options o = options(args);
    // Ends the capture begun before the call; googletest allows one at a time, so this has to run
    // before the next row starts another. Empty output shows that the report is left to the
    // driver.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(o.Version);
    EXPECT_FALSE(o.Undo);
    EXPECT_FALSE(o.ClearOpDetailFiles);
    EXPECT_EQ(o.PatternRe, nullptr);
    EXPECT_EQ(logged(), "");
  }
}

// The paths for args that must all be acceptable; failing arguments are tested on getFileList
// directly.
std::vector<std::string> fileList(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  EXPECT_OK(getFileList(args, &paths));
  return paths;
}

TEST(GetFileList, NoArgumentsIsTheWorkingDirectory) {
  EXPECT_THAT(fileList({}), ElementsAre("."));
}

TEST(GetFileList, NormalizesInOrderAndKeepsDuplicates) {
  testing::TempDir dir;
  testing::makeDirs(dir / "a/b");
  testing::writeFile(dir / "f");
  // One link to a directory and one to nothing. Both come back under their own names, since
  // arguments are checked with lstat, which looks at the link itself and so accepts a dangling
  // one.
  testing::makeSymlink("a", dir / "link");
  testing::makeSymlink("nowhere", dir / "dangling");
  testing::ScopedChdir cd(dir.path());
  // "a/b/", "a//b" and "a/./b" all become "a/b" and are all kept, so the result has as many
  // entries as there are arguments.
  EXPECT_THAT(
      fileList({"a/b/", "./f", "a//b", "link", "dangling", ".", "a/./b"}),
      ElementsAre("a/b", "f", "a/b", "link", "dangling", ".", "a/b"));
  // An absolute argument stays absolute and loses only its trailing slash.
  EXPECT_THAT(fileList({dir.path() + "/a/"}), ElementsAre(dir.path() + "/a"));
}

TEST(GetFileList, TheFirstBadArgumentIsTheProblem) {
  testing::TempDir dir;
  testing::writeFile(dir / "f");
  testing::ScopedChdir cd(dir.path());
  // The arguments are checked one by one from the left, so the position decides and not the kind
  // of problem: an empty argument before a missing one is reported, and a missing one before an
  // empty one is too. In "f/x" the parent is a plain file, which gives a different error from a
  // name that does not exist.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    ErrorKind kind;
  } const kCases[] = {
      {{"f", ""},
       "empty search path; use . to select the current directory",
       ErrorKind::kInvalidArgument},
      {{"", "missing"},
       "empty search path; use . to select the current directory",
       ErrorKind::kInvalidArgument},
      {{"f", "missing", ""},
       "lstat missing: No such file or directory",
       ErrorKind::kNotFound},
      {{"f/x"}, "lstat f/x: Not a directory", ErrorKind::kNotDirectory},
      {{std::string(5000, 'a')},
       "lstat " + std::string(5000, 'a') + ": File name too long",
       ErrorKind::kIOError},
  };
  for (const Case& c : kCases) {
    // Cut to 80 characters because one row has an argument of 5000.
    SCOPED_TRACE(::testing::PrintToString(c.args).substr(0, 80));
    std::vector<std::string> paths;
    Status s = getFileList(c.args, &paths);
    EXPECT_EQ(s.message(), c.message);
    EXPECT_EQ(s.kind(), c.kind);
  }
}

// The search paths from a file of NUL-separated names.
class GetSearchPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makeDirs(dir_ / "d");
    // A name with a newline in it, which must come through whole: only a NUL byte separates names.
    testing::writeFile(dir_ / "nl\nx");
  }
  // Writes names to the list file and reads them back through FilesFrom. The relative name "list"
  // works because cd_ has already entered the directory.
  Status paths(const std::string& names, const std::vector<std::string>& args,
               std::vector<std::string>* out) {
    testing::writeFile(dir_ / "list", names);
    Options o;
    o.FilesFrom = "list";
    return getSearchPaths(o, args, out);
  }
  testing::TempDir dir_;
  // Must stay below dir_: members are initialized in the order they are declared, and this one
  // uses dir_.path().
  testing::ScopedChdir cd_{dir_.path()};
};

TEST_F(GetSearchPaths, NamesEndAtNulBytesAndTheLastMayLackOne) {
  using namespace std::string_literals;
  // The s suffix builds the strings with their length, so the NUL bytes inside them survive; a
  // plain literal would stop at the first one.
  struct Case {
    std::string names;
    std::vector<std::string> want;
  } const kCases[] = {
      {"d\0nl\nx\0"s, {"d", "nl\nx"}},
      {"d/\0nl\nx"s, {"d", "nl\nx"}},
      {"d\0d\0"s, {"d", "d"}},
      {"", {}},  // no names, no search; not the working directory
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    // Starts with an old entry to show that the result replaces the contents and is not appended
    // to them. The row without names depends on this, as its result must be empty.
    std::vector<std::string> out = {"stale"};
    EXPECT_OK(paths(c.names, {}, &out));
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(GetSearchPaths, WithoutAFileTheArgumentsAreThePaths) {
  std::vector<std::string> out;
  // A default record has an empty FilesFrom, which selects the arguments, and they are normalized
  // as in getFileList.
  EXPECT_OK(getSearchPaths(Options(), {"d/"}, &out));
  EXPECT_THAT(out, ElementsAre("d"));
  EXPECT_OK(getSearchPaths(Options(), {}, &out));
  EXPECT_THAT(out, ElementsAre("."));
}

TEST_F(GetSearchPaths, Problems) {
  using namespace std::string_literals;
  // Two adjacent NUL bytes, or a single one alone in the file, enclose an empty name, which is
  // refused like an empty argument; only a file of no bytes means no names. Unlike the value of
  // -k, "|echo d" is taken as a file name and simply not found.
  struct Case {
    std::string from;
    // Written to "list" for each row, even where from names something else and the contents go
    // unread.
    std::string names;
    std::vector<std::string> args;
    std::string message;
    ErrorKind kind;
  } const kCases[] = {
      {"list",
       "d\0"s,
       {"d"},
       "flag --files0-from cannot be used together with search paths on the "
       "command line",
       ErrorKind::kInvalidArgument},
      {"list",
       "d\0\0d"s,
       {},
       "empty search path; use . to select the current directory",
       ErrorKind::kInvalidArgument},
      {"list",
       "\0"s,
       {},
       "empty search path; use . to select the current directory",
       ErrorKind::kInvalidArgument},
      {"list",
       "d\0missing"s,
       {},
       "lstat missing: No such file or directory",
       ErrorKind::kNotFound},
      // A plain file only: no command, no directory.
      {"|echo d",
       "",
       {},
       "read --files0-from |echo d: No such file or directory",
       ErrorKind::kNotFound},
      {"d",
       "",
       {},
       "read --files0-from d: Is a directory",
       ErrorKind::kIOError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.from + " " + ::testing::PrintToString(c.names));
    testing::writeFile(dir_ / "list", c.names);
    Options o;
    o.FilesFrom = c.from;
    std::vector<std::string> out;
    Status s = getSearchPaths(o, c.args, &out);
    EXPECT_EQ(s.message(), c.message);
    EXPECT_EQ(s.kind(), c.kind);
  }
}

}  // namespace
}  // namespace tolvasp
