/*
 * Checks the parser of attribute variables through its public functions, mostly with tables of
 * texts and expected results. The ParseVariable tests call parseVariableAt at position 0 for the
 * three outcomes: a variable, other text and an error. The others run findVariables over whole
 * replacements and check positions, the stop at an error and the union of sources.
 */
#include "app/tolvasp/attributes/variable.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvasp::attributes {
namespace {

// Spells the parsed terms back through Term::name, so a comparison covers both the attribute and
// the key of each term.
std::vector<std::string> chainNames(const Variable& v) {
  std::vector<std::string> names;
  for (const Term& t : v.chain) {
    names.push_back(t.name());
  }
  return names;
}

TEST(ParseVariable, ChainsFormatsAndLengths) {
  struct Case {
    std::string text;
    std::vector<std::string> chain;
    std::string format;
    // Counts literals and conversions together; it is 0 without a format and for digests, which
    // fill digits instead.
    size_t pieces;
    size_t digits;
    size_t length;
  };
  // The piece counts follow from the split: "%Y%m%d_%H%M%S" has six conversions and one "_", so 7,
  // and "%-d %Ey %_5H" has three conversions and two spaces, so 5. The case {btime}x has length 7,
  // as the x lies behind the closing brace.
  const std::vector<Case> cases = {
      {"{mtime}", {"mtime"}, "", 0, 0, 7},
      {"{btime}x", {"btime"}, "", 0, 0, 7},
      {"{size}", {"size"}, "", 0, 0, 6},
      {"{mtime:%Y%m%d_%H%M%S}", {"mtime"}, "%Y%m%d_%H%M%S", 7, 0, 21},
      {"{exif.date:%Y/%m}", {"exif.date"}, "%Y/%m", 3, 0, 17},
      {"{exif.date|mtime:%Y%m%d}", {"exif.date", "mtime"}, "%Y%m%d", 3, 0, 24},
      {"{exif.make|exif.model|tag.artist}",
       {"exif.make", "exif.model", "tag.artist"},
       "",
       0,
       0,
       33},
      {"{tag.track:%02d}", {"tag.track"}, "%02d", 1, 0, 16},
      {"{tag.year:(%d)}", {"tag.year"}, "(%d)", 3, 0, 15},
      {"{exif.iso:%%%d}", {"exif.iso"}, "%%%d", 2, 0, 15},
      {"{hash.sha256:8}", {"hash.sha256"}, "8", 0, 8, 15},
      {"{hash.xxh64:16}", {"hash.xxh64"}, "16", 0, 16, 15},
      {"{hash.md5|hash.sha256:32}",
       {"hash.md5", "hash.sha256"},
       "32",
       0,
       32,
       25},
      {"{hash.md5}", {"hash.md5"}, "", 0, 0, 10},
      {"{exif:Exif.Photo.FNumber}", {"exif:Exif.Photo.FNumber"}, "", 0, 0, 25},
      {"{exif:Exif.Photo.FNumber|exif.lens}",
       {"exif:Exif.Photo.FNumber", "exif.lens"},
       "",
       0,
       0,
       35},
      {"{exif:Xmp.dc.title}", {"exif:Xmp.dc.title"}, "", 0, 0, 19},
      {"{exif:Iptc.Application2.City}",
       {"exif:Iptc.Application2.City"},
       "",
       0,
       0,
       29},
      // A format holds anything up to the closing brace, "|" too.
      {"{mtime:%H|%M}", {"mtime"}, "%H|%M", 3, 0, 13},
      {"{mtime:%-d %Ey %_5H}", {"mtime"}, "%-d %Ey %_5H", 5, 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Variable v;
    size_t length = 0;
    Status s = parseVariableAt(c.text, 0, &v, &length);
    // ASSERT leaves the whole test, so v is never compared after a failed parse, and the cases
    // after a failing one do not run.
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(chainNames(v), c.chain);
    EXPECT_EQ(v.format, c.format);
    EXPECT_EQ(v.pieces.size(), c.pieces);
    EXPECT_EQ(v.digits, c.digits);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(v.written, c.text.substr(0, c.length));
  }
}

TEST(ParseVariable, OtherBracesAreText) {
  // Names are compared with their case and spaces, so {Mtime} and { mtime} are no attributes. A
  // lone brace is text too, whereas {mtime without its end is an error.
  for (std::string text : {"{nr}", "{NR}", "{kv}", "{x}", "{", "{}", "{Mtime}",
                           "{EXIF.DATE}", "{sizes}", "{exif}", "{ mtime}"}) {
    SCOPED_TRACE(text);
    Variable v;
    // Starts at a value no case expects, so the check below proves that the parser itself wrote
    // the 0.
    size_t length = 99;
    EXPECT_TRUE(parseVariableAt(text, 0, &v, &length).ok());
    EXPECT_EQ(length, 0u);
  }
}

TEST(ParseVariable, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The texts also fix which check speaks first: {exif.date|tag.foo} names only the unknown term,
  // {exif.model:%s} is refused for its kind before "%s" is looked at, and
  // {hash.sha256|hash.xxh64:20} is held to the 16 digits of the shorter digest.
  const std::vector<Case> cases = {
      {"{tag.foo}", "unknown attribute variable {tag.foo}"},
      {"{exif.date|tag.foo}", "unknown attribute variable {tag.foo}"},
      {"{hash.sha1}", "unknown attribute variable {hash.sha1}"},
      {"{mtime|}", "unknown attribute variable {mtime|}"},
      {"{mtime", "unterminated attribute variable {mtime"},
      {"{exif.date:%Y", "unterminated attribute variable {exif.date:%Y"},
      {"{mtime:}", "{mtime:}: empty format after \":\""},
      {"{exif.date:%Q}",
       "{exif.date:%Q}: \"%Q\" is not a conversion of a time format"},
      {"{exif.date:%}",
       "{exif.date:%}: \"%\" is not a conversion of a time format"},
      {"{exif.date:day}", "{exif.date:day}: the format has no conversion"},
      {"{exif.date:%1000Y}",
       "{exif.date:%1000Y}: the width of a conversion is too large"},
      {"{size:%Y}", "{size:%Y}: \"%Y\" is not a conversion of a number format"},
      {"{size:%d-%d}",
       "{size:%d-%d}: a number format takes one conversion, as \"%02d\""},
      {"{size:n}",
       "{size:n}: a number format takes one conversion, as \"%02d\""},
      {"{size:%99999d}",
       "{size:%99999d}: the width of a conversion is too large"},
      {"{exif.model:%s}", "{exif.model:%s}: exif.model takes no format"},
      {"{exif.date|size:%Y}",
       "{exif.date|size:%Y}: one format cannot suit both exif.date and size"},
      {"{hash.md5:33}", "{hash.md5:33}: a hash is cut to 1 to 32 hex digits"},
      {"{hash.sha256|hash.xxh64:20}",
       "{hash.sha256|hash.xxh64:20}: a hash is cut to 1 to 16 hex digits"},
      {"{hash.sha256:0}",
       "{hash.sha256:0}: a hash is cut to 1 to 64 hex digits"},
      {"{hash.sha256:x8}",
       "{hash.sha256:x8}: a hash takes a number of hex digits, as \":8\""},
      {"{exif:}", "{exif:}: exif: needs a key, as exif:Exif.Photo.FNumber"},
      {"{exif:Exif.Photo.NoSuchTag}",
       "{exif:Exif.Photo.NoSuchTag}: unknown metadata key "
       "Exif.Photo.NoSuchTag"},
      {"{exif:Foo.Bar.Baz}",
       "{exif:Foo.Bar.Baz}: unknown metadata key Foo.Bar.Baz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Variable v;
    size_t length = 0;
    Status s = parseVariableAt(c.text, 0, &v, &length);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.isInvalidArgument());
    EXPECT_EQ(s.message(), c.message);
    // A failed parse must leave the length at 0, as for other text; the status alone tells the two
    // apart.
    EXPECT_EQ(length, 0u);
  }
}

TEST(FindVariables, PositionsAmongOtherSymbols) {
  // The brace of ${1} is tried and passed over like {nr}. The first variable begins at 10 and is
  // 17 characters long, so its range is [10, 27).
  const std::string tmpl = "${1}_{nr}/{exif.date:%Y/%m}/{kv}{size}{x}{mtime}";
  std::vector<Found> found;
  ASSERT_TRUE(findVariables(tmpl, &found).ok());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(tmpl.substr(found[0].begin, found[0].end - found[0].begin),
            "{exif.date:%Y/%m}");
  EXPECT_EQ(tmpl.substr(found[1].begin, found[1].end - found[1].begin),
            "{size}");
  EXPECT_EQ(tmpl.substr(found[2].begin, found[2].end - found[2].begin),
            "{mtime}");
  // {size} and {mtime} share the stat bit, so three variables give two sources.
  EXPECT_EQ(sourcesOf(found), kSourceExif | kSourceStat);
}

TEST(FindVariables, FirstErrorStops) {
  std::vector<Found> found;
  // {size} is never reached, since the error returns before the search moves on.
  Status s = findVariables("{mtime}{tag.nope}{size}", &found);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "unknown attribute variable {tag.nope}");
}

TEST(Sources, EachAttributeNamesItsSource) {
  std::vector<Found> found;
  ASSERT_TRUE(
      findVariables("{tag.artist}{hash.md5:4}{hash.xxh64}", &found).ok());
  EXPECT_EQ(sourcesOf(found), kSourceTags | kSourceMd5 | kSourceXxh64);
  // Reuses the filled vector on purpose: it comes back empty only because findVariables clears it
  // first.
  ASSERT_TRUE(findVariables("no variables {nr}", &found).ok());
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(sourcesOf(found), 0u);
}

}  // namespace
}  // namespace tolvasp::attributes
