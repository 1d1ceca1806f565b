#include "app/tolvasp/cli/completion.h"

#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "app/tolvasp/cli/cli.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::findProgram;

using flags::Flag;
using flags::FlagType;
using Words = std::set<std::string>;

const flags::Command& root() {
  return rootCommand();
}

// The flag table as the scripts must offer it.
struct TableFlags {
  Words names;        // every "-q" and "--quiet"
  Words longs;        // every "--quiet"
  Words with_value;   // the names of flags that take a value
  std::string bools;  // the short names of switches
};

TableFlags tableFlags() {
  TableFlags t;
  for (const Flag& f : root().flags()) {
    std::vector<std::string> names = {"--" + f.name};
    if (f.shorthand != 0) {
      names.push_back(std::string("-") + f.shorthand);
      if (f.type() == FlagType::kBool) {
        t.bools += f.shorthand;
      }
    }
    for (const std::string& n : names) {
      t.names.insert(n);
      // An optional value comes only after "=", never as the next word.
      if (f.type() != FlagType::kBool && !f.implicit_value) {
        t.with_value.insert(n);
      }
    }
    t.longs.insert("--" + f.name);
  }
  return t;
}

Words splitWords(std::string_view text, char sep) {
  Words out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > pos) {
      out.emplace(text.substr(pos, end - pos));
    }
    pos = end + 1;
  }
  return out;
}

std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

TEST(Completion, TheTableCanBeWrittenIntoScripts) {
  EXPECT_OK(checkCompletable(root()));
  struct Case {
    const char* command;
    Flag flag;
  };
  const Case kCases[] = {
      {"tool", flags::boolFlag("two words", 'a', false, "")},
      {"tool", flags::boolFlag("-dash", 'a', false, "")},
      {"tool", flags::boolFlag("quote'", 'a', false, "")},
      {"tool", flags::boolFlag("ok", '$', false, "")},
      {"tool", flags::boolFlag("ok", '-', false, "")},
      {"to ol", flags::boolFlag("ok", 'a', false, "")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.flag.name);
    const flags::Command cmd(c.command, "", "", "", {c.flag});
    EXPECT_TRUE(checkCompletable(cmd).isInvalidArgument());
  }
}

// The generated files in the build tree are the ones of the current table;
// the install test checks that these are what gets installed.
TEST(Completion, BuildWritesTheScriptsOfTheTable) {
  const std::string dir = TOLVASP_COMPLETION_DIR;
  EXPECT_EQ(testing::readFile(dir + "/bash/tolvasp"), bashCompletion(root()));
  EXPECT_EQ(testing::readFile(dir + "/zsh/_tolvasp"), zshCompletion(root()));
  EXPECT_EQ(testing::readFile(dir + "/fish/tolvasp.fish"),
            fishCompletion(root()));
}

TEST(Completion, BashScriptOffersTheFlagTable) {
  const TableFlags table = tableFlags();
  const std::string script = bashCompletion(root());

  std::string words;
  ASSERT_TRUE(RE2::PartialMatch(
      script,
      R"(\[\[ \$cur == -\* \]\]; then\n\s*COMPREPLY=\(\$\(compgen -W '([^']*)')",
      &words));
  EXPECT_EQ(splitWords(words, ' '), table.names);

  // The arms of `case $prev` are the flags that take a value.
  re2::StringPiece rest(script);
  std::string arm;
  Words value_names;
  const RE2 arm_re(R"((?m)^        (-[-|A-Za-z0-9]+)\)$)");
  while (RE2::FindAndConsume(&rest, arm_re, &arm)) {
    Words names = splitWords(arm, '|');
    value_names.insert(names.begin(), names.end());
  }
  EXPECT_EQ(value_names, table.with_value);

  std::string bools;
  ASSERT_TRUE(
      RE2::PartialMatch(script, R"(!= \*\[!([A-Za-z0-9]+)\]\*)", &bools));
  EXPECT_EQ(std::set<char>(bools.begin(), bools.end()),
            std::set<char>(table.bools.begin(), table.bools.end()));
}

TEST(Completion, ZshScriptOffersTheFlagTable) {
  const TableFlags table = tableFlags();
  // '(-v --verbose)'{-v+,--verbose=}'[...' or '(--clear)--clear[...'
  const RE2 pair_re(
      R"(^  '[^']*'\{-([A-Za-z0-9])(\+?),--([A-Za-z0-9][-\w]*)(=?)\}'\[)");
  // --name=-[ takes an optional value after "=" only.
  const RE2 long_re(R"(^  '(?:\([^)]*\)|\*)--([A-Za-z0-9][-\w]*)(=?)(-?)\[)");
  Words names, with_value;
  for (const std::string& line : splitWords(zshCompletion(root()), '\n')) {
    if (line.rfind("  '", 0) != 0 || line == "  '*:search path:_files'") {
      continue;
    }
    SCOPED_TRACE(line);
    std::string s, s_value, l, l_value, optional;
    if (RE2::PartialMatch(line, pair_re, &s, &s_value, &l, &l_value)) {
      EXPECT_EQ(s_value.empty(), l_value.empty());
      names.insert("-" + s);
      if (!s_value.empty()) {
        with_value.insert("-" + s);
      }
    } else {
      ASSERT_TRUE(RE2::PartialMatch(line, long_re, &l, &l_value, &optional));
    }
    names.insert("--" + l);
    if (!l_value.empty() && optional.empty()) {
      with_value.insert("--" + l);
    }
  }
  EXPECT_EQ(names, table.names);
  EXPECT_EQ(with_value, table.with_value);
}

TEST(Completion, FishScriptOffersTheFlagTable) {
  const TableFlags table = tableFlags();
  const RE2 line_re(
      R"(^complete -c tolvasp(?: -s ([A-Za-z0-9]))? -l ([A-Za-z0-9][-\w]*))"
      R"(( -r -F| -x(?: -a '[^']*')?)? -d '.*'$)");
  Words names, with_value;
  for (const std::string& line : splitWords(fishCompletion(root()), '\n')) {
    if (line.rfind("#", 0) == 0) {
      continue;
    }
    SCOPED_TRACE(line);
    std::string s, l, value;
    ASSERT_TRUE(RE2::FullMatch(line, line_re, &s, &l, &value));
    std::vector<std::string> flag_names = {"--" + l};
    if (!s.empty()) {
      flag_names.push_back("-" + s);
    }
    for (const std::string& n : flag_names) {
      names.insert(n);
      if (!value.empty()) {
        with_value.insert(n);
      }
    }
  }
  EXPECT_EQ(names, table.names);
  EXPECT_EQ(with_value, table.with_value);
}

// A command line to complete: the words before the cursor and the word
// under it (the last, possibly empty).
struct Line {
  std::vector<std::string> words;
  Words expected;
};

// What each script must offer in a directory holding names.tsv,
// "with space.txt" and sub/: -- and - give the flags, a switch is followed by a
// search path (a file or directory), the key-value file and the file of
// search paths take a file, the two levels take 0, 1 or 2, and every other
// value is free text with nothing to offer.
class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(dir_ / "names.tsv");
    testing::writeFile(dir_ / "with space.txt");
    testing::makeDirs(dir_ / "sub");
  }

  // The files of the directory as a shell offers them: fish marks the
  // directory, zsh quotes a word as it is inserted.
  struct Offered {
    std::string_view dir;
    std::string_view spaced;
  };
  static constexpr Offered kBashFiles = {"sub", "with space.txt"};
  static constexpr Offered kFishFiles = {"sub/", "with space.txt"};
  static constexpr Offered kZshFiles = {"sub", "with\\ space.txt"};

  static Words files(const Offered& offered) {
    return {"names.tsv", std::string(offered.dir), std::string(offered.spaced)};
  }

  // One line per name of every flag, then the special cases.
  static std::vector<Line> lines(const Offered& offered, bool help_ends_line) {
    const TableFlags table = tableFlags();
    std::vector<Line> out = {
        {{"tolvasp", "--"}, table.longs},
        {{"tolvasp", "-"}, table.names},
        {{"tolvasp", "--kv"}, {"--kv-file"}},
        {{"tolvasp", "-Rk", ""}, files(offered)},
        {{"tolvasp", "-Rp", ""}, {}},
        {{"tolvasp", "-p", "x", ""}, files(offered)},
        {{"tolvasp", "-k", "n"}, {"names.tsv"}},
    };
    for (const Flag& f : root().flags()) {
      Words expected;
      // A flag whose value is optional takes it after "=" only: the next
      // word is a search path, as after a switch.
      if (f.type() == FlagType::kBool || f.implicit_value) {
        if (!(help_ends_line && f.name == "help")) {
          expected = files(offered);
        }
      } else if (f.name == "kv-file" || f.name == "files0-from" ||
                 f.name == "renames-from" || f.name == "directory") {
        expected = files(offered);
      } else if (f.name == "verbose" || f.name == "overwrite-mode") {
        expected = {"0", "1", "2"};
      } else if (f.name == "normalize") {
        expected = {"nfc", "nfd"};
      } else if (f.name == "sort") {
        // The keys without an argument; {exif:KEY} has no fixed name.
        expected = {
            "name",       "natural",    "mtime",           "btime",
            "size",       "exif.date",  "exif.make",       "exif.model",
            "exif.lens",  "exif.width", "exif.height",     "exif.iso",
            "tag.artist", "tag.album",  "tag.title",       "tag.track",
            "tag.year",   "tag.genre",  "tag.albumartist", "hash.sha256",
            "hash.md5",   "hash.xxh64"};
      }
      out.push_back({{"tolvasp", "--" + f.name, ""}, expected});
      if (f.shorthand != 0) {
        out.push_back(
            {{"tolvasp", std::string("-") + f.shorthand, ""}, expected});
      }
    }
    return out;
  }

  // Runs argv in the directory; the output holds one block per line, each
  // offered word on a line of its own and "<END>" after the block.
  void expectOffers(const std::vector<std::string>& argv,
                    const std::vector<Line>& lines) {
    testing::RunOptions opts;
    opts.cwd = dir_.path();
    opts.env = {"XDG_CONFIG_HOME=" + (home_ / "config"),
                "XDG_DATA_HOME=" + (home_ / "data"),
                "XDG_CACHE_HOME=" + (home_ / "cache"),
                "ZDOTDIR=" + home_.path()};
    const testing::RunResult r = testing::run(argv, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Words> got(1);
    size_t pos = 0;
    while (pos < r.out.size()) {
      size_t nl = r.out.find('\n', pos);
      if (nl == std::string::npos) {
        nl = r.out.size();
      }
      const std::string word = r.out.substr(pos, nl - pos);
      if (word == "<END>") {
        got.emplace_back();
      } else {
        got.back().insert(word);
      }
      pos = nl + 1;
    }
    ASSERT_EQ(got.size(), lines.size() + 1) << r.out << r.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string shown;
      for (const std::string& w : lines[i].words) {
        shown += "[" + w + "]";
      }
      SCOPED_TRACE(shown);
      EXPECT_THAT(got[i], ::testing::ContainerEq(lines[i].expected));
    }
  }

  std::string writeScript(const std::string& name, const std::string& text) {
    const std::string path = home_ / name;
    testing::writeFile(path, text);
    return path;
  }

  testing::TempDir dir_;
  testing::TempDir home_;
};

// Calls the completion function as bash's completion machinery would, once
// per line.
std::string bashDriver(const std::vector<Line>& lines) {
  std::string out = R"(
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(( $# - 1 ))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tolvasp tolvasp "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    if (( ${#COMPREPLY[@]} )); then printf '%s\n' "${COMPREPLY[@]}"; fi
    echo '<END>'
}
)";
  for (const Line& l : lines) {
    out += "complete_line";
    for (const std::string& w : l.words) {
      out += " " + singleQuoted(w);
    }
    out += "\n";
  }
  return out;
}

TEST_F(ShellCompletion, BashCompletesFlagsAndTheirValues) {
  const std::string bash = findProgram("bash");
  if (bash.empty()) {
    GTEST_SKIP() << "bash is not installed";
  }
  const std::string script =
      writeScript("tolvasp.bash", bashCompletion(root()));
  testing::RunResult r = testing::run({bash, "-n", script});
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<Line> cases = lines(kBashFiles, false);
  // Without bash-completion, --kv-file=n arrives as three words.
  cases.push_back({{"tolvasp", "--kv-file", "=", "n"}, {"names.tsv"}});
  cases.push_back({{"tolvasp", "--kv-file", "="}, files(kBashFiles)});
  cases.push_back({{"tolvasp", "--", "--q"}, {}});
  const std::string driver = writeScript("driver.bash", bashDriver(cases));
  expectOffers({bash, "--norc", "--noprofile", "-c",
                "source \"$1\"; source \"$2\"", "bash", script, driver},
               cases);
}

TEST_F(ShellCompletion, BashWithBashCompletionCompletesFlagsAndTheirValues) {
  const std::string bash = findProgram("bash");
  const std::string framework = "/usr/share/bash-completion/bash_completion";
  if (bash.empty() || ::access(framework.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "bash or bash-completion is not installed";
  }
  const std::string script =
      writeScript("tolvasp.bash", bashCompletion(root()));
  std::vector<Line> cases = lines(kBashFiles, false);
  cases.push_back({{"tolvasp", "--kv-file", "=", "n"}, {"names.tsv"}});
  cases.push_back({{"tolvasp", "--", "--q"}, {}});
  const std::string driver = writeScript("driver.bash", bashDriver(cases));
  // The driver must see _init_completion and _filedir: the script checks
  // for them when it runs, not when it is loaded.
  testing::RunResult r = testing::run(
      {bash, "--norc", "--noprofile", "-c",
       "source \"$1\"; declare -F _init_completion _filedir >/dev/null", "bash",
       framework});
  ASSERT_EQ(r.status, 0) << r.err;
  expectOffers({bash, "--norc", "--noprofile", "-c",
                "source \"$1\"; source \"$2\"; source \"$3\"", "bash",
                framework, script, driver},
               cases);
}

TEST_F(ShellCompletion, FishCompletesFlagsAndTheirValues) {
  const std::string fish = findProgram("fish");
  if (fish.empty()) {
    GTEST_SKIP() << "fish is not installed";
  }
  const std::string script =
      writeScript("tolvasp.fish", fishCompletion(root()));
  testing::RunResult r = testing::run({fish, "--no-execute", script});
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<Line> cases = lines(kFishFiles, false);
  cases.push_back({{"tolvasp", "--kv-file=n"}, {"--kv-file=names.tsv"}});
  std::string driver = "source $argv[1]\n";
  for (const Line& l : cases) {
    std::string line;
    for (const std::string& w : l.words) {
      line += (line.empty() ? "" : " ") + w;
    }
    // Each offer is "word<TAB>description"; keep the word.
    driver += "complete -C" + singleQuoted(line) +
              " | string replace -r '\\t.*' ''\necho '<END>'\n";
  }
  expectOffers({fish, "--no-config", "-c", driver, script}, cases);
}

// Runs zsh's real completion for each line in an interactive zsh on a
// pseudo-terminal (zsh/zpty): compinit loads _tolvasp from fpath, and a
// compadd wrapper prints every match offered. Tab runs the completion and
// then prints a mark; the line is cleared only once the mark is read, so no
// key is ever pending while zsh completes. The sentinels are split in the
// typed commands, whose echo would otherwise end a block early.
constexpr std::string_view kZshDriver = R"zsh(
zmodload zsh/zpty || exit 3
export TERM=xterm
zpty z zsh -f -i
zpty -w z "PROMPT= RPROMPT= PS2= LISTMAX=100000"
zpty -w z "fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -d ${(q)2}"
zpty -w z 'zstyle ":completion:*" insert-tab false'
zpty -w z 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a hits
  builtin compadd -A hits "$@"
  local h
  for h in $hits; do print -rn -- "<HIT>${(q)h}</HIT>"; done
}'
zpty -w z 'complete-then-mark() { zle complete-word; print -rn -- "<COMPLE""TED>"; }'
zpty -w z 'zle -N complete-then-mark; bindkey "^I" complete-then-mark'
zpty -w z 'print -r -- "<READ""Y>"'
local all rest h
zpty -r -m z rest '*<READY>*' || exit 4
for cmdline in "${@[3,-1]}"; do
  zpty -w -n z "$cmdline"$'\t'
  zpty -r -m z all '*<COMPLETED>*' || exit 5
  zpty -w -n z $'\C-u'
  zpty -w z 'print -r -- "<DO""NE>"'
  zpty -r -m z rest '*<DONE>*' || exit 6
  for h in ${(f)"$(print -r -- $all | grep -o '<HIT>[^<]*</HIT>')"}; do
    h=${${h#<HIT>}%</HIT>}
    print -r -- ${(Q)h}
  done
  print -r -- '<END>'
done
zpty -d z
)zsh";

TEST_F(ShellCompletion, ZshCompletesFlagsAndTheirValues) {
  const std::string zsh = findProgram("zsh");
  if (zsh.empty()) {
    GTEST_SKIP() << "zsh is not installed";
  }
  testing::makeDirs(home_ / "fpath");
  const std::string script =
      writeScript("fpath/_tolvasp", zshCompletion(root()));
  testing::RunResult r = testing::run({zsh, "-n", script});
  ASSERT_EQ(r.status, 0) << r.err;

  // Help ends the command line, so nothing is offered after it; a flag
  // already given is not offered again, a list flag is.
  const TableFlags table = tableFlags();
  std::vector<Line> cases = lines(kZshFiles, true);
  Words without_quiet = table.names;
  without_quiet.erase("-q");
  without_quiet.erase("--quiet");
  cases.push_back({{"tolvasp", "-q", "-"}, without_quiet});
  cases.push_back({{"tolvasp", "-f", "x", "-f"}, {"-f"}});
  cases.push_back({{"tolvasp", "--kv-file=n"}, {"names.tsv"}});

  std::vector<std::string> argv = {
      findProgram("timeout"),
      "120",
      zsh,
      "-f",
      writeScript("driver.zsh", std::string(kZshDriver)),
      home_ / "fpath",
      home_ / "zcompdump"};
  if (argv.front().empty()) {
    argv.erase(argv.begin(), argv.begin() + 2);
  }
  for (const Line& l : cases) {
    std::string line;
    for (const std::string& w : l.words) {
      line += (line.empty() ? "" : " ") + w;
    }
    argv.push_back(line);
  }
  expectOffers(argv, cases);
}

}  // namespace
}  // namespace tolvasp
