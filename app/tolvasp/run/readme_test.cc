// The README's example commands: every search path that a shell glob makes
// comes after "--", since a file named like a flag (-rZZ) would otherwise be
// read as one and refused, as the built binary shows.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

// The words of a command line, split at spaces; quoted words stay whole.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      word += c;
      quote = c == quote ? 0 : quote;
    } else if (c == ' ') {
      if (!word.empty()) {
        out.push_back(word);
      }
      word.clear();
    } else {
      word += c;
      quote = c == '\'' || c == '"' ? c : 0;
    }
  }
  if (!word.empty()) {
    out.push_back(word);
  }
  return out;
}

bool isGlob(const std::string& word) {
  return word[0] != '\'' && word[0] != '"' &&
         word.find_first_of("*?[") != std::string::npos;
}

TEST(Readme, GlobbedSearchPathsComeAfterTheEndOfTheFlags) {
  const std::string readme = testing::readFile(TOLVASP_SOURCE_DIR "/README.md");
  int globbed = 0;
  for (const std::string& line : testing::splitLines(readme)) {
    std::vector<std::string> ws = words(line);
    bool in_tolvasp = false;
    bool flags_ended = false;
    for (const std::string& w : ws) {
      if (w == "tolvasp") {
        in_tolvasp = true;
        flags_ended = false;
      } else if (w == "|" || w == ";" || w == "&&") {
        in_tolvasp = false;
      } else if (in_tolvasp && w == "--") {
        flags_ended = true;
      } else if (in_tolvasp && isGlob(w)) {
        ++globbed;
        EXPECT_TRUE(flags_ended) << line;
      }
    }
  }
  // The README shows such a command at all.
  EXPECT_GT(globbed, 0);
}

// What the README warns of: without "--" the name -rZZ, as a glob would
// pass it, would be the last -r and win; it is refused instead.
TEST(Readme, AFileNamedLikeAFlagIsAPathOnlyAfterTheEndOfTheFlags) {
  struct Case {
    std::vector<std::string> paths;
    int status;
    std::string said;
  } const kCases[] = {
      {{"-rZZ", "a.JPG"},
       1,
       "\"-rZZ\" is both a flag and a file here; put -- before the paths "
       "(tolvasp -p … -r … -- *)\n"},
      {{"--", "-rZZ", "a.JPG"}, 0, "[OK] a.JPG -> a.jpg\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    testing::TempDir dir;
    testing::writeFile(dir / "-rZZ");
    testing::writeFile(dir / "a.JPG");
    std::vector<std::string> args = {"-d", "-p", "JPG", "-r", "jpg"};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    testing::RunResult r = testing::runToolIn(dir.path(), args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

// The title-casing examples: RE2's \\w and \\b know only ASCII letters, and
// the README's Unicode form does what it shows, as the built binary does.
TEST(Readme, TitleCasingExamplesShowWhatTheBinaryDoes) {
  const std::string readme = testing::readFile(TOLVASP_SOURCE_DIR "/README.md");
  EXPECT_NE(readme.find("`\\b` are ASCII-only"), std::string::npos);
  const std::vector<std::string> lines = testing::splitLines(readme);
  int examples = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string kPrompt = "    $ ";
    if (lines[i].rfind(kPrompt + "tolvasp ", 0) != 0 ||
        !lines[i].ends_with(" music -d")) {
      continue;
    }
    SCOPED_TRACE(lines[i]);
    ++examples;
    std::vector<std::string> args;
    for (const std::string& w : words(lines[i].substr(kPrompt.size()))) {
      // Single quotes only: the words hold no other quoting.
      args.push_back(w[0] == '\'' ? w.substr(1, w.size() - 2) : w);
    }
    args.erase(args.begin());  // tolvasp
    testing::TempDir dir;
    testing::writeFile(dir / "music/élan vital (live).mp3");
    testing::RunResult r = testing::runToolIn(dir.path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\n" + lines[i + 1].substr(4) + "\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(examples, 2);
}

TEST(Readme, WordsKeepQuotedTextWhole) {
  EXPECT_EQ(
      words("  $ tolvasp -p 'a b' -- *.JPG"),
      (std::vector<std::string>{"$", "tolvasp", "-p", "'a b'", "--", "*.JPG"}));
  EXPECT_FALSE(isGlob("'*.JPG'"));
  EXPECT_TRUE(isGlob("photos/*"));
}

}  // namespace
}  // namespace tolvasp
