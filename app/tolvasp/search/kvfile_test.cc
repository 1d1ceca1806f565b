/*
 * Checks the table and the status that readKVs gives for well-formed, empty, damaged and failing
 * input. The fixture feeds it in two ways: readFrom serves bytes from memory through a
 * FaultySource, which can fail at the end of the data or on closing, and readFile writes a
 * temporary file and has it opened by name. The source counts its closes in the fixture's closes_.
 * Several tests put an entry in the map beforehand, to show that readKVs empties it even when it
 * fails.
 */
#include "app/tolvasp/search/kvfile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inputopen/testutil.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Serves data in small pieces (so lines span buffer refills), then the end
// of input or read_err; Close answers close_err.
class FaultySource : public inputopen::Source {
 public:
  // closes is borrowed and must outlive the source; each Close adds one to it.
  FaultySource(std::string data, Status read_err, Status close_err, int* closes)
      : data_(std::move(data)),
        read_err_(std::move(read_err)),
        close_err_(std::move(close_err)),
        closes_(closes) {}

  Status Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    // Answered before the end check, so an empty request never brings out read_err_.
    if (n == 0) {
      return Status();
    }
    // The fault comes only after all data was served. With the default OK status, *got == 0 is
    // what marks the end of input.
    if (pos_ == data_.size()) {
      return read_err_;
    }
    *got = std::min({n, size_t{7}, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, *got);
    pos_ += *got;
    return Status();
  }
  Status Close() override {
    // Counted even when close_err_ is a failure, so the tests see the attempts, not the successes.
    ++*closes_;
    return close_err_;
  }

 private:
  std::string data_;
  Status read_err_;
  Status close_err_;
  int* closes_;
  size_t pos_ = 0;
};

class KVFile : public ::testing::Test {
 protected:
  // readKVs over data in memory, with the faults given.
  Status readFrom(const std::string& data, bool ignore_case, KVMap* out,
                  Status read_err = Status(), Status close_err = Status()) {
    std::unique_ptr<inputopen::Source> src = std::make_unique<FaultySource>(
        data, std::move(read_err), std::move(close_err), &closes_);
    // The reader goes into the fixture and not into a local, so it is still there when the test
    // looks at closes_.
    Status s = inputopen::Buf(&src, &in_);
    if (!s.ok()) {
      return s;
    }
    return readKVs(in_.get(), ignore_case, out);
  }
  // readKVs of a file holding data.
  Status readFile(const std::string& data, bool ignore_case, KVMap* out) {
    testing::writeFile(dir_ / "kv", data);
    return readKVs(dir_ / "kv", ignore_case, out);
  }

  testing::TempDir dir_;
  // Declared before in_ and so destroyed after it, because a FaultySource writes here through a
  // pointer when it is closed.
  int closes_ = 0;
  // Kept open after readFrom, so that closes_ counts only what readKVs did.
  std::unique_ptr<inputopen::Reader> in_;
};

TEST_F(KVFile, LineRules) {
  // Line ends are trimmed before the tabs are looked for: "\t\r\n" becomes "\t", which gives an
  // empty key with an empty value, while "\r\n" becomes an empty line without a tab and is
  // skipped. The case with a NUL byte states its lengths, since a plain literal would end at that
  // byte.
  const struct {
    const char* name;
    std::string data;
    KVMap want;
  } kCases[] = {
      {"third field ignored", "a\tb\tc\td\n", {{"a", "b"}}},
      {"empty value", "a\t\n", {{"a", ""}}},
      {"empty value, rest ignored", "a\t\tb\n", {{"a", ""}}},
      {"empty key", "\tb\n", {{"", "b"}}},
      {"empty key and value", "\t\r\n", {{"", ""}}},
      {"no tab", "a b\n", {}},
      {"empty lines", "\n\r\n\n", {}},
      {"CRLF", "a\tb\r\nc\td\r\n", {{"a", "b"}, {"c", "d"}}},
      {"CR/LF run", "a\tb\r\r\n", {{"a", "b"}}},
      {"trailing spaces stay", "a\tb  \r\n", {{"a", "b  "}}},
      {"leading spaces stay", " a\t b\n", {{" a", " b"}}},
      {"inner CR stays", "a\rb\tc\rd\n", {{"a\rb", "c\rd"}}},
      {"no final newline", "a\tb\nc\td", {{"a", "b"}, {"c", "d"}}},
      {"no final newline, CR", "a\tb\r", {{"a", "b"}}},
      {"last line wins", "k\t1\nk\t2\nj\tx\nk\t3\n", {{"k", "3"}, {"j", "x"}}},
      {"shorter value wins", "k\tlong value\nk\ts\n", {{"k", "s"}}},
      {"case-sensitive keys", "ABC\t1\nabc\t2\n", {{"ABC", "1"}, {"abc", "2"}}},
      {"bytes kept",
       std::string("\xff\t\xfe\0b\n", 6),
       {{"\xff", std::string("\xfe\0b", 3)}}},
      {"BOM inside a later line stays",
       "a\tb\n\xef\xbb\xbfk\tv\n",
       {{"a", "b"}, {"\xef\xbb\xbfk", "v"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    KVMap got;
    EXPECT_OK(readFrom(c.data, false, &got));
    EXPECT_EQ(got, c.want);
    // A file gives the same table as the same bytes in memory.
    KVMap from_file;
    EXPECT_OK(readFile(c.data, false, &from_file));
    EXPECT_EQ(from_file, c.want);
  }
}

TEST_F(KVFile, IgnoreCaseLowersKeysOnly) {
  // Lowercasing can make two keys one, and then the later line wins just as for equal keys. Values
  // keep their case, and a byte that is not valid UTF-8 passes through unchanged.
  const struct {
    const char* name;
    std::string data;
    KVMap want;
  } kCases[] = {
      {"later line wins", "ABC\t1\nabc\t2\n", {{"abc", "2"}}},
      {"later line wins, upper last", "abc\t1\nAbC\t2\n", {{"abc", "2"}}},
      {"values unchanged", "A.TXT\tB.TXT\n", {{"a.txt", "B.TXT"}}},
      {"Unicode",
       "\xc3\x84\xc3\x96\t\xc3\x84\n",
       {{"\xc3\xa4\xc3\xb6", "\xc3\x84"}}},
      // The Kelvin sign lowercases to k.
      {"Kelvin sign", "k\t1\n\xe2\x84\xaa\t2\n", {{"k", "2"}}},
      {"invalid bytes kept", "A\xff\tX\n", {{"a\xff", "X"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    KVMap got;
    EXPECT_OK(readFrom(c.data, true, &got));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(KVFile, LinesLongerThanTheBuffer) {
  // Key and value are each longer than the reader's buffer, so this line can't be served from a
  // single fill of it.
  const std::string key(3 * inputopen::kBufferSize, 'k');
  const std::string value(2 * inputopen::kBufferSize + 5, 'v');
  std::string data = "a\tb\n" + key + "\t" + value + "\r\n";
  for (int i = 0; i < 5000; ++i) {
    data += std::to_string(i) + "\t" + std::to_string(i * 2) + "\n";
  }
  // In memory, and from a file, whose size presizes the table.
  KVMap from_memory, from_file;
  // Memory input passes no size hint. The file passes its size, but its first window holds a
  // single newline and counts as two lines, so the estimate says little about the 5000 short lines
  // that follow.
  ASSERT_OK(readFrom(data, false, &from_memory));
  ASSERT_OK(readFile(data, false, &from_file));
  EXPECT_EQ(from_file, from_memory);
  // The 5000 numbered lines, the long one and "a".
  EXPECT_EQ(from_memory.size(), 5002u);
  EXPECT_EQ(from_memory["a"], "b");
  EXPECT_EQ(from_memory[key], value);
  EXPECT_EQ(from_memory["4999"], "9998");
}

TEST_F(KVFile, NoContentIsAnEmptyTable) {
  const struct {
    const char* name;
    std::string data;
  } kCases[] = {
      {"empty file", ""},
      {"byte-order mark only", "\xef\xbb\xbf"},
      {"gzip of nothing", inputopen::testutil::shell("gzip -c", "")},
      {"gzip of a byte-order mark",
       inputopen::testutil::shell("gzip -c", "\xef\xbb\xbf")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // An entry from before must not survive: an empty table with an OK status is the whole answer
    // for input without content.
    KVMap got = {{"stale", "entry"}};
    EXPECT_OK(readFile(c.data, false, &got));
    EXPECT_THAT(got, IsEmpty());
  }
}

TEST_F(KVFile, LeadingByteOrderMarkIsDropped) {
  KVMap got;
  // The mark goes before the lines are split, as addLine strips none; otherwise the key would be
  // the three mark bytes and "k". One at the start of a later line is data, as LineRules shows.
  ASSERT_OK(readFile("\xef\xbb\xbfk\tv\n", false, &got));
  EXPECT_THAT(got, UnorderedElementsAre(Pair("k", "v")));
}

TEST_F(KVFile, CompressedFilesLoadLikePlainOnes) {
  // With case ignored, "A" replaces the value of "a", the third field "z" is dropped, and the last
  // line counts without a newline.
  const std::string kText = "a\tb\nA\tc\r\nx\ty\tz\nlast\tline";
  const KVMap kWant = {{"a", "c"}, {"x", "y"}, {"last", "line"}};
  for (const char* cmd :
       {"gzip -c", "zstd -c", "xz -c", "bzip2 -c", "lz4 -c"}) {
    SCOPED_TRACE(cmd);
    KVMap got;
    // The file is named "kv" whatever the format, so only its bytes can tell how it is compressed.
    EXPECT_OK(readFile(inputopen::testutil::shell(cmd, kText), true, &got));
    EXPECT_EQ(got, kWant);
  }
}

TEST_F(KVFile, OpenFailuresGiveNoTable) {
  testing::makeDirs(dir_ / "dir");
  const struct {
    const char* name;
    std::string path;
    const char* message;
  } kCases[] = {
      {"missing file", dir_ / "missing", "No such file or directory"},
      {"directory", dir_ / "dir", "rudlix: input is a directory"},
      {"missing command", "|/nonexistent/cmd", "/nonexistent/cmd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    KVMap got = {{"stale", "entry"}};
    // *out is cleared before the input is opened, so a failed open leaves it empty too.
    Status s = readKVs(c.path, false, &got);
    EXPECT_FALSE(s.ok());
    EXPECT_THAT(s.message(), ::testing::HasSubstr(c.message));
    EXPECT_THAT(got, IsEmpty());
  }
}

TEST_F(KVFile, DamagedCompressedDataGivesNoTable) {
  std::string pairs;
  // Enough lines that a cut file still yields many good pairs before the damage shows. readKVs
  // gathers them in a local map and hands it over only after the end was reached, so none of them
  // may appear in got.
  for (int i = 0; i < 20000; ++i) {
    pairs += "key" + std::to_string(i) + "\tvalue" + std::to_string(i) + "\n";
  }
  const std::string gz = inputopen::testutil::shell("gzip -c", pairs);
  const struct {
    const char* name;
    std::string data;
  } kCases[] = {
      {"not gzip after the signature", "\x1f\x8bnot gzip at all"},
      // Fails only after many lines were read.
      {"cut midway", gz.substr(0, gz.size() / 2)},
      {"cut in the trailer", gz.substr(0, gz.size() - 3)},
      {"garbage after the member", gz + "garbage"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    KVMap got = {{"stale", "entry"}};
    Status s = readFile(c.data, false, &got);
    EXPECT_FALSE(s.ok());
    EXPECT_THAT(got, IsEmpty());
  }
}

TEST_F(KVFile, FailingCommandGivesNoTable) {
  KVMap got;
  // The pair is printed before the command fails. The failure has to arrive before Close, because
  // a close error would leave that pair in the map.
  Status s = readKVs("|sh -c 'printf \"a\\tb\\n\"; exit 3'", false, &got);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(got, IsEmpty());
  ASSERT_OK(readKVs("|printf 'a\\tb\\nc\\td'", false, &got));
  EXPECT_THAT(got, UnorderedElementsAre(Pair("a", "b"), Pair("c", "d")));
}

TEST_F(KVFile, ReadFailureClosesAndGivesOnlyTheReadError) {
  const Status kReadErr = Status::error(ErrorKind::kIOError, "read broke");
  const struct {
    const char* name;
    Status close_err;
  } kCases[] = {
      {"close succeeds", Status()},
      {"close fails too", Status::error(ErrorKind::kIOError, "close broke")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all the cases, so the count starts anew for each.
    closes_ = 0;
    KVMap got = {{"stale", "entry"}};
    // The last piece has a tab and would pass as a pair at a proper end of input, but the read
    // error comes first and discards everything.
    Status s = readFrom("a\tb\nc\td\npartial\tline", false, &got, kReadErr,
                        c.close_err);
    // Also when closing fails: the error of that Close is dropped in favour of the first one.
    EXPECT_EQ(s.message(), "read broke");
    EXPECT_THAT(got, IsEmpty());
    EXPECT_EQ(closes_, 1);
  }
}

TEST_F(KVFile, CloseFailureComesWithTheWholeTable) {
  KVMap got;
  // By the time Close fails all lines were read, so the caller gets the error and the full table
  // together and can choose.
  Status s = readFrom("a\tb\nc\td", false, &got, Status(),
                      Status::error(ErrorKind::kIOError, "close broke"));
  EXPECT_EQ(s.message(), "close broke");
  EXPECT_THAT(got, UnorderedElementsAre(Pair("a", "b"), Pair("c", "d")));
  EXPECT_EQ(closes_, 1);
}

}  // namespace
}  // namespace tolvasp
