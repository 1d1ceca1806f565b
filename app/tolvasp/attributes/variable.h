// Attribute variables of a replacement: {mtime}, {exif.date:%Y/%m},
// {tag.track:%02d}, {hash.sha256:8}, {exif.date|mtime:%Y%m%d} and the rest,
// found in the replacement text and parsed into the terms of their fallback
// chain and the format that applies to each. Parsing is pure and
// thread-safe.
#ifndef TOLVASP_APP_TOLVASP_ATTRIBUTES_VARIABLE_H_
#define TOLVASP_APP_TOLVASP_ATTRIBUTES_VARIABLE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tolvasp::attributes {

// One attribute of a file.
enum class Attr {
  kMtime,
  kBtime,
  kSize,
  kExifDate,
  kExifMake,
  kExifModel,
  kExifLens,
  kExifWidth,
  kExifHeight,
  kExifIso,
  kExifKey,  // {exif:KEY}, any key the image library names
  kTagArtist,
  kTagAlbum,
  kTagTitle,
  kTagTrack,
  kTagYear,
  kTagGenre,
  kTagAlbumArtist,
  kHashSha256,
  kHashMd5,
  kHashXxh64,
};

// What kind of value an attribute has, which decides its formats.
enum class ValueKind {
  kText,    // no format
  kNumber,  // printf: "%02d", "%x"; default "%d"
  kTime,    // strftime: "%Y%m%d"; default "%Y-%m-%d"
  kDigest,  // lowercase hex, cut to N digits by ":N"
};

ValueKind kindOf(Attr attr);

// Where a file's attributes come from; each is read at most once per file.
enum Source : unsigned {
  kSourceStat = 1u << 0,  // statx of the entry itself (mtime, btime, size)
  kSourceExif = 1u << 1,  // the image metadata
  kSourceTags = 1u << 2,  // the audio tags
  kSourceSha256 = 1u << 3,
  kSourceMd5 = 1u << 4,
  kSourceXxh64 = 1u << 5,
};
unsigned sourceOf(Attr attr);

// One member of a fallback chain.
struct Term {
  Attr attr = Attr::kMtime;
  std::string key;           // the KEY of {exif:KEY}, else empty
  std::string name() const;  // "exif.date", "exif:Exif.Photo.FNumber"
};

// A piece of a parsed format: text the user wrote, or one conversion.
struct FormatPiece {
  bool literal = true;
  std::string text;  // the literal text, or the conversion ("%Y", "%02d")
};

struct Variable {
  std::string written;      // as written, braces included
  std::vector<Term> chain;  // the first with a value is taken
  // The format after the colon, empty for the default of each term's kind.
  std::string format;
  std::vector<FormatPiece> pieces;  // format split up (time and number)
  size_t digits = 0;                // N of a digest format, 0 for all

  unsigned sources() const;  // union of the terms' sources
};

// Whether the "{" at text[pos] starts an attribute variable, and the
// variable parsed when it does: *length is its length (braces included) or
// 0 when it is other text ({nr}, {kv}, {x} or a lone brace). A brace whose
// first name is an attribute's, or begins with "exif.", "exif:", "tag." or
// "hash.", is an attribute variable, and one that does not parse is an
// error naming it ("unknown attribute variable {tag.foo}").
Status parseVariableAt(std::string_view text, size_t pos, Variable* var,
                       size_t* length);

// A variable found in a replacement, at [begin, end) of its text.
struct Found {
  size_t begin = 0;
  size_t end = 0;
  Variable var;
};

// Every attribute variable in tmpl, in order; the first error stops.
Status findVariables(std::string_view tmpl, std::vector<Found>* found);

// The union of the sources that the variables read.
unsigned sourcesOf(const std::vector<Found>& found);

}  // namespace tolvasp::attributes

#endif  // TOLVASP_APP_TOLVASP_ATTRIBUTES_VARIABLE_H_
