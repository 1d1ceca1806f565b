#include "app/tolvasp/search/regex.h"

#include <utility>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

std::unique_ptr<Regex> mustCompile(const std::string& pattern) {
  std::string error;
  auto re = Regex::compile(pattern, &error);
  EXPECT_NE(re, nullptr) << pattern << ": " << error;
  return re;
}

// The whole-match spans of the successive matches.
Spans matchSpans(const std::string& pattern, std::string_view text) {
  Spans spans;
  auto re = mustCompile(pattern);
  if (re == nullptr) {
    return spans;
  }
  for (const Match& m : re->findAll(text)) {
    spans.emplace_back(m.groups[0].begin, m.groups[0].end);
  }
  return spans;
}

TEST(Regex, CompileReportsErrors) {
  std::string error;
  EXPECT_EQ(Regex::compile("(", &error), nullptr);
  EXPECT_FALSE(error.empty());
  auto re = Regex::compile("a(b)", &error);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->numberOfGroups(), 1);
  EXPECT_TRUE(re->search("xaby"));
  EXPECT_FALSE(re->search("ba"));
}

TEST(Regex, CompileErrorsSayWhy) {
  const std::string kNone =
      "; RE2 does not support look-around or back-references";
  const struct {
    std::string pattern;
    std::string error;
  } kCases[] = {
      {"*.JPG", "missing argument to repetition operator: *"},
      {"a**", "bad repetition operator: **"},
      {"(", "missing ): ("},
      {"a)", "unexpected ): a)"},
      {"[z-a]", "invalid character class range: z-a"},
      {"a\\", "trailing \\"},
      {"a{2,1}", "invalid repetition size: {2,1}"},
      {"(?P<a-b>a)", "invalid named capture group: (?P<a-b>"},
      {"\\q", "invalid escape sequence: \\q"},
      {"(?<n>a)", "invalid perl operator: (?<"},
      // What Perl-style engines take and RE2 does not.
      {"a(?=b)", "invalid perl operator: (?=" + kNone},
      {"a(?!b)", "invalid perl operator: (?!" + kNone},
      {"(?<=a)b", "invalid perl operator: (?<" + kNone},
      {"(?<!a)b", "invalid perl operator: (?<" + kNone},
      {"(a)\\1", "invalid escape sequence: \\1" + kNone},
      {"(?P<n>a)\\k<n>", "invalid escape sequence: \\k" + kNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    std::string error;
    EXPECT_EQ(Regex::compile(c.pattern, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
}

TEST(Regex, StrayBytesAreOneCharacterEach) {
  // RE2 alone matches nothing in a Latin-1 name, not even ".".
  ASSERT_FALSE(RE2::PartialMatch("\xe9", RE2(".")));
  struct Case {
    const char* pattern;
    std::string_view text;
    bool want;
  } const kCases[] = {
      {".", "caf\xe9.txt", true},
      {".", "\xe9", true},
      {"^caf.\\.txt$", "caf\xe9.txt", true},
      {"^caf..\\.txt$", "caf\xe9.txt", false},
      {"[^a-z]", "\xe9", true},
      {"^.$", "\xff", true},
      {"^...$", "\xed\xa0\x80", true},  // an encoded surrogate is not valid
      {"^.$", "\xc3\xa9", true},        // a valid sequence stays one character
      {"\\x{FFFD}", "a\xe9", true},
      {"\\x{FFFD}", "ab", false},
      {"x", "\xe9", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.text));
    auto re = mustCompile(c.pattern);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->search(c.text), c.want);
  }
}

TEST(Regex, CapturesKeepTheOriginalBytes) {
  auto re = mustCompile("^(.*)\\.(.*)$");
  ASSERT_NE(re, nullptr);
  const std::string_view name = "caf\xe9.txt";
  std::vector<Match> matches = re->findAll(name);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].group(name, 0), name);
  EXPECT_EQ(matches[0].group(name, 1), "caf\xe9");
  EXPECT_EQ(matches[0].group(name, 2), "txt");

  // A name of stray bytes only, next to a real U+FFFD, which is three bytes.
  auto pairs = mustCompile("(.)(.)");
  ASSERT_NE(pairs, nullptr);
  const std::string_view raw = "\xff\xfe\xef\xbf\xbd\x80";
  matches = pairs->findAll(raw);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].group(raw, 1), "\xff");
  EXPECT_EQ(matches[0].group(raw, 2), "\xfe");
  EXPECT_EQ(matches[1].group(raw, 1), "\xef\xbf\xbd");
  EXPECT_EQ(matches[1].group(raw, 2), "\x80");
  EXPECT_EQ(matches[1].groups[0].begin, 2u);
  EXPECT_EQ(matches[1].groups[0].end, 6u);
}

TEST(Regex, SuccessiveMatches) {
  struct Case {
    const char* pattern;
    std::string_view text;
    Spans want;
  } const kCases[] = {
      // The empty match right after "aaa" is skipped.
      {"a*", "baaac", {{0, 0}, {1, 4}, {5, 5}}},
      {"", "ab", {{0, 0}, {1, 1}, {2, 2}}},
      {"", "", {{0, 0}}},
      // An empty match steps over a whole sequence, or one stray byte.
      {"", "\xc3\xa9", {{0, 0}, {2, 2}}},
      {"", "\xe9\xe9", {{0, 0}, {1, 1}, {2, 2}}},
      {"x*", "\xe9x", {{0, 0}, {1, 2}}},
      {"[^x]", "\xe9x\xff", {{0, 1}, {2, 3}}},
      // \C takes one byte of the replacement character: the match ends past
      // the stray byte, and the next one starts after it.
      {"\\C", "a\xffz", {{0, 1}, {1, 2}, {2, 3}}},
      {"\\C\\C", "\xff\xfe", {{0, 1}, {1, 2}}},
      {"a", "aXa", {{0, 1}, {2, 3}}},
      // Resuming keeps the context: no "^" or "\b" inside the text.
      {"^a", "aaa", {{0, 1}}},
      {"\\bx", "ax x", {{3, 4}}},
      {"b", "aaa", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.text));
    EXPECT_EQ(matchSpans(c.pattern, c.text), c.want);
  }
}

TEST(Regex, ZeroWidthMatchesKeepToCharacterBoundaries) {
  // é is 2 bytes, 中 3, 😀 4; \xff stands for one U+FFFD of 3 bytes.
  struct Case {
    const char* pattern;
    std::string_view text;
    Spans want;
  } const kCases[] = {
      {"\\B", "\xc3\xa9z\xe4\xb8\xad", {{0, 0}, {6, 6}}},
      {"\\B", "\xf0\x9f\x98\x80", {{0, 0}, {4, 4}}},
      {"\\B",
       "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
       {{0, 0}, {2, 2}, {5, 5}, {9, 9}}},
      {"\\b", "\xc3\xa9z\xe4\xb8\xad", {{2, 2}, {3, 3}}},
      {"(\\B)", "\xe4\xb8\xad", {{0, 0}, {3, 3}}},
      {"z|\\B", "\xc3\xa9z\xf0\x9f\x98\x80", {{0, 0}, {2, 3}, {7, 7}}},
      {"\\B|", "\xe4\xb8\xad\xc3\xa9", {{0, 0}, {3, 3}, {5, 5}}},
      {"^|\\B", "\xf0\x9f\x98\x80x", {{0, 0}}},
      {"\\A|\\B", "\xe4\xb8\xad", {{0, 0}, {3, 3}}},
      {"$|\\B", "\xc3\xa9\xc3\xa9", {{0, 0}, {2, 2}, {4, 4}}},
      {"\\z|\\B", "\xf0\x9f\x98\x80", {{0, 0}, {4, 4}}},
      {"(?m)^|\\B", "\xe4\xb8\xad\n\xc3\xa9", {{0, 0}, {3, 3}, {4, 4}, {6, 6}}},
      // Not valid UTF-8: the boundaries are those of the U+FFFD copy.
      {"\\B", "\xff\xe4\xb8\xad", {{0, 0}, {1, 1}, {4, 4}}},
      {"\\B", "\xc3\xa9\xfe", {{0, 0}, {2, 2}, {3, 3}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.text));
    EXPECT_EQ(matchSpans(c.pattern, c.text), c.want);
  }
}

TEST(Regex, SearchFindsWhatTheSuccessiveMatchesFind) {
  const char* const kPatterns[] = {"\\B", "\\b",  "z|\\B", "\\B|",
                                   "x*",  "^",    "$",     "(?m)^|\\B",
                                   "a",   "\\Ba", ""};
  const std::string_view kTexts[] = {
      "",
      "z",
      "z\xc3\xa9z",  // \B only inside the é
      "\xe4\xb8\xad",
      "z\xf0\x9f\x98\x80z",
      "z\xffz",
      "aa",
  };
  for (const char* pattern : kPatterns) {
    auto re = mustCompile(pattern);
    for (std::string_view text : kTexts) {
      SCOPED_TRACE(std::string(pattern) + " on " + std::string(text));
      EXPECT_EQ(re->search(text), !re->findAll(text).empty());
    }
  }
  EXPECT_FALSE(mustCompile("\\B")->search("z\xc3\xa9z"));
  EXPECT_TRUE(mustCompile("\\B")->search("zz"));
}

// "." alone, the default include filter, is answered without RE2; it must
// say what RE2 says of the same expression.
TEST(Regex, ADotAloneMatchesWhatRe2Matches) {
  struct Case {
    std::string_view text;
    bool match;
  };
  const Case kCases[] = {
      {"", false},    {"\n", false},      {"\n\n", false},
      {"a", true},    {"\na", true},      {"a\n", true},
      {"\xff", true}, {"\n\xff\n", true}, {"\xc3\xa9", true},
      {"\r", true},   {"\t", true},       {std::string_view("\0", 1), true},
  };
  for (const char* prefix : {"", "(?i)"}) {
    auto dot = mustCompile(std::string(prefix) + ".");
    auto grouped = mustCompile(std::string(prefix) + "(?:.)");
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(prefix) + " on " + std::string(c.text));
      EXPECT_EQ(dot->search(c.text), c.match);
      EXPECT_EQ(grouped->search(c.text), c.match);
      EXPECT_EQ(!dot->findAll(c.text).empty(), c.match);
    }
  }
}

// Plain text, with or without "$", is compared as bytes without RE2; it
// must say what RE2 says of the same expression.
TEST(Regex, PlainTextPatternsMatchWhatRe2Matches) {
  const char* const kPatterns[] = {"jpeg$", "jpeg", "a_1$", "A", "e$"};
  const std::string_view kTexts[] = {
      "",
      "a.jpeg",
      "a.jpeg.txt",
      "a.JPEG",
      "jpeg\n",
      "\xffjpeg",
      "jp\xff"
      "eg",
      "a_1",
      "xa_1y",
      "caf\xc3\xa9",
      "e",
      std::string_view("e\0", 2),
  };
  for (const char* pattern : kPatterns) {
    auto plain = mustCompile(pattern);
    auto grouped = mustCompile(std::string("(?:") + pattern + ")");
    for (std::string_view text : kTexts) {
      SCOPED_TRACE(std::string(pattern) + " on " + std::string(text));
      EXPECT_EQ(plain->search(text), grouped->search(text));
      EXPECT_EQ(plain->search(text), !plain->findAll(text).empty());
    }
  }
  EXPECT_TRUE(mustCompile("jpeg$")->search("a.jpeg"));
  EXPECT_FALSE(mustCompile("jpeg$")->search("a.jpeg\n"));
  EXPECT_FALSE(mustCompile("jpeg$")->search("a.jpeg.txt"));
}

// The same for anchored and escaped plain text, match by match: the spans
// of every match agree with those of the same pattern in a group, which RE2
// runs itself.
TEST(Regex, AnchoredAndEscapedPlainTextMatchesWhatRe2Matches) {
  const char* const kPatterns[] = {"^\\.",  "^a_1",  "^e$",       "\\.jpeg$",
                                   "a\\.b", "\\$",   "^\\(x\\)$", "\\.",
                                   "e\\\\", "^jpeg$"};
  const std::string_view kTexts[] = {
      "",           ".",       ".a",
      "a.",         "..b",     "a_1",
      "xa_1",       "e",       "ee",
      "a.jpeg",     "a.jpeg.", "\xff.jpeg",
      "a.b.a.b",    "$",       "a$b$",
      "(x)",        "((x))",   "e\\",
      "\xff.\xff.", "jpeg",    std::string_view(".\0", 2),
  };
  // Whether the match spans of the pattern and of its grouped form agree.
  auto sameSpans = [](const Regex& a, const Regex& b, std::string_view text) {
    const std::vector<Match> got = a.findAll(text);
    const std::vector<Match> want = b.findAll(text);
    if (got.size() != want.size()) {
      return false;
    }
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].groups.size() != want[i].groups.size() ||
          got[i].groups[0].begin != want[i].groups[0].begin ||
          got[i].groups[0].end != want[i].groups[0].end) {
        return false;
      }
    }
    return a.search(text) == b.search(text);
  };
  for (const char* pattern : kPatterns) {
    const auto literal = mustCompile(pattern);
    const auto by_re2 = mustCompile("(?:" + std::string(pattern) + ")");
    for (std::string_view text : kTexts) {
      EXPECT_TRUE(sameSpans(*literal, *by_re2, text))
          << pattern << " on " << ::testing::PrintToString(std::string(text));
    }
  }
  EXPECT_TRUE(mustCompile("^\\.")->search(".hidden"));
  EXPECT_FALSE(mustCompile("^\\.")->search("a.b"));
}

TEST(Regex, GroupsThatTookNoPart) {
  auto re = mustCompile("(a)|(b)()");
  ASSERT_NE(re, nullptr);
  std::vector<Match> matches = re->findAll("b");
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_FALSE(matches[0].tookPart(1));
  EXPECT_TRUE(matches[0].tookPart(2));
  EXPECT_TRUE(matches[0].tookPart(3));  // empty, but took part
  EXPECT_FALSE(matches[0].tookPart(4));
  EXPECT_EQ(matches[0].group("b", 2), "b");
  EXPECT_EQ(matches[0].group("b", 9), "");

  // A default (null) view is still an empty text with a place to match.
  auto opt = mustCompile("(a?)");
  ASSERT_NE(opt, nullptr);
  matches = opt->findAll(std::string_view());
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_TRUE(matches[0].tookPart(1));
}

TEST(Regex, NamedGroups) {
  auto re = mustCompile("(?P<year>\\d+)-(x)(?P<rest>.*)");
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->groupIndex("year"), 1);
  EXPECT_EQ(re->groupIndex("rest"), 3);
  EXPECT_EQ(re->groupIndex("x"), -1);
  EXPECT_EQ(re->groupIndex(""), -1);
}

TEST(Regex, IteratorStopsAfterTheLastMatch) {
  auto re = mustCompile("o");
  ASSERT_NE(re, nullptr);
  MatchIterator it(*re, "foo");
  Match m;
  ASSERT_TRUE(it.next(&m));
  EXPECT_EQ(m.groups[0].begin, 1u);
  ASSERT_TRUE(it.next(&m));
  EXPECT_EQ(m.groups[0].begin, 2u);
  EXPECT_FALSE(it.next(&m));
  EXPECT_FALSE(it.next(&m));
}

}  // namespace
}  // namespace tolvasp
