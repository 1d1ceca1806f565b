/*
 * Checks the value functions, mostly with tables of an input and the exact text expected, each row
 * traced so that a failure names its input. The helpers parsed and written build variables and
 * times with the real parsers, so the formatting tests depend on those as well. The random test
 * checks properties of the result instead of fixed texts. The time zone test changes the
 * environment of the whole process and restores it when each scope ends.
 */
#include "app/tolvasp/attributes/value.h"

#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvasp::attributes {
namespace {

using namespace std::string_literals;

// Parses one whole "{...}" variable; comparing length with the size of the text shows that nothing
// was left over. EXPECT is used because the ASSERT macros need a function returning void, so after
// a failure the test goes on with whatever v holds.
Variable parsed(const std::string& text) {
  Variable v;
  size_t length = 0;
  Status s = parseVariableAt(text, 0, &v, &length);
  EXPECT_TRUE(s.ok()) << text << ": " << s.message();
  EXPECT_EQ(length, text.size());
  return v;
}

// When the text does not parse, the failure is recorded and the zeroed tm is returned.
std::tm written(const std::string& text) {
  std::tm tm{};
  EXPECT_TRUE(parseWrittenTime(text, &tm)) << text;
  return tm;
}

TEST(SanitizeValue, UntrustedValues) {
  struct Case {
    std::string raw;
    std::string safe;
  };
  // The s suffix on rows with \0 keeps the bytes after the first NUL, which a plain literal would
  // lose on conversion to std::string. NULs at the ends are trimmed, while the one inside
  // "mid\0dle" becomes "_". Dots matter only in front, so "a.b.." is unchanged.
  const std::vector<Case> cases = {
      {"Canon", "Canon"},
      {"../../etc/x", "_.._etc_x"},
      {".", "_"},
      {"..", "_"},
      {"...", "_"},
      {"./x", "_x"},
      {".hidden", "_hidden"},
      {"a/b/", "a_b_"},
      {"/etc/passwd", "_etc_passwd"},
      {"Bad\nArtist", "Bad_Artist"},
      {"tab\there\r", "tab_here_"},
      {"del\x7f", "del_"},
      {"esc\x1b[31m", "esc_[31m"},
      {"mid\0dle"s, "mid_dle"},
      // EXIF strings come padded with NULs, and often spaces.
      {"  Canon EOS 5D \0\0\0"s, "Canon EOS 5D"},
      {"\0\0\0\0"s, ""},
      {"   ", ""},
      {"", ""},
      {" . ", "_"},
      {"a.b..", "a.b.."},
      {"caf\xc3\xa9/\xff", "caf\xc3\xa9_\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(sanitizeValue(c.raw), c.safe);
  }
}

// Whatever bytes a file holds, its value never makes a directory level, a
// dot entry, or a hidden name.
TEST(SanitizeValue, NoRandomValueEscapes) {
  // The fixed seed makes every run try the same values, so a failure can be repeated.
  std::mt19937 rng(42);
  const std::string alphabet = "./\0\n\x7f a\xc3\xa9 "s;
  for (int i = 0; i < 20000; ++i) {
    std::string raw;
    const size_t len = rng() % 12;
    for (size_t j = 0; j < len; ++j) {
      // About one byte in four is arbitrary; the others come from an alphabet rich in dots,
      // slashes, NULs and spaces, so that the troublesome combinations turn up often. Lengths run
      // from 0 to 11, the empty value included.
      raw.push_back(rng() % 4 == 0 ? static_cast<char>(rng() % 256)
                                   : alphabet[rng() % alphabet.size()]);
    }
    const std::string safe = sanitizeValue(raw);
    SCOPED_TRACE(raw);
    EXPECT_EQ(safe.find('/'), std::string::npos);
    // Read as unsigned, since a plain char may be negative from 0x80 up and would fail the first
    // comparison.
    for (unsigned char c : safe) {
      EXPECT_TRUE(c >= 0x20 && c != 0x7f);
    }
    EXPECT_FALSE(safe.starts_with('.'));
    EXPECT_NE(safe, ".");
    EXPECT_NE(safe, "..");
  }
}

TEST(FormatValue, Times) {
  const Value t = timeValue(written("2023:05:01 10:20:30"));
  struct Case {
    std::string variable;
    std::string text;
  };
  // The weekday and %j need the fields parseWrittenTime takes from the calendar: 1 May 2023 is day
  // 31 + 28 + 31 + 30 + 1 = 121. The two spaces in "May  1" are the padding of %e, which
  // conversions keep.
  const std::vector<Case> cases = {
      {"{exif.date}", "2023-05-01"},
      {"{exif.date:%Y%m%d_%H%M%S}", "20230501_102030"},
      // Only the format's own slashes make directories.
      {"{exif.date:%Y/%m}", "2023/05"},
      {"{exif.date:%Y/%m/%d}", "2023/05/01"},
      {"{exif.date:%a %b %e}", "Mon May  1"},
      {"{exif.date:%j %%Y}", "121 %Y"},
      // What a conversion makes is a value: %n is a line feed, %D holds
      // slashes of its own.
      {"{exif.date:%Y%n%m}", "2023_05"},
      {"{exif.date:%D}", "05_01_23"},
      {"{mtime|exif.date:%Y-%m}", "2023-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_EQ(formatValue(parsed(c.variable), t), c.text);
  }
}

TEST(FormatValue, NumbersDigestsAndTexts) {
  struct Case {
    std::string variable;
    Value value;
    std::string text;
  };
  Value digest;
  digest.kind = ValueKind::kDigest;
  digest.text =
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // A width is a minimum, so %02d pads 3 but leaves 123 whole. 2^40 does not fit 32 bits and shows
  // that numbers keep their full range. The slash in "%d/" is literal text and stays.
  const std::vector<Case> cases = {
      {"{tag.track}", numberValue(3), "3"},
      {"{tag.track:%02d}", numberValue(3), "03"},
      {"{tag.track:%02d}", numberValue(123), "123"},
      {"{tag.track:%3d}", numberValue(7), "  7"},
      {"{size:%x}", numberValue(255), "ff"},
      {"{size:%d bytes}", numberValue(1024), "1024 bytes"},
      {"{tag.year:%d/}", numberValue(2021), "2021/"},
      {"{size}", numberValue(int64_t{1} << 40), "1099511627776"},
      {"{hash.sha256}", digest, digest.text},
      {"{hash.sha256:8}", digest, "ba7816bf"},
      {"{tag.artist}", textValue("Bad\nArtist"), "Bad_Artist"},
      {"{exif.model}", textValue("../../etc/x"), "_.._etc_x"},
      {"{exif.model}", textValue("\0\0  "s), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_EQ(formatValue(parsed(c.variable), c.value), c.text);
  }
}

TEST(ParseWrittenTime, ExifAndXmpForms) {
  struct Case {
    std::string text;
    bool ok;
    std::string shown;  // %Y-%m-%d %H:%M:%S %a
  };
  // The blank time has its colons in place and fails only on the digit check, "20230501" is too
  // short, and "2023:05:01" fails because the colon form requires a clock. The 1969 row is the
  // second for which timegm returns -1.
  const std::vector<Case> cases = {
      {"2023:05:01 10:20:30", true, "2023-05-01 10:20:30 Mon"},
      {"2023:05:01 10:20:30\0"s, true, "2023-05-01 10:20:30 Mon"},
      // XMP: a zone is dropped, the time stays as written.
      {"2019-07-08T09:10:11+02:00", true, "2019-07-08 09:10:11 Mon"},
      {"2019-07-08T09:10:11.25Z", true, "2019-07-08 09:10:11 Mon"},
      {"2019-07-08T09:10", true, "2019-07-08 09:10:00 Mon"},
      {"2019-07-08", true, "2019-07-08 00:00:00 Mon"},
      {"1969-12-31T23:59:59", true, "1969-12-31 23:59:59 Wed"},
      {"    :  :     :  :  ", false, ""},
      {"0000:00:00 00:00:00", false, ""},
      {"2023:02:31 00:00:00", false, ""},
      {"2023:13:01 00:00:00", false, ""},
      {"2023:05:01 24:00:00", false, ""},
      {"2023:05:01", false, ""},
      {"20230501", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::tm tm{};
    ASSERT_EQ(parseWrittenTime(c.text, &tm), c.ok);
    // tm is filled only on success, so rejected rows have nothing to format. The weekday in the
    // output checks a field that is computed, not read from the text.
    if (c.ok) {
      char buf[64];
      strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %a", &tm);
      EXPECT_EQ(buf, c.shown);
    }
  }
}

// A scoped TZ, read again at once.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = getenv("TZ")) {
      // Copied into a string, because setenv may invalidate the pointer getenv returned.
      old_ = old;
      had_ = true;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    // had_ tells an unset TZ from an empty one, which old_ alone could not.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // localtime_r is not required to read TZ again, so tzset has to follow each change.
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(LocalTime, HonoursTz) {
  const Variable v = parsed("{mtime:%Y-%m-%d %H:%M}");
  std::tm tm{};
  {
    ScopedTz tz("UTC0");
    ASSERT_TRUE(localTime(1700000000, &tm));
    EXPECT_EQ(formatValue(v, timeValue(tm)), "2023-11-14 22:13");
  }
  {
    // In a POSIX TZ string the offset is what is added to local time to get UTC, so -9 lies nine
    // hours east: 22:13 becomes 07:13 on the next day.
    ScopedTz tz("JST-9");
    ASSERT_TRUE(localTime(1700000000, &tm));
    EXPECT_EQ(formatValue(v, timeValue(tm)), "2023-11-15 07:13");
  }
}

TEST(CompareValues, OrdersByKind) {
  // As texts, "10" would sort before "2"; numbers go by size.
  EXPECT_LT(compareValues(numberValue(2), numberValue(10)), 0);
  EXPECT_GT(compareValues(numberValue(10), numberValue(2)), 0);
  EXPECT_EQ(compareValues(numberValue(5), numberValue(5)), 0);
  const Value early = timeValue(written("2023:05:01 10:20:30"));
  const Value later = timeValue(written("2023:05:01 10:20:31"));
  // Its month is lower than that of later, so this order holds only if the year is compared first.
  const Value next_year = timeValue(written("2024:01:01 00:00:00"));
  EXPECT_LT(compareValues(early, later), 0);
  EXPECT_LT(compareValues(later, next_year), 0);
  EXPECT_EQ(compareValues(early, early), 0);
  EXPECT_LT(compareValues(textValue("Abba"), textValue("Beatles")), 0);
  EXPECT_LT(compareValues(numberValue(99), early), 0);
  EXPECT_LT(compareValues(early, textValue("a")), 0);
}

}  // namespace
}  // namespace tolvasp::attributes
