/*
 * Checks the quoting codec from both ends: the exact text that quoting gives, which texts may
 * stand unquoted, and which literals unquote reads or refuses. Most tests walk a table of inputs
 * and expected results and name the input in the failure trace. In a raw string literal a
 * backslash is a character of the text itself, while in an ordinary one "\xc3\xa9" stands for two
 * bytes. The round-trip test joins both halves by feeding what quote gives to unquote.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvasp {
namespace {

using namespace std::string_literals;

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string text;
    std::string printable;  // QuoteRange::kPrintable
    std::string ascii;      // QuoteRange::kAscii
  } cases[] = {
      {"", R"("")", R"("")"},
      {"plain name.txt", R"("plain name.txt")", R"("plain name.txt")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"it's", R"("it's")", R"("it's")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")", R"("tab\tnl\ncr\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")", R"("\a\b\f\v")"},
      {"nul\0x"s, R"("nul\x00x")", R"("nul\x00x")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")", R"("\x01\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", R"("caf\u00e9")"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")", R"("nb\u00a0sp")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", R"("\ufffd")"},
      {"\xef\xbb\xbf", R"("\ufeff")", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\U0001f600")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")", R"("\U000e0001")"},
      // Invalid bytes are escaped one by one, whatever follows them.
      {"\xff\xfe", R"("\xff\xfe")", R"("\xff\xfe")"},
      {"caf\xe9", R"("caf\xe9")", R"("caf\xe9")"},
      {"\xc3(", R"("\xc3(")", R"("\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(quote(c.text), c.printable);
    EXPECT_EQ(quote(c.text, QuoteRange::kAscii), c.ascii);
  }
}

TEST(Quote, AppendKeepsWhatIsThere) {
  std::string out = "x=";
  appendQuoted(&out, "a\tb");
  EXPECT_EQ(out, R"(x="a\tb")");
}

TEST(Quote, CodePointsEscapeOnlyTheirOwnQuote) {
  struct Case {
    int32_t cp;
    char quote;
    QuoteRange range;
    std::string want;
  } cases[] = {
      {'\'', '\'', QuoteRange::kPrintable, R"(\')"},
      {'"', '\'', QuoteRange::kPrintable, R"(")"},
      {'\'', '"', QuoteRange::kPrintable, R"(')"},
      {'"', '"', QuoteRange::kPrintable, R"(\")"},
      {'\\', '\'', QuoteRange::kPrintable, R"(\\)"},
      {'\n', '\'', QuoteRange::kPrintable, R"(\n)"},
      {0, '\'', QuoteRange::kPrintable, R"(\x00)"},
      {0xE9, '\'', QuoteRange::kPrintable, "\xc3\xa9"},
      {0xE9, '\'', QuoteRange::kAscii, R"(\u00e9)"},
      {0xD800, '\'', QuoteRange::kPrintable, R"(\ud800)"},
      {0x10FFFF, '\'', QuoteRange::kPrintable, R"(\U0010ffff)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    std::string out;
    appendQuotedCodePoint(&out, c.cp, c.quote, c.range);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Quote, EveryByteValueSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) {
    // Built by count and value, so that byte 0 gives a string of length one and not an empty one.
    // From 0x80 up, a lone byte is never valid UTF-8.
    std::string one(1, static_cast<char>(b));
    all += one;
    for (QuoteRange range : {QuoteRange::kPrintable, QuoteRange::kAscii}) {
      std::string q = quote(one, range);
      // The set is built by adding the NUL to a string, because a C string would end before it and
      // leave NUL unchecked.
      EXPECT_EQ(q.find_first_of("\t\n"s + '\0'), std::string::npos) << b;
      std::string back;
      ASSERT_TRUE(unquote(q, &back)) << q;
      EXPECT_EQ(back, one) << q;
    }
  }
  // After the run of all 256 bytes come valid sequences of two, three and four bytes, then
  // malformed ones: a surrogate, an overlong slash (c0 af), a value above U+10FFFF (f4 90 80 80)
  // and a sequence cut short.
  const std::string texts[] = {
      all,
      "\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80 \t\n\r"s + '\0',
      "\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80\xe2\x82",
  };
  for (const std::string& text : texts) {
    for (QuoteRange range : {QuoteRange::kPrintable, QuoteRange::kAscii}) {
      std::string back;
      ASSERT_TRUE(unquote(quote(text, range), &back));
      EXPECT_EQ(back, text);
    }
  }
}

// A carriage return is refused because unquote drops it from a back-quoted literal, so the text
// would not come back whole.
TEST(Quote, BackquoteTakesOnlyValidTextWithoutControlCharacters) {
  struct Case {
    std::string text;
    bool can;
  } cases[] = {
      {"", true},          {"raw text", true},
      {"tab\there", true}, {"caf\xc3\xa9 \xf0\x9f\x98\x80", true},
      {"has`tick", false}, {"line\nbreak", false},
      {"cr\r", false},     {"nul\0"s, false},
      {"del\x7f", false},  {"bom\xef\xbb\xbf", false},
      {"caf\xe9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(canBackquote(c.text), c.can);
  }
}

TEST(Quote, ShownPlainUnlessControlOrNotUtf8) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"a b.txt", "a b.txt"},
      {"caf\xc3\xa9 \xe5\x86\x99", "caf\xc3\xa9 \xe5\x86\x99"},
      {"back\\slash \"q\"", "back\\slash \"q\""},  // plain: no control
      {"nl\nx", "\"nl\\nx\""},
      {"tab\tx", "\"tab\\tx\""},
      {"\x1b[31mred", "\"\\x1b[31mred\""},
      {"del\x7f", "\"del\\x7f\""},
      {"csi\xc2\x9b", "\"csi\\u009b\""},  // a C1 control
      {"bad\xff", "\"bad\\xff\""},
      {"cut\xe5\x86", "\"cut\\xe5\\x86\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string out = "> ";
    appendShown(&out, c.text);
    EXPECT_EQ(out, "> " + c.shown);
    // No third column is needed: quoting adds at least the two quote characters, so the shown form
    // equals the text exactly when it was left plain.
    EXPECT_EQ(showsPlain(c.text), c.shown == c.text);
  }
}

TEST(Unquote, ReadsEveryLiteralForm) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("")", ""},
      {R"("a\tb\n")", "a\tb\n"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("\x41\xff\x00")", "A\xff\0"s},
      {R"("\101\377\000")", "A\xff\0"s},
      {R"("\u00e9\U0001F600")", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"raw \xff and \xc3\xa9\"", "raw \xff and \xc3\xa9"},
      {"\"tab\tstays\"", "tab\tstays"},
      {"`back\\n\"quoted\"`", "back\\n\"quoted\""},
      {"`no\rcr`", "nocr"},
      {"`\xff`", "\xff"},
      {"'x'", "x"},
      {"'\xc3\xa9'", "\xc3\xa9"},
      {R"('\'')", "'"},
      {R"('\n')", "\n"},
      {"'\"'", "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Starts non-empty to prove that unquote replaces the old content, unlike the append
    // functions.
    std::string out = "old";
    ASSERT_TRUE(unquote(c.in, &out));
    EXPECT_EQ(out, c.want);
  }
}

// Several cases sit just past a limit: \400 is 256 and fits no byte, \U00110000 is one above the
// last code point, and \x4 is a digit short. Each kind of literal also refuses the escape of the
// other's quote.
TEST(Unquote, RejectsAnythingElse) {
  const std::string cases[] = {
      "",
      "\"",
      "plain",
      R"("open)",
      R"("a" )",
      R"("a"b")",
      "\"line\nbreak\"",
      R"("\q")",
      R"("\')",
      R"("\x4")",
      R"("\xzz")",
      R"("\400")",
      R"("\12")",
      R"("\ud800")",
      R"("\U00110000")",
      R"("\u12")",
      "`a`b`",
      "`open",
      "''",
      "'ab'",
      R"('\"')",
      "'\n'",
      "'x",
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    std::string out;
    EXPECT_FALSE(unquote(in, &out));
  }
}

}  // namespace
}  // namespace tolvasp
