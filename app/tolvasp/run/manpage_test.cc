// The manual page doc/tolvasp.1 against the program: every flag of the
// table with its short name and value type, the defaults, the version and
// the history file names; and it formats without warnings.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "app/history/log/historylog.h"
#include "app/tolvasp/cli/cli.h"
#include "app/tolvasp/run/version.h"
#include "app/tolvasp/search/options.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::findProgram;
using testing::splitLines;

using flags::Flag;
using flags::FlagType;

const std::string kPagePath = TOLVASP_SOURCE_DIR "/doc/tolvasp.1";

// Roff text as it reads: font escapes dropped, \- and \e as - and \, \&
// dropped.
std::string plain(std::string text) {
  RE2::GlobalReplace(&text, R"(\\f[BIRP])", "");
  RE2::GlobalReplace(&text, R"(\\&)", "");
  RE2::GlobalReplace(&text, R"(\\-)", "-");
  RE2::GlobalReplace(&text, R"(\\e)", "\\\\");
  return text;
}

// The lines of a section, from its .SH line to the next one.
std::vector<std::string> section(const std::string& page,
                                 std::string_view name) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : splitLines(page)) {
    if (line.rfind(".SH ", 0) == 0) {
      in = line == ".SH " + std::string(name);
      continue;
    }
    if (in) {
      out.push_back(line);
    }
  }
  return out;
}

// One .TP entry: the tag line and the body up to the next entry or heading.
struct Entry {
  std::string tag;
  std::string body;
};

std::vector<Entry> entries(const std::vector<std::string>& section_lines) {
  std::vector<Entry> out;
  bool want_tag = false;
  bool in_entry = false;
  for (const std::string& line : section_lines) {
    if (line == ".TP") {
      want_tag = true;
      continue;
    }
    if (want_tag) {
      out.push_back({plain(line), ""});
      want_tag = false;
      in_entry = true;
      continue;
    }
    if (line.rfind(".SS", 0) == 0 || line == ".PP") {
      in_entry = false;
    }
    if (in_entry) {
      out.back().body += plain(line) + "\n";
    }
  }
  return out;
}

// "-v, --verbose int" as the flag list of -h shows it.
std::string expectedTag(const Flag& f) {
  std::string tag =
      f.shorthand != 0 ? std::string("-") + f.shorthand + ", " : std::string();
  tag += "--" + f.name;
  if (f.implicit_value) {
    tag += "[=" + std::string(flags::typeName(f.type())) + "]";
  } else if (f.type() != FlagType::kBool) {
    tag += " " + std::string(flags::typeName(f.type()));
  }
  return tag;
}

class ManPage : public ::testing::Test {
 protected:
  std::string page_ = testing::readFile(kPagePath);
};

TEST_F(ManPage, OptionsListEveryFlagOnceWithItsNamesAndType) {
  const std::vector<Entry> options = entries(section(page_, "OPTIONS"));
  const std::vector<Flag>& table = rootCommand().flags();
  for (const Flag& f : table) {
    SCOPED_TRACE(f.name);
    int found = 0;
    for (const Entry& e : options) {
      found += e.tag == expectedTag(f);
    }
    EXPECT_EQ(found, 1) << "no entry \"" << expectedTag(f) << "\"";
  }
  // No entry for a flag that is gone.
  EXPECT_EQ(options.size(), table.size());
}

TEST_F(ManPage, OptionsGiveTheDefaultOfEveryValue) {
  const std::vector<Entry> options = entries(section(page_, "OPTIONS"));
  for (const Flag& f : rootCommand().flags()) {
    if (f.type() == FlagType::kBool) {
      continue;
    }
    SCOPED_TRACE(f.name);
    for (const Entry& e : options) {
      if (e.tag != expectedTag(f)) {
        continue;
      }
      std::string shown;
      ASSERT_TRUE(RE2::PartialMatch(e.body, R"(Default:\s*(\S+))", &shown))
          << e.body;
      if (f.type() == FlagType::kInt) {
        EXPECT_EQ(shown,
                  std::to_string(std::get<int64_t>(f.default_value)) + ".");
      }
    }
  }
}

// The help once had -w "automatically switched on on Windows", which the
// manual denies; both now say the same.
TEST_F(ManPage, HelpAndManualAgreeThatOnlyTheUserSwitchesOnW) {
  const std::string kSaid = "Nothing switches this on automatically";
  const flags::Command& cmd = rootCommand();
  const std::string& w =
      cmd.flags()[cmd.findLong("case-insensitive-path")].help;
  EXPECT_TRUE(w.ends_with(kSaid)) << w;
  const std::vector<Entry> options = entries(section(page_, "OPTIONS"));
  int found = 0;
  for (const Entry& e : options) {
    if (e.tag == "-w, --case-insensitive-path") {
      ++found;
      EXPECT_NE(e.body.find(kSaid + ".\n"), std::string::npos) << e.body;
    }
  }
  EXPECT_EQ(found, 1);
  // The help as the binary prints it, the typos of its old texts gone.
  const testing::RunResult help = testing::runTool({"-h"});
  EXPECT_EQ(help.out, helpText());
  for (const std::string& text : {help.out, page_}) {
    for (const char* gone : {"on Windows", "on by default", "switched on",
                             "swiched", "prefered", "-p '\"A{2,}\"'"}) {
      EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    }
  }
}

TEST_F(ManPage, TitleNamesTheVersion) {
  std::string title;
  for (const std::string& line : splitLines(page_)) {
    if (line.rfind(".TH ", 0) == 0) {
      title = line;
    }
  }
  EXPECT_NE(title.find(std::string("\"tolvasp ") + kVersion + "\""),
            std::string::npos)
      << title;
}

TEST_F(ManPage, FilesNameTheHistoryLogAndItsTemporaryFiles) {
  std::string files;
  for (const std::string& line : section(page_, "FILES")) {
    files += plain(line) + "\n";
  }
  EXPECT_NE(files.find(std::string(".I ") + kHistoryFileName + "\n"),
            std::string::npos)
      << files;
  EXPECT_NE(files.find(std::string(".IR ") + kHistoryFileName +
                       std::string(kHistoryTempInfix) + " N\n"),
            std::string::npos)
      << files;
}

TEST_F(ManPage, GroffReportsNothing) {
  const std::string groff = findProgram("groff");
  if (groff.empty()) {
    GTEST_SKIP() << "groff is not installed";
  }
  const testing::RunResult r =
      testing::run({groff, "-ww", "-z", "-man", kPagePath});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(ManPage, ManShowsItWithoutWarnings) {
  const std::string man = findProgram("man");
  if (man.empty()) {
    GTEST_SKIP() << "man is not installed";
  }
  testing::RunOptions opts;
  opts.env = {"MANWIDTH=80"};
  const testing::RunResult r =
      testing::run({man, "--warnings", "-l", kPagePath}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("--kv-file"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tolvasp
