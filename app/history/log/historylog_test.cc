/*
 * Exercises the undo log end to end: choosing its form, writing it through a temporary file,
 * locking it and reading it back. The checks run in a scratch working directory, so the log's bare
 * relative name works and appears unchanged in error messages. Moves go from path pairs to
 * operations, through historyNeedsQuoting and stageHistory to bytes on disk, then through
 * readHistory back to pairs for comparison. Checks that need a file size limit or an unprivileged
 * user run in a child, which hands its result back as one string. Several tests give files to
 * another user and therefore expect to run as root.
 */
#include "app/history/log/historylog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/history/log/history_testing.h"
#include "app/rename/operation.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::readFile;
using testing::writeFile;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr char kLog[] = ".tolvasp_detail.txt";
// A std::string rather than a view, so that the tables below can build log lines with plus signs.
const std::string kSep(kHistorySeparator);

// Keeps just the two paths and drops each operation's code, so tests that care about the code must
// check it themselves.
Pairs pairsOf(const std::vector<operation>& ops) {
  Pairs out;
  for (const operation& op : ops) {
    out.emplace_back(op.source, op.target);
  }
  return out;
}

using history_testing::opsOf;

using history_testing::listDir;

using testing::ChildLimits;
using testing::inChild;

// Fills the size member and leaves the user member at -1; asNobody does the reverse, so a child
// gets one restriction at a time.
ChildLimits fileSizeLimit(rlim_t bytes) {
  return {bytes, -1};
}
ChildLimits asNobody() {
  return {std::nullopt, 65534};
}

// Folds a status into one string, so that a failed comparison prints the real message and a child
// can return its outcome as text.
std::string messageOr(const Status& s, const std::string& ok) {
  return s.ok() ? ok : s.message();
}

// A random source that replays numbers and counts its calls.
struct Replay {
  // Must not be empty, since source() indexes up to size() - 1. The last number repeats once the
  // list runs out: {7, 8, 9} yields 7, 8, 9, 9 and so on, while {7} yields 7 forever.
  std::vector<uint32_t> numbers;
  int calls = 0;
  HistoryRandom source() {
    // The function captures this, so the Replay has to outlive each source taken from it, and
    // calls counts the draws of all of them together.
    return [this] {
      uint32_t n = numbers[std::min<size_t>(static_cast<size_t>(calls),
                                            numbers.size() - 1)];
      ++calls;
      return n;
    };
  }
};

// Every test runs in a scratch working directory, where the log lives.
class HistoryLog : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return dir_ / rel; }

  // The bytes writeHistoryRecord puts in a file for one record.
  std::string recordOf(const std::string& source, const std::string& target,
                       bool quoted) {
    HistoryFile file;
    Replay replay{{next_++}};
    // The file is created in the plain form even when the record is quoted, because the quoted
    // form would put its header in front of the bytes to be returned.
    EXPECT_OK(createHistory("rec", false, &file, replay.source()));
    int64_t size = -1;
    EXPECT_OK(writeHistoryRecord(file, source, target, quoted, &size));
    EXPECT_OK(file.close());
    // The path stays available after close(), which is what lets the finished file be read and
    // then unlinked.
    std::string bytes = readFile(file.path());
    ::unlink(file.path().c_str());
    EXPECT_EQ(size,
              static_cast<int64_t>(bytes.size()));  // what execution counts
    return bytes;
  }

  // Writes by absolute path but reads by the bare name. Both reach the same file because the
  // fixture has changed into the scratch directory, and error messages then carry the bare name.
  Status readLog(const std::string& content, std::vector<operation>* ops) {
    writeFile(path(kLog), content);
    return readHistory(kLog, ops);
  }

  // Must stay declared before chdir_, whose initializer uses it. Members are destroyed in reverse
  // order, so chdir_ goes first and the directory after it.
  testing::TempDir dir_;
  testing::ScopedChdir chdir_{dir_.path()};
  // Gives each recordOf call its own file number, starting at 1.
  uint32_t next_ = 1;
};

TEST_F(HistoryLog, PlainRecordIsSourceSeparatorTargetLine) {
  // Two TABs around 20 characters. The line limits and the file offsets in later tests build on
  // this 22.
  ASSERT_EQ(kHistorySeparator.size(), 22u);
  EXPECT_EQ(kSep, std::string("\t") + "_quarmodex4-tolvasp_" + "\t");
  EXPECT_EQ(recordOf("photos/a.jpeg", "photos/a.jpg", false),
            "photos/a.jpeg\t_quarmodex4-tolvasp_\tphotos/a.jpg\n");
  // Paths go out untouched in the plain form, whatever their bytes.
  EXPECT_EQ(recordOf("caf\xe9\t\r", "x\"\\", false),
            "caf\xe9\t\r" + kSep + "x\"\\\n");
}

// The header is 20 characters and a line feed. Code that rewrites a quoted log seeks to this
// offset, so the text and the constant have to change together.
TEST_F(HistoryLog, QuotedLogStartsWithTwentyOneByteHeader) {
  ASSERT_EQ(kHistoryHeaderSize, 21);
  HistoryFile file;
  ASSERT_OK(createHistory(kLog, true, &file));
  int64_t at = -1;
  ASSERT_OK(file.position(&at));
  // Creating a quoted file already writes the header, so the first record starts at offset 21.
  EXPECT_EQ(at, 21);
  ASSERT_OK(writeHistoryRecord(file, "a", "b", true));
  ASSERT_OK(file.close());
  EXPECT_EQ(readFile(file.path()), "# tolvasp history v2\n\"a\"\t\"b\"\n");

  // The first file is closed but still on disk, so this one gets a different number beside it. The
  // plain form has no header, and its file stays empty until a record is written.
  HistoryFile plain;
  ASSERT_OK(createHistory(kLog, false, &plain));
  ASSERT_OK(plain.close());
  EXPECT_EQ(readFile(plain.path()), "");
}

TEST_F(HistoryLog, QuotingEscapesWhatIsNotPrintable) {
  struct Case {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"plain name.txt", R"("plain name.txt")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x1f\x7f", R"("\x01\x1b\x1f\x7f")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"caf\xe9", R"("caf\xe9")"},                    // Latin-1 byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut sequence
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},  // beyond U+10FFFF
      {"\xff", R"("\xff")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},        // letters
      {"e\xcc\x81", "\"e\xcc\x81\""},                        // combining mark
      {"\xe2\x82\xac\xc2\xbd", "\"\xe2\x82\xac\xc2\xbd\""},  // symbol, number
      {"\xe2\x80\x94\xc2\xab", "\"\xe2\x80\x94\xc2\xab\""},  // punctuation
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // emoji
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real replacement char
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte-order mark
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},          // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // format, above U+FFFF
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    // The target is a fixed "t", so whatever differs between cases comes from the source alone.
    EXPECT_EQ(recordOf(c.path, "t", true), c.quoted + "\t\"t\"\n");
  }
}

TEST_F(HistoryLog, QuotedFormIsChosenBySourceStartOrLineBreakingPaths) {
  // A '#' or byte-order mark counts only at the start of the source, since that is what begins a
  // plain line. A line feed or a whole separator counts in either path, because it would break the
  // line or split it twice.
  struct Case {
    const char* what;
    Pairs ops;
    bool quoted;
  } cases[] = {
      {"ordinary", {{"a", "b"}, {"dir/c", "dir/d"}}, false},
      {"no operations", {}, false},
      {"source starts with #", {{"#a", "b"}}, true},
      {"target starts with #", {{"a", "#b"}}, false},
      {"# inside source", {{"dir/#a", "b"}}, false},
      {"source starts with BOM",
       {{"\xef\xbb\xbf"
         "a",
         "b"}},
       true},
      {"target starts with BOM",
       {{"a",
         "\xef\xbb\xbf"
         "b"}},
       false},
      {"line feed in source", {{"a\nb", "c"}}, true},
      {"line feed in target", {{"a", "b\nc"}}, true},
      {"tab and carriage return", {{"a\tb\r", "c\td\r"}}, false},
      {"separator in source", {{"a" + kSep + "b", "c"}}, true},
      {"separator in target", {{"a", "b" + kSep}}, true},
      {"separator text without tabs", {{"_quarmodex4-tolvasp_", "b"}}, false},
      // Would read back split one byte early, at the source's own TAB.
      {"source ends with separator head",
       {{"a\t_quarmodex4-tolvasp_", "b"}},
       true},
      {"target starts with separator tail",
       {{"a", "_quarmodex4-tolvasp_\tb"}},
       false},
      {"later operation decides", {{"a", "b"}, {"c", "d"}, {"#e", "f"}}, true},
  };
  // The two separator-fragment cases produce the same plain line, and a reader splitting at the
  // leftmost separator gets source "a" and target "_quarmodex4-tolvasp_", TAB, "b" from it. That
  // is right for the fragment at the target's start and wrong for the one at the source's end, so
  // just the latter needs quoting.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(historyNeedsQuoting(opsOf(c.ops)), c.quoted);
  }
}

TEST_F(HistoryLog, OneQuotedPathQuotesTheWholeLog) {
  // The first pair alone would go out plain. The form belongs to the file and not to the line, so
  // "#c" makes "a" and "b" quoted too.
  std::vector<operation> ops = opsOf({{"a", "b"}, {"#c", "d"}});
  HistoryFile file;
  ASSERT_OK(stageHistory(kLog, ops, historyNeedsQuoting(ops), &file));
  int64_t at = -1;
  ASSERT_OK(file.position(&at));
  ASSERT_OK(file.close());
  const std::string expected =
      "# tolvasp history v2\n\"a\"\t\"b\"\n\"#c\"\t\"d\"\n";
  EXPECT_EQ(readFile(file.path()), expected);
  // stageHistory leaves the position at the end of what it wrote: 21 bytes of header plus records
  // of 8 and 9 bytes make 38.
  EXPECT_EQ(at, static_cast<int64_t>(expected.size()));
}

TEST_F(HistoryLog, ReadingFollowsTheLineRules) {
  // The exact first line selects the quoted rules. With a carriage return before the line feed it
  // is an ordinary comment, and the quoted record after it then fails as a plain line without a
  // separator.
  const std::string h = "# tolvasp history v2\n";
  // Empty lines and comments count towards the line number in an error. A plain line starting with
  // '#' is a comment unless it holds exactly one separator. In the quoted form, a wrong number of
  // TAB-separated fields gives the bare message, while a field that does not unquote adds "invalid
  // syntax"; this is why a second header and "#c", TAB, "d" fail differently.
  struct Case {
    const char* what;
    std::string content;
    Pairs records;
    std::string error;  // empty: success
  } cases[] = {
      {"empty log", "", {}, ""},
      {"only empty lines", "\n\n\n", {}, ""},
      {"only the header", h, {}, ""},
      {"plain record", "a" + kSep + "b\n", {{"a", "b"}}, ""},
      {"last line without line feed",
       "a" + kSep + "b\nc" + kSep + "d",
       {{"a", "b"}, {"c", "d"}},
       ""},
      {"carriage return stays in target",
       "a" + kSep + "b\r\n",
       {{"a", "b\r"}},
       ""},
      {"comments are skipped",
       "# note\n\na" + kSep + "b\n#" + kSep + kSep + "\n",
       {{"a", "b"}},
       ""},
      {"# with one separator is a record",
       "#a" + kSep + "b\n",
       {{"#a", "b"}},
       ""},
      {"header after line 1 is a comment",
       "a" + kSep + "b\n" + h,
       {{"a", "b"}},
       ""},
      {"header with carriage return is no header",
       "# tolvasp history v2\r\n\"a\"\t\"b\"\n",
       {},
       "invalid undo record at line 2 of .tolvasp_detail.txt"},
      {"leftmost split",
       "a" + kSep + "_quarmodex4-tolvasp_\tb\n",
       {{"a", "_quarmodex4-tolvasp_\tb"}},
       ""},
      {"separator twice",
       "a" + kSep + "b\n\n#c\nx" + kSep + "y" + kSep + "z\n",
       {},
       "invalid undo record at line 4 of .tolvasp_detail.txt"},
      {"no separator",
       "a" + kSep + "b\nab\n",
       {},
       "invalid undo record at line 2 of .tolvasp_detail.txt"},
      {"empty source",
       kSep + "b\n",
       {},
       "empty path in undo record at line 1 of .tolvasp_detail.txt"},
      {"empty target",
       "a" + kSep + "\n",
       {},
       "empty path in undo record at line 1 of .tolvasp_detail.txt"},
      {"NUL in plain source",
       std::string("a\0b", 3) + kSep + "c\n",
       {},
       "NUL byte in undo record at line 1 of .tolvasp_detail.txt"},
      {"quoted records",
       h + "\"a\"\t\"b\"\n\n\"c\\td\"\t\"e\\nf\"\n",
       {{"a", "b"}, {"c\td", "e\nf"}},
       ""},
      {"quoted last line without line feed",
       h + "\"a\"\t\"b\"",
       {{"a", "b"}},
       ""},
      {"quoted comment is rejected",
       h + "\"a\"\t\"b\"\n#c\td\n",
       {},
       "invalid undo record at line 3 of .tolvasp_detail.txt: invalid syntax"},
      {"second header is rejected",
       h + "\"a\"\t\"b\"\n" + h,
       {},
       "invalid undo record at line 3 of .tolvasp_detail.txt"},
      {"one field",
       h + "\"a\"\n",
       {},
       "invalid undo record at line 2 of .tolvasp_detail.txt"},
      {"three fields",
       h + "\"a\"\t\"b\"\t\"c\"\n",
       {},
       "invalid undo record at line 2 of .tolvasp_detail.txt"},
      {"raw tab in a field",
       h + "\"a\tb\"\t\"c\"\n",
       {},
       "invalid undo record at line 2 of .tolvasp_detail.txt"},
      {"bad escape",
       h + "\"a\\q\"\t\"b\"\n",
       {},
       "invalid undo record at line 2 of .tolvasp_detail.txt: invalid syntax"},
      {"bad target after good source",
       h + "\"a\"\t\"b\n",
       {},
       "invalid undo record at line 2 of .tolvasp_detail.txt: invalid syntax"},
      {"plain line at its limit",
       std::string(PATH_MAX, 'a') + kSep + std::string(PATH_MAX, 'b') + "\n",
       {{std::string(PATH_MAX, 'a'), std::string(PATH_MAX, 'b')}},
       ""},
      {"plain line past its limit",
       "a" + kSep + "b\n" + std::string(PATH_MAX, 'a') + kSep +
           std::string(PATH_MAX + 1, 'b') + "\n",
       {},
       "invalid undo record at line 2 of .tolvasp_detail.txt: longer than "
       "8214 bytes"},
      {"plain line past its limit without a line feed",
       std::string(3 * PATH_MAX, 'a'),
       {},
       "invalid undo record at line 1 of .tolvasp_detail.txt: longer than "
       "8214 bytes"},
      {"quoted line past the plain limit",
       h + "\"" + std::string(2 * PATH_MAX, 'a') + "\"\t\"b\"\n",
       {{std::string(2 * PATH_MAX, 'a'), "b"}},
       ""},
      {"quoted line past its limit",
       h + "\"" + std::string(8 * PATH_MAX + 100, 'a') + "\"\t\"b\"\n",
       {},
       "invalid undo record at line 2 of .tolvasp_detail.txt: longer than "
       "32856 bytes"},
      {"quoted empty path",
       h + "\"\"\t\"b\"\n",
       {},
       "empty path in undo record at line 2 of .tolvasp_detail.txt"},
      {"empty wins over NUL",
       h + "\"\\x00\"\t\"\"\n",
       {},
       "empty path in undo record at line 2 of .tolvasp_detail.txt"},
      {"quoted NUL by \\x",
       h + "\"a\"\t\"b\\x00\"\n",
       {},
       "NUL byte in undo record at line 2 of .tolvasp_detail.txt"},
      {"quoted NUL by octal",
       h + "\"\\000\"\t\"b\"\n",
       {},
       "NUL byte in undo record at line 2 of .tolvasp_detail.txt"},
      {"quoted NUL by \\u",
       h + "\"a\\u0000\"\t\"b\"\n",
       {},
       "NUL byte in undo record at line 2 of .tolvasp_detail.txt"},
  };
  // With a PATH_MAX of 4096 the plain limit is 2 * 4096 + 22 = 8214 bytes, and the quoted limit is
  // four times that, 32856, as one byte can take four when escaped. A line over the limit fails
  // even without a line feed, although a short unfinished last line is tolerated.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with a leftover entry to prove that readHistory replaces the list on success and
    // empties it on failure.
    std::vector<operation> ops{operation{"stale", "stale"}};
    Status s = readLog(c.content, &ops);
    EXPECT_EQ(messageOr(s, ""), c.error);
    EXPECT_EQ(pairsOf(ops), c.records);
    for (const operation& op : ops) {
      // The log stores paths only, so each operation read back must start with the code for
      // success.
      EXPECT_EQ(op.code, code::kOK);
    }
    // Faults in the content are reported as corruption, unlike a log that is refused for its
    // owner, mode or file type.
    if (!c.error.empty()) {
      EXPECT_TRUE(s.isCorruption());
    }
  }
}

TEST_F(HistoryLog, QuotedFieldsAcceptEveryLiteralForm) {
  // Three kinds of quotes are accepted. Double quotes take escapes, backquotes take the bytes as
  // they are except that carriage returns are dropped, and single quotes hold exactly one
  // character. Octal escapes have three digits: \101 is 65, the letter A, and \377 is 255, the
  // largest byte.
  struct Case {
    std::string field;
    std::string path;
  } cases[] = {
      {R"("a\a\b\f\n\r\t\v\\\"z")", "a\a\b\f\n\r\t\v\\\"z"},
      {R"("\x41\xff\xFe")", "A\xff\xfe"},
      {R"("\101\377\001")", "A\xff\x01"},
      {R"("\u00e9\u00C9\U0001f600")", "\xc3\xa9\xc3\x89\xf0\x9f\x98\x80"},
      {R"("\U0010ffff\ud7ff\ue000")",
       "\xf4\x8f\xbf\xbf\xed\x9f\xbf\xee\x80\x80"},
      {"\"caf\xe9\"", "caf\xe9"},  // raw bytes stay as they are
      {"\"a\rb\x01'\"", "a\rb\x01'"},
      {R"(`a\n"b`)", R"(a\n"b)"},
      {"`a\rb\r`", "ab"},
      {"'x'", "x"},
      {R"('\n')", "\n"},
      {R"('\'')", "'"},
      {R"('\x41')", "A"},
      {"'\xc3\xa9'", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    std::vector<operation> ops;
    EXPECT_OK(readLog("# tolvasp history v2\n" + c.field + "\t\"t\"\n", &ops));
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(pairsOf(ops), (Pairs{{c.path, "t"}}));
  }
}

// The log is named as it was given, whatever bytes its path holds.
TEST_F(HistoryLog, RecordErrorsNameTheLogAsWellAsTheLine) {
  // Covers a relative path, a path with a line feed and a byte that is not UTF-8, and an absolute
  // path. In each the message repeats the name byte for byte, without quoting or shortening it.
  struct Case {
    std::string log;
    std::string content;
    std::string error;
  } const cases[] = {
      {"sub/old.log", "a" + kSep + "b\nab\n",
       "invalid undo record at line 2 of sub/old.log"},
      {"sub/new\nline\xff.txt", "# tolvasp history v2\n\"a\\q\"\t\"b\"\n",
       "invalid undo record at line 2 of sub/new\nline\xff.txt: invalid "
       "syntax"},
      {dir_ / "abs.txt", kSep + "b\n",
       "empty path in undo record at line 1 of " + dir_ / "abs.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    writeFile(c.log, c.content);
    std::vector<operation> ops;
    Status s = readHistory(c.log, &ops);
    EXPECT_EQ(messageOr(s, ""), c.error);
    EXPECT_TRUE(s.isCorruption());
    EXPECT_TRUE(ops.empty());
  }
}

TEST_F(HistoryLog, QuotedFieldsRejectAnythingElse) {
  const char* cases[] = {
      R"(a)",        R"("abc)",
      R"("a"b)",     R"("a"")",
      R"(x"a")",     R"("\q")",
      R"("\'")",     R"('\"')",
      R"("\")",      R"("\x4")",
      R"("\xg0")",   R"("\400")",
      R"("\08")",    R"("\12")",
      R"("\u12")",   R"("\ud800")",
      R"("\udfff")", R"("\U00110000")",
      R"("\uffg0")", R"('')",
      R"('ab')",     R"(''')",
      R"(`a`b`)",    R"(`abc)",
      R"(")",        R"(')",
      R"(`)",        R"("\U0000d800")",
  };
  for (const char* field : cases) {
    SCOPED_TRACE(field);
    std::vector<operation> ops;
    // The field is the target of a line that ends in a line feed. Without the line feed it would
    // be an unfinished last line, which the reader passes over instead of reporting.
    Status s = readLog(
        "# tolvasp history v2\n\"s\"\t" + std::string(field) + "\n", &ops);
    EXPECT_EQ(
        messageOr(s, "ok"),
        "invalid undo record at line 2 of .tolvasp_detail.txt: invalid syntax");
    EXPECT_TRUE(ops.empty());
  }
}

TEST_F(HistoryLog, AwkwardPathsSurviveWriteAndRead) {
  std::string deep;  // near PATH_MAX, and escaped 4-fold
  for (int i = 0; i < 16; ++i) {
    deep += std::string(254, '\xfe') + "/";
  }
  // Sixteen parts of 255 bytes and these three make 4083. When this path is the source, its target
  // adds "dir/" and ".new" and reaches 4091, still below a PATH_MAX of 4096.
  deep += "end";
  struct Case {
    const char* what;
    std::string name;
    bool quoted;
  } cases[] = {
      {"line feed", "new\nline", true},
      {"tab", "tab\there", false},
      {"separator text", "has" + kSep + "sep", true},
      {"leading #", "#hash", true},
      {"byte-order mark",
       "\xef\xbb\xbf"
       "bom",
       true},
      {"invalid UTF-8", "caf\xe9\xff\xed\xa0\x80", false},
      {"255-byte name", std::string(255, 'n'), false},
      {"255 bytes of two-byte letters",
       [] {
         std::string s;
         // 127 letters of two bytes and the final "x" give 255 bytes, a common limit for one file
         // name.
         for (int i = 0; i < 127; ++i) {
           s += "\xc3\xa9";
         }
         return s + "x";
       }(),
       false},
      {"carriage return", "cr\r", false},
      {"separator head at end", "ends\t_quarmodex4-tolvasp_", true},
      {"separator tail at start", "_quarmodex4-tolvasp_\tstarts", false},
      {"quote and backslash", "q\"b\\s", false},
      {"controls", "\x7f\x01\x1b", false},
      {"look-alike escapes", "\\x41\\u00e9`'", false},
      {"spaces", " a b ", false},
      {"replacement char and no-break space", "\xef\xbf\xbd\xc2\xa0", false},
      {"long path", deep, false},
  };
  for (const Case& c : cases) {
    for (bool as_source : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (as_source ? " as source" : ""));
      // An ordinary pair goes first, so the form has to be decided by a later operation and the
      // awkward path is not on the first record's line.
      Pairs pairs = {{"dir/plain", "dir/plain2"}};
      if (as_source) {
        pairs.emplace_back(c.name, "dir/" + c.name + ".new");
      } else {
        pairs.emplace_back("dir/old", c.name);
      }
      std::vector<operation> ops = opsOf(pairs);
      const bool quoted = historyNeedsQuoting(ops);
      // The expected form holds for the source position only: "#hash" needs quoting there but not
      // as a target. The round trip must work in both positions.
      if (as_source) {
        EXPECT_EQ(quoted, c.quoted);
      }
      HistoryFile file;
      ASSERT_OK(stageHistory(kLog, ops, quoted, &file));
      ASSERT_OK(file.close());
      // The rename replaces the log left by the previous pass, so the reader sees the staged file
      // under the log's own name.
      ASSERT_EQ(::rename(file.path().c_str(), kLog), 0);
      std::vector<operation> back;
      EXPECT_OK(readHistory(kLog, &back));
      EXPECT_EQ(pairsOf(back), pairs);
    }
  }
}

// Every prefix of a log reads as its records so far: a cut last line that
// does not parse is passed over, and a quoted prefix never yields a cut
// path. A bad line that is not the last still fails.
TEST_F(HistoryLog, EveryTruncationReadsCleanlyOrFails) {
  // Mixes plain names, an invalid byte, characters that need escapes and a four-byte character, so
  // that cuts fall inside escapes and inside characters as well as between fields.
  const Pairs pairs = {
      {"a", "b"},
      {"dir/caf\xe9", "dir/caf\xc3\xa9"},
      {"x y", "z\\\"w"},
      {"\xf0\x9f\x98\x80", "\x01\x7f"},
  };
  for (bool quoted : {false, true}) {
    SCOPED_TRACE(quoted ? "quoted" : "plain");
    HistoryFile file;
    ASSERT_OK(stageHistory("full", opsOf(pairs), quoted, &file));
    ASSERT_OK(file.close());
    const std::string full = readFile(file.path());
    // Holds the messages a failing prefix may carry. Six line numbers cover the quoted form's
    // header and four records with one to spare.
    std::set<std::string> allowed;
    for (int line = 1; line <= 6; ++line) {
      for (const char* format : {"invalid undo record at line ",
                                 "empty path in undo record at line ",
                                 "NUL byte in undo record at line "}) {
        allowed.insert(format + std::to_string(line) + " of " + kLog);
      }
      allowed.insert("invalid undo record at line " + std::to_string(line) +
                     " of " + kLog + ": invalid syntax");
    }
    int failures = 0;
    // Runs from the empty file to the whole one, cutting at each byte, including inside the header
    // and right after a separator.
    for (size_t len = 0; len <= full.size(); ++len) {
      SCOPED_TRACE(len);
      std::vector<operation> ops;
      Status s = readLog(full.substr(0, len), &ops);
      if (!s.ok()) {
        ++failures;
        EXPECT_EQ(allowed.count(s.message()), 1u) << s.message();
        EXPECT_TRUE(ops.empty());
        continue;
      }
      Pairs got = pairsOf(ops);
      ASSERT_LE(got.size(), pairs.size());
      for (size_t i = 0; i < got.size(); ++i) {
        const bool last = i + 1 == got.size();
        // Only the last plain record may be short, because nothing marks the end of a plain target
        // but the line feed. In the quoted form a cut target lacks its closing quote, so the
        // record is left out rather than shortened.
        if (last && !quoted) {
          // A plain line cut inside its target still reads, shorter.
          EXPECT_EQ(got[i].first, pairs[i].first);
          EXPECT_TRUE(pairs[i].second.starts_with(got[i].second));
        } else {
          EXPECT_EQ(got[i], pairs[i]);
        }
      }
    }
    // No prefix may fail at all, since a run that was killed while writing must still leave a log
    // that can be undone.
    EXPECT_EQ(failures, 0);
    std::vector<operation> ops;
    EXPECT_EQ(readLog(full + "bad line\nx", &ops).message(),
              "invalid undo record at line " + std::to_string(quoted ? 6 : 5) +
                  " of .tolvasp_detail.txt");
    EXPECT_OK(readLog(full, &ops));
    EXPECT_EQ(pairsOf(ops), pairs);
  }
}

TEST_F(HistoryLog, ReadingRefusesWhatIsNoRegularFile) {
  std::vector<operation> ops;
  Status missing = readHistory(kLog, &ops);
  EXPECT_TRUE(missing.isNotFound()) << missing.message();

  // The link's target is a valid log that this user could read, so the refusal is due to the link
  // itself and not to the content.
  writeFile(path("real"), "a" + kSep + "b\n");
  testing::makeSymlink("real", path(kLog));
  EXPECT_EQ(messageOr(readHistory(kLog, &ops), "ok"),
            "undo log must be a regular file: .tolvasp_detail.txt");
  EXPECT_TRUE(ops.empty());
}

// Run as root, the owner the tests give a log is either root or another
// user; only what root or this user made, and nobody else may write, is read.
TEST_F(HistoryLog, ReadingTrustsOnlyALogOfTheUserOrRootThatOthersCannotWrite) {
  const std::string record = "a" + kSep + "b\n";
  const std::string refusal = "refusing to undo .tolvasp_detail.txt: it is ";
  // The owner is checked before the mode, so a log that fails both is reported for its owner. Mode
  // 0620 has the write bit for the group and 0602 the one for others; being readable by others, as
  // with 0644, does no harm.
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    std::string message;  // "ok" when the log is read
  } cases[] = {
      {"root's own log", 0, 0600, "ok"},
      {"root's log that others may read", 0, 0644, "ok"},
      {"another user's log", 65534, 0600,
       refusal + "owned by uid 65534, not by you or root; check it and "
                 "remove it, or chown it"},
      {"another user's log that all may write", 65534, 0666,
       refusal + "owned by uid 65534, not by you or root; check it and "
                 "remove it, or chown it"},
      {"group may write", 0, 0620,
       refusal + "writable by group or others; check it and remove it, or "
                 "chmod go-w it"},
      {"others may write", 0, 0602,
       refusal + "writable by group or others; check it and remove it, or "
                 "chmod go-w it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path(kLog), record);
    // Owner and mode are both set on every pass, so that nothing carries over from the case
    // before.
    ASSERT_EQ(::chown(kLog, c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(kLog, c.mode), 0);
    std::vector<operation> ops;
    Status s = readHistory(kLog, &ops);
    EXPECT_EQ(messageOr(s, "ok"), c.message);
    // A log that is refused must not hand over its record, even though the content itself is
    // valid.
    EXPECT_EQ(ops.size(), s.ok() ? 1u : 0u);
    if (!s.ok()) {
      EXPECT_TRUE(s.isInvalidArgument());
    }
  }
}

// The unprivileged user trusts root's log and its own, not root's that
// others may write.
TEST_F(HistoryLog, AnUnprivilegedUserTrustsItsOwnLogAndRoots) {
  // Lets the unprivileged user enter the directory and, in the last step, create a log of its own
  // there.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  writeFile(path(kLog), "a" + kSep + "b\n");
  ASSERT_EQ(::chmod(kLog, 0644), 0);
  // Returns the number of records or the error as text, which is the form a child can pass back.
  auto read = [] {
    std::vector<operation> ops;
    Status s = readHistory(kLog, &ops);
    return messageOr(s, std::to_string(ops.size()));
  };
  EXPECT_EQ(inChild(asNobody(), read), "1");
  ASSERT_EQ(::chmod(kLog, 0666), 0);
  EXPECT_EQ(inChild(asNobody(), read),
            "refusing to undo .tolvasp_detail.txt: it is writable by group or "
            "others; check it and remove it, or chmod go-w it");
  // Root's log has to go first, so that the file the child writes is a new one and belongs to the
  // child's user.
  ASSERT_EQ(::unlink(kLog), 0);
  EXPECT_EQ(inChild(asNobody(),
                    [&] {
                      writeFile(path(kLog), "c" + kSep + "d\n");
                      return read();
                    }),
            "1");
}

// A lock held on the log, as a run at work holds it, stops a reader and a
// second holder; a missing log needs none, and a link is refused.
TEST_F(HistoryLog, ALockedLogIsNeitherReadNorLockedAgain) {
  HistoryFile none;
  // Success does not imply a lock: for a missing log the file stays closed, and a caller that
  // needs to know must ask isOpen().
  ASSERT_OK(lockHistory(kLog, &none));
  EXPECT_FALSE(none.isOpen());

  writeFile(path(kLog), "a" + kSep + "b\n");
  HistoryFile held;
  ASSERT_OK(lockHistory(kLog, &held));
  ASSERT_TRUE(held.isOpen());
  std::vector<operation> ops;
  const std::string in_use = "another tolvasp run is using .tolvasp_detail.txt";
  // Reading conflicts with a lock even when the holder is the same process, through another open
  // of the file.
  Status s = readHistory(kLog, &ops);
  EXPECT_EQ(messageOr(s, "ok"), in_use);
  EXPECT_TRUE(s.isExists());
  HistoryFile second;
  s = lockHistory(kLog, &second);
  EXPECT_EQ(messageOr(s, "ok"), in_use);
  EXPECT_FALSE(second.isOpen());

  // Closing is what releases the lock, after which both a reader and a new holder get through.
  ASSERT_OK(held.close());
  ASSERT_OK(readHistory(kLog, &ops));
  EXPECT_EQ(ops.size(), 1u);
  ASSERT_OK(lockHistory(kLog, &second));
  EXPECT_TRUE(second.isOpen());

  ASSERT_EQ(::unlink(kLog), 0);
  // The link points to nothing, yet it is refused rather than treated as a missing log, which
  // would have been accepted.
  testing::makeSymlink("elsewhere", path(kLog));
  HistoryFile link;
  EXPECT_EQ(messageOr(lockHistory(kLog, &link), "ok"),
            "undo log must be a regular file: .tolvasp_detail.txt");
  EXPECT_FALSE(link.isOpen());
}

// A temporary file is held from its creation until it is closed; one nobody
// holds is what a killed run leaves. Links and missing files are errors.
TEST_F(HistoryLog, HeldTellsALiveRunsFileFromALeftover) {
  HistoryFile file;
  ASSERT_OK(createHistory(kLog, false, &file));
  bool held = false;
  ASSERT_OK(historyFileHeld(file.path(), &held));
  EXPECT_TRUE(held);
  // Holding is not owning the name: a second file beside it is no run.
  EXPECT_EQ(messageOr(checkNoOtherRun(kLog, file.path()), "ok"), "ok");
  EXPECT_EQ(messageOr(checkNoOtherRun(kLog, ""), "ok"),
            "another tolvasp run is using .tolvasp_detail.txt");
  // Closing drops the hold but leaves the file on disk, which is the state a killed run leaves
  // behind.
  ASSERT_OK(file.close());
  ASSERT_OK(historyFileHeld(file.path(), &held));
  EXPECT_FALSE(held);
  EXPECT_EQ(messageOr(checkNoOtherRun(kLog, ""), "ok"), "ok");

  // In a directory the user may write but not read, no file can be seen
  // and none stops the run.
  testing::makeDirs(path("blind"));
  ASSERT_EQ(::chown(path("blind").c_str(), 65534, 65534), 0);
  // Mode 0300 lets the owner create and open files by name but not list them. The scratch
  // directory is then opened to 0755 so that the child can reach this one.
  ASSERT_EQ(::chmod(path("blind").c_str(), 0300), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  EXPECT_EQ(inChild(asNobody(),
                    [] {
                      // This file is held while the check runs in the same child, and the check
                      // still passes because the listing it depends on is denied.
                      HistoryFile other;
                      Status made = createHistory("blind/l", false, &other);
                      return messageOr(made, "made") + " " +
                             messageOr(checkNoOtherRun("blind/l", ""), "ok");
                    }),
            "made ok");

  Status s = historyFileHeld("gone", &held);
  EXPECT_TRUE(s.isNotFound()) << s.message();
  testing::makeSymlink(file.path(), path("link"));
  s = historyFileHeld("link", &held);
  // ELOOP is what open reports for a symbolic link it was told not to follow, so the link is not
  // resolved to the file behind it.
  EXPECT_EQ(s.sys_errno(), ELOOP) << s.message();
}

// The lock on the log's directory has one holder at a time, whatever is
// renamed onto the log meanwhile; a log elsewhere has a lock of its own, and
// a directory the user may not read is not locked.
TEST_F(HistoryLog, TheDirectoryLockHasOneHolderAtATime) {
  const std::string in_use = "another tolvasp run is using .tolvasp_detail.txt";
  HistoryFile held;
  // No log exists yet. The lock is on the directory, so it can be taken before the first log is
  // written.
  ASSERT_OK(lockHistoryDirectory(kLog, &held));
  ASSERT_TRUE(held.isOpen());
  HistoryFile second;
  Status s = lockHistoryDirectory(kLog, &second);
  EXPECT_EQ(messageOr(s, "ok"), in_use);
  EXPECT_TRUE(s.isExists());
  EXPECT_FALSE(second.isOpen());
  writeFile(path("replacement"), "a" + kSep + "b\n");
  // A lock on the log file itself would stay with the old file after this rename, and a second run
  // could lock the new one. The directory stays the same, so the lock still holds.
  ASSERT_EQ(std::rename(path("replacement").c_str(), path(kLog).c_str()), 0);
  EXPECT_EQ(messageOr(lockHistoryDirectory(kLog, &second), "ok"), in_use);

  testing::makeDirs(path("sub"));
  HistoryFile elsewhere;
  // The lock depends on the directory and not on the log's file name, so the same name under sub
  // does not conflict with the lock still held here.
  ASSERT_OK(lockHistoryDirectory("sub/.tolvasp_detail.txt", &elsewhere));
  EXPECT_TRUE(elsewhere.isOpen());

  ASSERT_OK(held.close());
  ASSERT_OK(lockHistoryDirectory(kLog, &second));
  EXPECT_TRUE(second.isOpen());

  testing::makeDirs(path("blind"));
  ASSERT_EQ(::chown(path("blind").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path("blind").c_str(), 0300), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  EXPECT_EQ(inChild(asNobody(),
                    [] {
                      HistoryFile lock;
                      // The result is success with a closed file, so a run in such a directory
                      // goes on without this protection instead of failing.
                      Status locked = lockHistoryDirectory("blind/l", &lock);
                      return messageOr(locked, "ok") +
                             (lock.isOpen() ? " locked" : " not locked");
                    }),
            "ok not locked");
}

// Another user's temporary file is no run of this user's, held or not.
TEST_F(HistoryLog, AnotherUsersHeldTemporaryIsNoRun) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file to another user";
  }
  HistoryFile file;
  ASSERT_OK(createHistory(kLog, false, &file));
  EXPECT_EQ(messageOr(checkNoOtherRun(kLog, ""), "ok"),
            "another tolvasp run is using .tolvasp_detail.txt");
  // Changing the owner does not release the hold. The file is still open and locked here, so the
  // next check passes because of the owner alone.
  ASSERT_EQ(::chown(file.path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(messageOr(checkNoOtherRun(kLog, ""), "ok"), "ok");
}

TEST_F(HistoryLog, TemporariesAreTheLogsNameWithTmpAndANumber) {
  // Only the first two match, as a name must be the log's own followed by ".tmp-" and nothing but
  // digits, at least one. The others lack digits, have text after them, have text before the log's
  // name or have no suffix.
  for (const char* name :
       {".tolvasp_detail.txt.tmp-1", ".tolvasp_detail.txt.tmp-4294967295",
        ".tolvasp_detail.txt.tmp-", ".tolvasp_detail.txt.tmp-12x",
        ".tolvasp_detail.txt", "x.tolvasp_detail.txt.tmp-3",
        ".tolvasp_detail.txt.tmp-7.bak"}) {
    writeFile(path(name));
  }
  // The search covers the log's own directory and does not descend, so this file turns up only
  // when the log under sub is asked for.
  testing::makeDirs(path("sub"));
  writeFile(path("sub/.tolvasp_detail.txt.tmp-5"));
  std::vector<std::string> found;
  ASSERT_OK(listHistoryTemporaries(kLog, &found));
  // A directory is listed in no particular order, so the result is sorted before it is compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found,
            (std::vector<std::string>{"./.tolvasp_detail.txt.tmp-1",
                                      "./.tolvasp_detail.txt.tmp-4294967295"}));
  // The list still holds two names from the call before. It is replaced rather than added to, and
  // a failing call leaves it empty.
  ASSERT_OK(listHistoryTemporaries("sub/.tolvasp_detail.txt", &found));
  EXPECT_EQ(found, (std::vector<std::string>{"sub/.tolvasp_detail.txt.tmp-5"}));
  Status s = listHistoryTemporaries("missing/.tolvasp_detail.txt", &found);
  EXPECT_TRUE(s.isNotFound()) << s.message();
  EXPECT_TRUE(found.empty());
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own, as do the two
// later classes like it.
class CreateHistory : public HistoryLog {};

TEST_F(CreateHistory, NamesTheFileAfterTheLogAndANumber) {
  testing::makeDirs(path("sub"));
  // The temporary file is placed beside the log, with "./" in front when the log has no directory
  // part. The numbers 0 and 4294967295 are the two ends of a 32-bit unsigned value.
  struct Case {
    std::string log;
    uint32_t number;
    std::string temp;
  } cases[] = {
      {kLog, 42, "./.tolvasp_detail.txt.tmp-42"},
      {"sub/log.txt", 0, "sub/log.txt.tmp-0"},
      {path("sub/log.txt"), 4294967295u, path("sub/log.txt.tmp-4294967295")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    Replay replay{{c.number}};
    HistoryFile file;
    ASSERT_OK(createHistory(c.log, false, &file, replay.source()));
    EXPECT_EQ(file.path(), c.temp);
    EXPECT_TRUE(file.isOpen());
    EXPECT_TRUE(testing::exists(c.temp));
  }
  // The default source gives names of the same pattern.
  HistoryFile file;
  ASSERT_OK(createHistory(kLog, false, &file));
  const std::string prefix = "./.tolvasp_detail.txt.tmp-";
  ASSERT_TRUE(file.path().starts_with(prefix)) << file.path();
  const std::string digits = file.path().substr(prefix.size());
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  // Parsed into 64 bits, so that a number too large for 32 bits would be seen as such and not
  // wrapped.
  EXPECT_LE(std::stoull(digits), 4294967295ull);
}

TEST_F(CreateHistory, RetriesTakenNamesAndNeverReusesThem) {
  writeFile(path("log.tmp-7"), "keep");
  // The link points to a missing file. Creation that followed links would make "victim", whereas
  // exclusive creation treats the link as a taken name, like the regular file before it.
  testing::makeSymlink("victim", path("log.tmp-8"));
  Replay replay{{7, 8, 9}};
  HistoryFile file;
  ASSERT_OK(createHistory("log", true, &file, replay.source()));
  EXPECT_EQ(file.path(), "./log.tmp-9");
  // One number is drawn per attempt: 7 and 8 are taken and 9 succeeds.
  EXPECT_EQ(replay.calls, 3);
  EXPECT_EQ(readFile(path("log.tmp-7")), "keep");
  EXPECT_FALSE(testing::exists(path("victim")));
  EXPECT_EQ(readFile(path("log.tmp-9")), "# tolvasp history v2\n");
}

TEST_F(CreateHistory, GivesUpAfterABoundedNumberOfTakenNames) {
  writeFile(path("log.tmp-7"), "keep");
  // A single number repeats without end, so every attempt meets the same taken name and only the
  // bound on attempts stops the loop.
  Replay replay{{7}};
  HistoryFile file;
  Status s = createHistory("log", false, &file, replay.source());
  EXPECT_TRUE(s.isExists()) << s.message();
  EXPECT_EQ(replay.calls, kHistoryCreateAttempts);
  EXPECT_FALSE(file.isOpen());
  // The file that was in the way is the only one left; the failed attempts add nothing to the
  // directory.
  EXPECT_EQ(listDir(dir_.path()), (std::set<std::string>{"log.tmp-7"}));
}

TEST_F(CreateHistory, OtherErrorsAreReturnedAtOnce) {
  Replay replay{{1}};
  HistoryFile file;
  Status s = createHistory("missing/log", false, &file, replay.source());
  EXPECT_TRUE(s.isNotFound()) << s.message();
  EXPECT_EQ(s.message(), "open missing/log.tmp-1: No such file or directory");
  // Only a taken name is worth another number. A missing directory or a denied permission would
  // fail the same way each time, so one draw is all that is made.
  EXPECT_EQ(replay.calls, 1);

  // A directory the user may not write to; root would pass, so drop to
  // nobody first.
  const std::string got = inChild(asNobody(), [&] {
    // The source and its count live inside the child, and the count comes back as part of the
    // returned text.
    Replay r{{1}};
    HistoryFile f;
    Status cs = createHistory(kLog, false, &f, r.source());
    return messageOr(cs, "ok") + " calls=" + std::to_string(r.calls);
  });
  EXPECT_EQ(got, "open ./.tolvasp_detail.txt.tmp-1: Permission denied calls=1");
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(CreateHistory, AllowsOnlyTheOwner) {
  // With no mask in force, the mode seen on the file is the one asked for at creation. A usual
  // mask could hide a mode that is too wide.
  const mode_t old = umask(0);
  HistoryFile file;
  Status s = createHistory(kLog, true, &file);
  // Restored before the assertion, because a failing ASSERT_OK returns from the test and would
  // leave the whole process without a mask.
  umask(old);
  ASSERT_OK(s);
  struct stat st;
  ASSERT_EQ(::lstat(file.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(CreateHistory, FailedHeaderLeavesNoFile) {
  // A limit of 0 fails the header outright, 10 cuts it short.
  for (rlim_t limit : {rlim_t{0}, rlim_t{10}}) {
    SCOPED_TRACE(limit);
    const std::string got = inChild(fileSizeLimit(limit), [] {
      HistoryFile f;
      Status s = createHistory(kLog, true, &f);
      return messageOr(s, "ok") + (f.isOpen() ? " open" : "");
    });
    // The default source picks the number, so only the part of the message before it can be
    // compared.
    EXPECT_NE(got.find("write ./.tolvasp_detail.txt.tmp-"), std::string::npos)
        << got;
    EXPECT_NE(got.find(limit == 0 ? "File too large" : "short write (10 of 21"),
              std::string::npos)
        << got;
    // createHistory removes the file it has just made when the header cannot be written in full,
    // so no headerless file is left to be taken for a log.
    EXPECT_TRUE(listDir(dir_.path()).empty());
  }
  // Without a header nothing is written, so the limit does not matter.
  EXPECT_EQ(inChild(fileSizeLimit(0),
                    [] {
                      HistoryFile f;
                      return messageOr(createHistory(kLog, false, &f), "ok");
                    }),
            "ok");
}

class HistoryRecord : public HistoryLog {};

TEST_F(HistoryRecord, AShortWriteIsAnErrorAndCanBeCutOff) {
  const std::string first = "a" + kSep + "b\n";  // 25 bytes
  // One byte for each path, 22 for the separator and one for the line feed.
  ASSERT_EQ(first.size(), 25u);
  struct Case {
    rlim_t limit;
    std::string error;
  } cases[] = {
      {30, "short write (5 of 25 bytes)"},
      {25, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // A fixed number makes the file name known, so the error text can be compared as a whole.
    Replay replay{{1}};
    HistoryFile file;
    ASSERT_OK(createHistory("log", false, &file, replay.source()));
    // The file is opened outside the child and written inside it, so only the writes run under the
    // limit. The first record fills bytes 0 to 24; the second starts at 25, where a limit of 30
    // leaves room for 5 bytes and a limit of 25 for none.
    const std::string got = inChild(fileSizeLimit(c.limit), [&] {
      std::string out;
      int64_t at = -1;
      out += messageOr(writeHistoryRecord(file, "a", "b", false), "ok") + "|";
      // The offset is taken before the second write, since it is the point to cut back to if that
      // write fails partway.
      out += messageOr(file.seekEnd(&at), "ok") + "|";
      out += messageOr(writeHistoryRecord(file, "c", "d", false), "ok") + "|";
      out += messageOr(file.truncate(at), "ok");
      return out;
    });
    EXPECT_EQ(got, "ok|ok|write ./log.tmp-1: " + c.error + "|ok");
    ASSERT_OK(file.close());
    // Truncating at 25 has removed the 5 stray bytes, so the file ends with its last complete
    // record. It must be unlinked afterwards, because the next case asks for the same number
    // again.
    EXPECT_EQ(readFile(path("log.tmp-1")), first);
    ::unlink("log.tmp-1");
  }
}

TEST_F(HistoryRecord, WritingToAClosedFileFails) {
  HistoryFile file;
  ASSERT_OK(createHistory("log", false, &file));
  ASSERT_OK(file.close());
  ASSERT_OK(file.close());  // a second close is a no-op
  EXPECT_FALSE(file.isOpen());
  EXPECT_FALSE(writeHistoryRecord(file, "a", "b", false).ok());
  // A file that was never opened fails in the same way as a closed one, in both forms.
  HistoryFile never;
  EXPECT_FALSE(writeHistoryRecord(never, "a", "b", true).ok());
}

TEST_F(HistoryRecord, StageHistoryRemovesItsFileOnFailure) {
  std::vector<operation> ops = opsOf({{"a", "b"}, {"c", "d"}, {"e", "f"}});
  // Two records take 50 bytes, which leaves 10 of the 60 for the third. The failure comes after
  // good records are on disk, and the whole file is still removed.
  const std::string got = inChild(fileSizeLimit(60), [&] {
    HistoryFile f;
    Status s = stageHistory(kLog, ops, false, &f);
    return messageOr(s, "ok") + (f.isOpen() ? " open" : "");
  });
  EXPECT_NE(got.find("short write (10 of 25 bytes)"), std::string::npos) << got;
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

class HistoryFileTest : public HistoryLog {};

TEST_F(HistoryFileTest, AppendsToAnExistingLogAndCutsRecordsOff) {
  HistoryFile missing;
  // Opening for append does not create a log, so the caller can tell a first run from a later one.
  Status s = HistoryFile::openAppend(kLog, &missing);
  EXPECT_TRUE(s.isNotFound()) << s.message();
  EXPECT_FALSE(testing::exists(path(kLog)));

  writeFile(path(kLog), "a" + kSep + "b\n");
  HistoryFile log;
  ASSERT_OK(HistoryFile::openAppend(kLog, &log));
  EXPECT_EQ(log.path(), kLog);
  int64_t at = -1;
  // The end has to be recorded before each record is written, as it is the only way to take that
  // record back.
  ASSERT_OK(log.seekEnd(&at));
  EXPECT_EQ(at, 25);
  ASSERT_OK(writeHistoryRecord(log, "c", "d", false));
  // A failed move takes its record back; the next record follows on.
  ASSERT_OK(log.truncate(at));
  ASSERT_OK(log.seekEnd(&at));
  EXPECT_EQ(at, 25);
  ASSERT_OK(writeHistoryRecord(log, "e", "f", false));
  // Moving hands over the open file, and the path goes with it. The old object reads as closed, so
  // the file has one owner and is closed once.
  HistoryFile moved = std::move(log);
  EXPECT_FALSE(log.isOpen());
  ASSERT_OK(moved.close());
  EXPECT_EQ(moved.path(), kLog);
  EXPECT_EQ(readFile(path(kLog)), "a" + kSep + "b\ne" + kSep + "f\n");
}

TEST_F(HistoryFileTest, RewritesBehindTheHeader) {
  // How undo keeps the records not undone: back to the header, rewrite,
  // cut at the new end.
  std::vector<operation> ops = opsOf({{"#a", "b"}, {"c", "d"}, {"e", "f"}});
  HistoryFile file;
  // The staged file is 21 + 9 + 8 + 8 = 46 bytes long.
  ASSERT_OK(stageHistory(kLog, ops, true, &file));
  ASSERT_OK(file.seekTo(kHistoryHeaderSize));
  ASSERT_OK(writeHistoryRecord(file, "c", "d", true));
  int64_t at = -1;
  ASSERT_OK(file.position(&at));
  // The rewritten record ends at 21 + 8 = 29, so the cut drops the 17 old bytes behind it. Without
  // it the line feed of the first old record and both later records would remain, and "c" would be
  // listed twice.
  ASSERT_OK(file.truncate(at));
  ASSERT_OK(file.close());
  EXPECT_EQ(readFile(file.path()), "# tolvasp history v2\n\"c\"\t\"d\"\n");
}

}  // namespace
}  // namespace tolvasp

namespace tolvasp {
namespace {

// Records of every kind, with paths that need escapes, read back as they
// were written; and the tagged form's lines that are no records.
TEST_F(HistoryLog, TaggedRecordsOfEveryKindReadBackAsWritten) {
  // The made directory and the lost replacement have one path, written once in the log and read
  // back as both source and target. The last entry uses tag words as paths, to show that a quoted
  // "mkdir" is a path and only the bare word is a tag.
  const std::vector<HistoryEntry> entries = {
      {"art", "art", HistoryKind::kMadeDirectory},
      {"a\tb", "art/a\nb", HistoryKind::kMove},
      {"x", ".tolvasp-replaced-1.x", HistoryKind::kKeptReplaced},
      {"y", "y", HistoryKind::kLostReplaced},
      {"mkdir", "kept", HistoryKind::kMove},
  };
  std::string text(kHistoryTaggedHeader);
  text += "\n";
  for (const HistoryEntry& e : entries) {
    // Appends one line to the text, so the header has to be in place first.
    formatTaggedRecord(&text, e.kind, e.source, e.target);
  }
  EXPECT_EQ(text,
            "# tolvasp history v3\nmkdir\t\"art\"\n\"a\\tb\"\t\"art/a\\nb\"\n"
            "kept\t\"x\"\t\".tolvasp-replaced-1.x\"\nreplaced\t\"y\"\n"
            "\"mkdir\"\t\"kept\"\n");
  writeFile(path(kLog), text);
  std::vector<HistoryEntry> got;
  ASSERT_OK(readHistory(kLog, &got));
  EXPECT_EQ(got, entries);
  // Any entry other than a move requires the tagged form, since the older forms have room for two
  // paths but not for a kind.
  EXPECT_TRUE(historyNeedsTags(got));
  got.erase(got.begin());
  // After the first entry is gone, this removes the kept and the lost one from the middle. Two
  // moves remain, and moves alone need no tags.
  got.erase(got.begin() + 1, got.begin() + 3);
  EXPECT_FALSE(historyNeedsTags(got));
}

TEST_F(HistoryLog, MalformedTaggedRecordsAreRefusedWithTheirLine) {
  // The tag decides how many paths must follow: one for "mkdir", two for "kept". An unknown word
  // such as "moved" is taken for a path and fails for its missing quotes. A plain record contains
  // two TABs, so it falls apart into three fields and is refused.
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"mkdir\t\"a\"\t\"b\"",
       "invalid undo record at line 2 of " + std::string(kLog)},
      {"kept\t\"a\"", "invalid undo record at line 2 of " + std::string(kLog)},
      {"moved\t\"a\"", "invalid undo record at line 2 of " + std::string(kLog) +
                           ": invalid syntax"},
      {"\"a\"\t\"b\"\t\"c\"",
       "invalid undo record at line 2 of " + std::string(kLog)},
      {"replaced\tbare", "invalid undo record at line 2 of " +
                             std::string(kLog) + ": invalid syntax"},
      {"mkdir\t\"\"",
       "empty path in undo record at line 2 of " + std::string(kLog)},
      {"a" + kSep + "b",
       "invalid undo record at line 2 of " + std::string(kLog)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    writeFile(path(kLog), "# tolvasp history v3\n" + c.line + "\n");
    std::vector<HistoryEntry> got;
    Status s = readHistory(kLog, &got);
    EXPECT_EQ(s.message(), c.error);
    EXPECT_TRUE(got.empty());
  }
}

// An older reader knows neither the header nor the records: to it the
// header is a comment, and a record without the plain separator is refused,
// so it never undoes a tagged log as something else. Its rules are the
// plain form's, which this reader still applies after another first line.
TEST_F(HistoryLog, ATaggedLogIsRefusedByThePlainFormsRules) {
  for (HistoryKind kind :
       {HistoryKind::kMadeDirectory, HistoryKind::kMove,
        HistoryKind::kKeptReplaced, HistoryKind::kLostReplaced}) {
    // Any first line that is not one of the known headers selects the plain rules, under which
    // this one is a comment.
    std::string text = "# an older header\n";
    // The source is the separator's own text without its TABs, the path most likely to be mistaken
    // for one. Its quotes stand between it and the TABs, so no full separator appears in the line.
    formatTaggedRecord(&text, kind, "_quarmodex4-tolvasp_", "b");
    writeFile(path(kLog), text);
    std::vector<HistoryEntry> got;
    EXPECT_EQ(readHistory(kLog, &got).message(),
              "invalid undo record at line 2 of " + std::string(kLog));
  }
}

}  // namespace
}  // namespace tolvasp
