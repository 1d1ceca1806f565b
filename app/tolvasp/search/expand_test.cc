#include "app/tolvasp/search/expand.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

std::shared_ptr<const Regex> mustCompile(const std::string& pattern) {
  std::string error;
  std::shared_ptr<const Regex> re = Regex::compile(pattern, &error);
  EXPECT_NE(re, nullptr) << pattern << ": " << error;
  return re;
}

std::string replace(const std::string& pattern, std::string_view text,
                    std::string_view tmpl) {
  auto re = mustCompile(pattern);
  return re == nullptr ? "<bad pattern>" : replaceAll(*re, text, tmpl);
}

TEST(Expand, TemplateReferences) {
  struct Case {
    const char* pattern;
    std::string_view text;
    std::string_view tmpl;
    std::string_view want;
  } const kCases[] = {
      {"(a)", "a", "${1}abc", "aabc"},
      {"(a)", "a", "$1abc", ""},  // the group named 1abc
      {"(a)(b)", "ab", "$2_$1", "a"},
      {"(a)(b)", "ab", "${2}_$1", "b_a"},
      {"(a)", "a", "$1 x", "a x"},
      {"(a)", "a", "$0$0", "aa"},
      {"(a)", "a", "${0}", "a"},
      {"a", "a", "$$", "$"},
      {"a", "a", "$$1", "$1"},
      {"a", "a", "x$", "x$"},
      {"a", "a", "$ b", "$ b"},
      {"a", "a", "${", "${"},
      {"(a)", "a", "${1", "${1"},
      {"(a)", "a", "${}", "${}"},
      {"(a)", "a", "${-}$1", "${-}a"},
      {"(a)", "a", "$-", "$-"},
      // Leading zeros and ten digits make names, not numbers.
      {"(a)", "a", "$01", ""},
      {"(a)", "a", "$00", ""},
      {"(a)", "a", "$1000000000", ""},
      {"(a)", "a", "$999999999", ""},
      {"(a)", "a", "$2", ""},
      {"(a)|(b)", "b", "[$1][$2]", "[][b]"},
      {"(?P<first>a)(?P<second>b)", "ab", "${second}${first}", "ba"},
      {"(?P<n>a)", "a", "$n-", "a-"},
      {"(?P<n>a)", "a", "$nope", ""},
      // Unicode letters and digits belong to the name; a stray byte ends it.
      {"(a)", "a", "$1\xc3\xa9", ""},
      {"(a)", "a", "${1}\xc3\xa9", "a\xc3\xa9"},
      {"(a)", "a", "$1\xd9\xa3", ""},  // ARABIC-INDIC DIGIT THREE
      {"(a)", "a", "$1\xe9", "a\xe9"},
      {"(a)", "a", "$1\xc2\xb7", "a\xc2\xb7"},  // MIDDLE DOT: punctuation
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + std::string(c.tmpl));
    EXPECT_EQ(replace(c.pattern, c.text, c.tmpl), c.want);
  }
}

TEST(Expand, ReplacesEverySuccessiveMatch) {
  struct Case {
    const char* pattern;
    std::string_view text;
    std::string_view tmpl;
    std::string_view want;
  } const kCases[] = {
      {"a*", "baaac", "X", "XbXcX"},
      {"", "ab", "-", "-a-b-"},
      {"x", "axbx", "$", "a$b$"},
      {"(\\d+)", "a1b22", "<$1>", "a<1>b<22>"},
      {"z", "abc", "X", "abc"},
      {"(.)", "caf\xe9", "<$1>", "<c><a><f><\xe9>"},
      {"f.", "caf\xe9.txt", "F", "caF.txt"},
      // One byte of a stray byte's replacement character; never taken twice.
      {"\\C", "a\xffz", "$0", "a\xffz"},
      {"\\C", "a\xffz", "<$0>", "<a><\xff><z>"},
      {"jpeg", "a.jpeg", "jpg", "a.jpg"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.text));
    EXPECT_EQ(replace(c.pattern, c.text, c.tmpl), c.want);
  }
}

// The replacement and the question whether the pattern matches at all come
// from one search; a text without a match leaves the output alone.
TEST(Expand, ReplaceIfMatchesAnswersAsSearchAndReplacesAsReplaceAll) {
  struct Case {
    const char* pattern;
    std::string_view text;
    bool matches;
  } const kCases[] = {
      {"jpeg$", "a.jpeg", true},
      {"jpeg$", "a.jpeg.txt", false},
      {"z", "abc", false},
      {"a*", "bc", true},
      {"", "", true},
      {"\\B", "z\xc3\xa9z", false},
      {"\\B", "ab", true},
      {"(.)", "caf\xe9", true},
      {"^$", "x", false},
      {"x|$", "ab", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.text));
    auto re = mustCompile(c.pattern);
    ASSERT_NE(re, nullptr);
    std::string out = "untouched";
    EXPECT_EQ(replaceIfMatches(*re, c.text, "<$0>", &out), c.matches);
    EXPECT_EQ(re->search(c.text), c.matches);
    EXPECT_EQ(out, c.matches ? replaceAll(*re, c.text, "<$0>") : "untouched");
  }
}

// The replacement as typed, through the case escapes and the expansion.
std::string replaceTyped(const std::string& pattern, std::string_view text,
                         std::string_view typed) {
  return replace(pattern, text, encodeCaseEscapes(typed));
}

TEST(Expand, CaseEscapesConvertWhatTheGroupsExpandTo) {
  struct Case {
    const char* pattern;
    std::string_view text;
    std::string_view typed;
    std::string_view want;
  } const kCases[] = {
      {"\\.([A-Z]+)$", "a.JPG", ".\\L$1", "a.jpg"},
      {"^(.)", "\xc3\xa9t\xc3\xa9", "\\u$1", "\xc3\x89t\xc3\xa9"},  // été
      {"(.+)", "abc", "\\U$1", "ABC"},
      {"(.+)", "ABC", "\\l$1", "aBC"},
      {"(\\w+)-(\\w+)", "ab-cd", "\\U$1\\E-$2", "AB-cd"},
      {"(\\w+)-(\\w+)", "ab-cd", "\\U$1-\\L\\u${2}X", "AB-Cdx"},
      {"(\\w+)", "AB", "\\u\\L$1", "Ab"},
      // \u with an empty group converts the next character that follows.
      {"(x?)(a)", "a", "\\u$1$2", "A"},
      // Title case, not upper case, for \u.
      {"(.)", "\xc7\x86", "\\u$1", "\xc7\x85"},                   // dž -> Dž
      {"(.)", "\xc7\x86", "\\U$1", "\xc7\x84"},                   // dž -> DŽ
      {"(.+)", "\xce\xa3\xce\x91", "\\L$1", "\xcf\x83\xce\xb1"},  // ΣΑ -> σα
      // Each match starts unconverted; the text between matches is kept.
      {"([a-z])", "a-b", "\\U$1", "A-B"},
      {"(b)", "abc", "\\U$1", "aBc"},
      // Stray bytes are copied as they are.
      {"(.+)", "a\xffz", "\\U$1", "A\xffZ"},
      // A name holding an escape is text, converted like any other.
      {"(.+)", "\\Ux", "\\L$1", "\\ux"},
      {"(.+)", "\\Ux", "$1", "\\Ux"},
      // An escaped escape is literal text.
      {"(a)", "a", "\\\\U$1", "\\Ua"},
      {"(a)", "a", "\\\\u\\U$1", "\\uA"},
      // Without escapes the text expands byte for byte.
      {"(a)", "a", "\\x\\\\$1\\", "\\x\\\\a\\"},
      {"(a)", "a", "\\", "\\"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + std::string(c.typed));
    EXPECT_EQ(replaceTyped(c.pattern, c.text, c.typed), c.want);
  }
}

// The full mappings: a character may become several, and the characters
// of one span are lowered together.
TEST(Expand, CaseEscapesUseTheFullMappings) {
  struct Case {
    const char* pattern;
    std::string_view text;
    std::string_view typed;
    std::string_view want;
  } const kCases[] = {
      {"(.+)", "straße", "\\U$1", "STRASSE"},
      {"(.+)", "ßa", "\\u$1", "Ssa"},
      {"(.+)", "ßA", "\\u\\L$1", "Ssa"},
      {"(.+)", "ﬁle", "\\U$1", "FILE"},
      {"(.+)", "ﬁle", "\\u$1", "File"},
      {"(.+)", "ǆemal", "\\u$1", "ǅemal"},
      {"(.+)", "ǅEMAL", "\\L$1", "ǆemal"},
      {"(.+)", "ǆemal", "\\U$1", "ǄEMAL"},
      {"(.+)", "İZMİR", "\\L$1", "i\xcc\x87zmi\xcc\x87r"},
      {"(.+)", "izmir", "\\U$1", "IZMIR"},  // root locale: no dotted İ
      {"(.+)", "İzmir", "\\l$1", "i\xcc\x87zmir"},
      // A final sigma where the span ends a word, also across groups.
      {"(.+)", "ΟΔΟΣ", "\\L$1", "οδος"},
      {"(.+)", "ΟΔΟΣ", "\\u\\L$1", "Οδος"},
      {"(.+) (.+)", "ΟΔΟΣ ΑΣ", "\\L${1}_$2", "οδος_ας"},
      {"(.+)-(.+)", "ΟΔ-ΟΣ", "\\L$1$2", "οδος"},
      {"(.+)", "Σ", "\\L$1", "σ"},
      {"(.+)", "ΟΔΟΣ", "\\L$1\\EX", "οδοςX"},
      // Combining marks stay with their letters; \u takes the first code
      // point, so a mark after it is left as it is.
      {"(.+)", "e\xcc\x81t\xc3\xa9", "\\U$1", "E\xcc\x81T\xc3\x89"},
      {"(.+)", "e\xcc\x81t\xc3\xa9", "\\u$1", "E\xcc\x81t\xc3\xa9"},
      {"(.+)", "E\xcc\x81T\xc3\x89", "\\L$1", "e\xcc\x81t\xc3\xa9"},
      {"(.+)", "ǰ", "\\U$1", "J\xcc\x8c"},
      // A stray byte ends a span's text and is copied as it is.
      {"(.+)", "stra\xdf\xffße", "\\U$1", "STRA\xdf\xffSSE"},
      {"(.+)", "\xff\xc3\x9f", "\\u$1", "\xff\xc3\x9f"},
      {"(.+)", "ΑΣ\xffΑ", "\\L$1", "ας\xffα"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " " + std::string(c.typed));
    EXPECT_EQ(replaceTyped(c.pattern, c.text, c.typed), c.want);
  }
}

TEST(Expand, TextWithoutCaseEscapesIsNotEncoded) {
  for (std::string_view typed :
       {"", "$1", "\\", "a\\b\\\\c", "\\\\", "\\x\\"}) {
    EXPECT_EQ(encodeCaseEscapes(typed), typed);
  }
}

TEST(Expand, MissingGroupReferencesAsWritten) {
  struct Case {
    const char* pattern;
    std::string_view tmpl;
    std::vector<std::string> want;
  } const kCases[] = {
      {"(a)", "$1${1}$0", {}},
      {"(a)", "$2", {"$2"}},
      {"a", "${2}", {"${2}"}},
      {"(a)", "${name}$name-$2$2", {"${name}", "$name", "$2"}},
      {"(?P<n>a)", "${n}$n$1", {}},
      {"(a)(b)", "$2_$1", {"$2_"}},  // the group named 2_
      {"(a)", "$$2 $ ${ ${}", {}},   // no references
      {"(a)", "{kv}{nr}", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + std::string(c.tmpl));
    EXPECT_EQ(missingGroupReferences(*mustCompile(c.pattern), c.tmpl), c.want);
  }
}

TEST(Expand, FormatNR) {
  EXPECT_EQ(formatNR(1, 3), "001");
  EXPECT_EQ(formatNR(1000, 3), "1000");
  EXPECT_EQ(formatNR(0, 1), "0");
  EXPECT_EQ(formatNR(std::numeric_limits<int64_t>::max(), 1),
            "9223372036854775807");
  std::string wide = formatNR(5, kMaxNRWidth);
  ASSERT_EQ(wide.size(), static_cast<size_t>(kMaxNRWidth));
  EXPECT_EQ(wide.find_first_not_of('0'), wide.size() - 1);
  EXPECT_EQ(wide.back(), '5');
}

TEST(Expand, AscendingIntegerRepeatsWithinOneTemplate) {
  Options opts;
  opts.NRWidth = 3;
  SearchState state(1);
  std::string out;
  ASSERT_OK(replaceNR(opts, state, "{nr}-{NR}-{Nr}-{nR}-${1}", &out));
  EXPECT_EQ(out, "001-001-{Nr}-{nR}-${1}");
  EXPECT_EQ(state.NextNum, 2);
  ASSERT_OK(replaceNR(opts, state, "{nr}", &out));
  EXPECT_EQ(out, "002");
  // Consumed even without a symbol.
  ASSERT_OK(replaceNR(opts, state, "x", &out));
  ASSERT_OK(replaceNR(opts, state, "{nr}", &out));
  EXPECT_EQ(out, "004");
}

TEST(Expand, AscendingIntegerStopsAfterTheLargestValue) {
  Options opts;
  SearchState state(std::numeric_limits<int64_t>::max());
  std::string out;
  ASSERT_OK(replaceNR(opts, state, "{nr}", &out));
  EXPECT_EQ(out, "9223372036854775807");
  EXPECT_LT(state.NextNum, 0);
  const int64_t after = state.NextNum;
  out = "kept";
  Status s = replaceNR(opts, state, "{nr}", &out);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "{nr} exceeds the maximum supported integer");
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(state.NextNum, after);
}

class KVExpand : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.ReplaceWithKV = true;
    opts_.KVs.emplace();
  }
  void setPattern(const std::string& pattern) {
    opts_.PatternRe = mustCompile(pattern);
  }
  // The new stem, or "<dropped>" when the candidate drops out.
  std::string run(std::string_view stem, std::string_view tmpl) {
    std::string out;
    bool ok = false;
    Status s = replaceWithKVs(opts_, stem, tmpl, &out, &ok);
    EXPECT_OK(s);
    return ok ? out : "<dropped>";
  }

  Options opts_;
};

TEST_F(KVExpand, LooksUpTheCapturedKey) {
  setPattern("(.+)");
  (*opts_.KVs)["a.txt"] = "b.txt";
  EXPECT_EQ(run("a.txt", "{kv}"), "b.txt");
  EXPECT_EQ(run("a.txt", "[{KV}|{kv}|{Kv}]"), "[b.txt|b.txt|{Kv}]");
  EXPECT_EQ(run("A.TXT", "{kv}"), "<dropped>");  // case-sensitive
}

TEST_F(KVExpand, IgnoreCaseLowersTheLookupKey) {
  opts_.IgnoreCase = true;
  setPattern("(?i)(.+)");
  (*opts_.KVs)["a.txt"] = "b.txt";  // loaded from a line "A.TXT\tb.txt"
  EXPECT_EQ(run("a.txt", "{kv}"), "b.txt");
  EXPECT_EQ(run("A.Txt", "{kv}"), "b.txt");
}

TEST_F(KVExpand, EachMatchUsesItsOwnKey) {
  setPattern("(\\d)");
  (*opts_.KVs)["1"] = "one";
  (*opts_.KVs)["2"] = "two";
  EXPECT_EQ(run("1-2x", "<{kv}:$1>"), "<one:1>-<two:2>x");
  EXPECT_EQ(run("none", "<{kv}>"), "none");
  // The first key without a value drops the whole candidate.
  EXPECT_EQ(run("1-3", "{kv}"), "<dropped>");
}

TEST_F(KVExpand, ValuesPassThroughTwoExpansions) {
  setPattern("(a)(b)");
  struct Case {
    std::string value;
    std::string tmpl;
    std::string want;
  } const kCases[] = {
      {"$$$$x", "{kv}", "$x"},
      {"$$1", "{kv}", "a"},  // the pattern's group 1
      {"$$2$$1", "{kv}", "ba"},
      {"$1", "{kv}", "kv"},  // the symbol's own group
      {"$1", "{KV}", "KV"},
      {"$0", "{kv}", "{kv}"},  // the symbol itself, then plain text
      {"$$", "{kv}", "$"},     // "$", then a lone "$" copied as text
      {"x${9}y$9y", "{kv}", "xy"},
      {"v", "${2}{kv}$1", "bva"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value + " in " + c.tmpl);
    (*opts_.KVs)["a"] = c.value;
    EXPECT_EQ(run("ab", c.tmpl), c.want);
  }
}

TEST_F(KVExpand, ValueReferencesShowWhatTheExpansionsMake) {
  setPattern("(a)(b)");
  struct Case {
    std::string value;
    std::string symbol;
    std::string shown;
    bool replaced;
    bool keeps_groups = false;  // shown holds references the match fills in
  } const kCases[] = {
      {"Price $5 deal", "{kv}", "Price  deal", true},
      {"C $1 D", "{kv}", "C kv D", true},
      {"C $1 D", "{KV}", "C KV D", true},
      {"${x}y$name", "{kv}", "y", true},
      {"$0", "{kv}", "{kv}", true},
      {"$$5", "{kv}", "", true},  // the pattern has no group 5
      {"$${x}", "{kv}", "", true},
      // As written, with $$$$ read as $.
      {"$$$$5", "{kv}", "$5", false},
      {"5$ and $ 5, ${ and $", "{kv}", "5$ and $ 5, ${ and $", false},
      {"$$", "{kv}", "$", false},
      {"plain", "{kv}", "plain", false},
      // The documented way to a group of the pattern.
      {"$$1-$${2}", "{kv}", "$1-${2}", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value + " in " + c.symbol);
    std::string shown = "stale";
    EXPECT_EQ(valueReferences(*opts_.PatternRe, c.value, c.symbol, &shown),
              c.replaced);
    EXPECT_EQ(shown, c.shown);
    if (!c.keeps_groups) {
      (*opts_.KVs)["a"] = c.value;
      EXPECT_EQ(run("ab", c.symbol), c.shown);
    }
  }
}

TEST_F(KVExpand, ValuesAreConvertedButNeverReadForEscapes) {
  setPattern("(a)");
  struct Case {
    std::string value;
    std::string typed;
    std::string want;
  } const kCases[] = {
      {"xy", "\\U{kv}", "XY"},
      {"\\Lxy", "\\U{kv}", "\\LXY"},
      {"\\Uxy", "{kv}", "\\Uxy"},
      {"x$$1", "\\u{kv}-\\U$1", "Xa-A"},  // the value's reference expands
      {std::string("x\0y", 3), "\\U{kv}", std::string("X\0Y", 3)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value + " in " + c.typed);
    (*opts_.KVs)["a"] = c.value;
    EXPECT_EQ(run("a", encodeCaseEscapes(c.typed)), c.want);
  }
}

TEST_F(KVExpand, FallbacksForMissingKeys) {
  setPattern("^(.+)\\.txt$");
  opts_.KeepKey = true;
  EXPECT_EQ(run("a$b.txt", "{kv}.md"), "a$b.md");
  EXPECT_EQ(run("x$1$$.txt", "{kv}"), "x$1$$");
  EXPECT_EQ(run("caf\xe9.txt", "{kv}"), "caf\xe9");
  // -K wins over -m.
  opts_.KeyMissRepl = "missing";
  EXPECT_EQ(run("a.txt", "{kv}"), "a");
  // -m is not escaped: it goes through both expansions like a value.
  opts_.KeepKey = false;
  EXPECT_EQ(run("a.txt", "{kv}"), "missing");
  opts_.KeyMissRepl = "<$1|$$1>";
  EXPECT_EQ(run("a.txt", "{kv}"), "<kv|a>");
  // Lookups come first: a present key uses its value.
  (*opts_.KVs)["a"] = "A";
  EXPECT_EQ(run("a.txt", "{kv}"), "A");
}

// A value from the pairs that climbs out of the tree is told apart, and the
// new stem is made all the same so that the report can show it; slashes
// that stay below, and -m text the user wrote, are not.
TEST_F(KVExpand, ValuesThatLeaveTheSearchPathAreTold) {
  setPattern("(.+)");
  struct Case {
    std::string value;
    bool leaves;
  } const kCases[] = {
      {"/etc/passwd", true}, {"../up", true},  {"a/../../b", true},
      {"a/..", true},        {"..", true},     {"/", true},
      {"sub/name", false},   {"..x/y", false}, {"a..b", false},
      {"x/.../y", false},    {"./a", false},   {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(valueLeavesSearchPath(c.value), c.leaves);
    (*opts_.KVs)["k"] = c.value;
    std::string out;
    bool ok = false;
    bool leaves = !c.leaves;
    EXPECT_OK(replaceWithKVs(opts_, "k", "<{kv}>", &out, &ok, &leaves));
    EXPECT_TRUE(ok);
    EXPECT_EQ(leaves, c.leaves);
    EXPECT_EQ(out, "<" + c.value + ">");
  }
  opts_.KeyMissRepl = "/typed";
  std::string out;
  bool ok = false;
  bool leaves = true;
  EXPECT_OK(replaceWithKVs(opts_, "none", "{kv}", &out, &ok, &leaves));
  EXPECT_FALSE(leaves);
  EXPECT_EQ(out, "/typed");
}

TEST_F(KVExpand, KeyGroupThatTookNoPartGivesTheEmptyKey) {
  setPattern("(a)|(b)");
  opts_.KeyCaptIdx = 2;
  (*opts_.KVs)["b"] = "B";
  EXPECT_EQ(run("a", "{kv}"), "<dropped>");
  (*opts_.KVs)[""] = "E";
  EXPECT_EQ(run("ab", "{kv}"), "EB");
}

TEST_F(KVExpand, KeyIndexBeyondTheGroupsIsFatal) {
  setPattern("(a)");
  opts_.KeyCaptIdx = 2;
  std::string out;
  bool ok = true;
  Status s = replaceWithKVs(opts_, "zzz", "{kv}", &out, &ok);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "value of flag -I/--key-capt-idx overflows");
  EXPECT_FALSE(ok);
}

TEST_F(KVExpand, StrayBytesInKeysAndValues) {
  setPattern("(.+)");
  (*opts_.KVs)["caf\xe9"] = "caf\xc3\xa9";
  EXPECT_EQ(run("caf\xe9", "{kv}"), "caf\xc3\xa9");
  (*opts_.KVs)["x"] = "\xff$$1";
  EXPECT_EQ(run("x", "{kv}"), "\xffx");
}

TEST(Expand, SymbolExpressions) {
  EXPECT_EQ(nrSymbolRe().numberOfGroups(), 1);
  EXPECT_EQ(&nrSymbolRe(), &nrSymbolRe());
  EXPECT_TRUE(nrSymbolRe().search("a{NR}"));
  EXPECT_FALSE(nrSymbolRe().search("a{Nr}"));
  EXPECT_TRUE(kvSymbolRe().search("{kv}"));
  EXPECT_FALSE(kvSymbolRe().search("{kV}{nr}"));
}

// Attribute values put into the replacement and then expanded against the
// match: a value is never read for references, symbols or escapes, and a
// reference the user wrote before a variable ends where it did.
TEST(Expand, AttributeValuesAreTextInTheTemplate) {
  struct Case {
    const char* pattern;
    const char* typed;
    std::vector<std::string> values;
    const char* nr;  // nullptr: no {nr}
    const char* want;
  } const kCases[] = {
      {"x", "{size}", {"5"}, nullptr, "5"},
      {"x", "a{exif.model}b", {"$1${1}$$"}, nullptr, "a$1${1}$$b"},
      {"(x)", "$1{exif.model}", {"ab"}, nullptr, "xab"},
      {"(?P<n>x)", "$n{exif.model}", {"ab"}, nullptr, "xab"},
      {"x", "${exif.model}", {"ab"}, nullptr, "$ab"},
      {"x", "$${exif.model}", {"ab"}, nullptr, "$ab"},
      {"x", "$$$${exif.model}", {"ab"}, nullptr, "$$ab"},
      {"x", "{nr}-{exif.model}-{NR}", {"{nr}"}, "7", "7-{nr}-7"},
      {"x", "{tag.artist}/{tag.album}", {"A", "B"}, nullptr, "A/B"},
      // Case escapes convert values like other expanded text.
      {"x", "\\U{exif.model}\\E-{exif.make}", {"ab", "cd"}, nullptr, "AB-cd"},
      {"x", "\\u{tag.title}", {"élan"}, nullptr, "Élan"},
      {"x", "\\L{tag.artist}", {"ÀB\\Uc"}, nullptr, "àb\\uc"},
      {"(x)", "\\U$1{tag.album}", {"q$1"}, nullptr, "XQ$1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.typed);
    Options opts;
    opts.ReplacementText = c.typed;
    opts.Replacement = encodeCaseEscapes(c.typed);
    ASSERT_TRUE(
        attributes::findVariables(opts.Replacement, &opts.Attributes).ok());
    ASSERT_EQ(opts.Attributes.size(), c.values.size());
    const std::string nr = c.nr == nullptr ? "" : c.nr;
    const std::string tmpl =
        insertAttributes(opts, c.values, c.nr == nullptr ? nullptr : &nr);
    EXPECT_EQ(replace(c.pattern, "x", tmpl), c.want);
  }
}

TEST(Expand, NumbersStepAndRestartInEachDirectory) {
  Options opts;
  opts.StartNum = 3;
  opts.NRStep = 10;
  opts.NRWidth = 2;
  SearchState state(opts.StartNum);
  std::string text;
  std::vector<std::string> got;
  for (const char* dir : {"a/", "a/", "b/", "a/"}) {
    ASSERT_TRUE(takeNR(opts, state, dir, &text).ok());
    got.push_back(text);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"03", "13", "23", "33"}));
  opts.NRPerDir = true;
  got.clear();
  for (const char* dir : {"a/", "a/", "b/", "a/"}) {
    ASSERT_TRUE(takeNR(opts, state, dir, &text).ok());
    got.push_back(text);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"03", "13", "03", "23"}));
  // A step past the largest number is refused at the next one.
  opts.NRPerDir = false;
  opts.NRStep = std::numeric_limits<int64_t>::max();
  state.NextNum = 2;
  ASSERT_TRUE(takeNR(opts, state, "a/", &text).ok());
  EXPECT_EQ(text, "02");
  EXPECT_FALSE(takeNR(opts, state, "a/", &text).ok());
}

}  // namespace
}  // namespace tolvasp
