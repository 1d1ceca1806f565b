/*
 * Finds attribute variables such as {exif.date|mtime:%Y} in a replacement text and parses each
 * into a chain of terms and a format. findVariables steps from brace to brace and calls
 * parseVariableAt, which decides whether the brace opens an attribute variable, reads the terms
 * and hands the format to parseFormat. That picks its rules by the kind that kindOf gives, and
 * splitFormat cuts up time and number formats. sourceOf turns attributes into bits, whose union
 * tells what has to be read. A variable is handed out only once all of it has parsed.
 */
#include "app/tolvasp/attributes/variable.h"

#include <array>
#include <utility>

#include <exiv2/exiv2.hpp>

namespace tolvasp::attributes {
namespace {

struct Named {
  std::string_view name;
  Attr attr;
};

// Holds the spelling of every attribute but kExifKey, whose name depends on its key. Parsing and
// Term::name both scan this table, so an attribute without a row cannot be written and prints as
// "?".
constexpr std::array<Named, 20> kNames = {{
    {"mtime", Attr::kMtime},
    {"btime", Attr::kBtime},
    {"size", Attr::kSize},
    {"exif.date", Attr::kExifDate},
    {"exif.make", Attr::kExifMake},
    {"exif.model", Attr::kExifModel},
    {"exif.lens", Attr::kExifLens},
    {"exif.width", Attr::kExifWidth},
    {"exif.height", Attr::kExifHeight},
    {"exif.iso", Attr::kExifIso},
    {"tag.artist", Attr::kTagArtist},
    {"tag.album", Attr::kTagAlbum},
    {"tag.title", Attr::kTagTitle},
    {"tag.track", Attr::kTagTrack},
    {"tag.year", Attr::kTagYear},
    {"tag.genre", Attr::kTagGenre},
    {"tag.albumartist", Attr::kTagAlbumArtist},
    {"hash.sha256", Attr::kHashSha256},
    {"hash.md5", Attr::kHashMd5},
    {"hash.xxh64", Attr::kHashXxh64},
}};

constexpr std::string_view kExifKeyPrefix = "exif:";

// Hex digits of a digest.
size_t digestDigits(Attr attr) {
  // The default stands for xxh64, 64 bits in 16 digits; parseFormat asks only after every term has
  // proved to be a digest.
  switch (attr) {
    case Attr::kHashSha256:
      return 64;
    case Attr::kHashMd5:
      return 32;
    default:
      return 16;
  }
}

bool looksLikeAttribute(std::string_view name) {
  // A dotted prefix claims its whole family, so a misspelt {tag.foo} becomes an error instead of
  // passing as text. Undotted names must match exactly, which leaves {sizes} as text.
  for (std::string_view prefix : {"exif.", "tag.", "hash."}) {
    if (name.starts_with(prefix)) {
      return true;
    }
  }
  for (const Named& n : kNames) {
    if (n.name == name) {
      return true;
    }
  }
  return false;
}

// Whether the image library knows key ("Exif.Photo.FNumber",
// "Xmp.dc.title", "Iptc.Application2.City"); it throws for keys it does
// not know.
bool knownImageKey(const std::string& key) {
  // The key objects are built only to see whether their constructors throw. A key with none of the
  // three prefixes gives false without asking the library.
  try {
    if (key.starts_with("Exif.")) {
      Exiv2::ExifKey k(key);
      return true;
    }
    if (key.starts_with("Xmp.")) {
      Exiv2::XmpKey k(key);
      return true;
    }
    if (key.starts_with("Iptc.")) {
      Exiv2::IptcKey k(key);
      return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

Status bad(const Variable& var, std::string_view what) {
  return Status::error(ErrorKind::kInvalidArgument,
                       var.written + ": " + std::string(what));
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// What a conversion of one kind of format may hold after its "%": flags,
// a width of at most three digits, modifiers, and its letter.
struct ConversionRules {
  std::string_view flags;
  std::string_view modifiers;
  std::string_view letters;
  std::string_view kind;  // "time" or "number", for the messages
};

// Splits a format into its literal text and conversions by rules; "%%" is a
// literal "%". *conversions counts the conversions.
Status splitFormat(const Variable& var, const ConversionRules& rules,
                   std::vector<FormatPiece>* pieces, size_t* conversions) {
  const std::string& f = var.format;
  *conversions = 0;
  std::string literal;
  // Each turn consumes one literal character, a "%%" or a whole conversion. In "%%%d" the first
  // two characters put "%" into literal, then "%d" flushes it, which makes two pieces.
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      literal.push_back(f[i++]);
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      literal.push_back('%');
      i += 2;
      continue;
    }
    size_t j = i + 1;
    // "0" is a flag in both rule sets, so "%02d" has the flag 0 and the width 2, and leading zeros
    // do not count towards the three digits.
    while (j < f.size() && rules.flags.find(f[j]) != std::string_view::npos) {
      ++j;
    }
    size_t width_start = j;
    while (j < f.size() && isDigit(f[j])) {
      ++j;
    }
    if (j - width_start > 3) {
      return bad(var, "the width of a conversion is too large");
    }
    if (j < f.size() && rules.modifiers.find(f[j]) != std::string_view::npos) {
      ++j;
    }
    // Reaching the end here means the letter is missing; substr clamps its count, so a lone "%" is
    // quoted as it stands.
    if (j >= f.size() || rules.letters.find(f[j]) == std::string_view::npos) {
      return bad(var, "\"" + f.substr(i, j + 1 - i) +
                          "\" is not a conversion of a " +
                          std::string(rules.kind) + " format");
    }
    if (!literal.empty()) {
      pieces->push_back({true, std::move(literal)});
      literal.clear();
    }
    pieces->push_back({false, f.substr(i, j + 1 - i)});
    ++*conversions;
    i = j + 1;
  }
  if (!literal.empty()) {
    pieces->push_back({true, std::move(literal)});
  }
  return Status();
}

// A strftime format: glibc's flags (_ - 0 ^ #), a width, an E or O modifier
// and the conversion letter; at least one conversion.
Status splitTimeFormat(const Variable& var, std::vector<FormatPiece>* pieces) {
  size_t conversions = 0;
  Status s = splitFormat(
      var, {"_-0^#", "EO", "aAbBcCdDeFgGhHIjklmMnprRsStTuUVwWxXyYzZ+", "time"},
      pieces, &conversions);
  if (s.ok() && conversions == 0) {
    return bad(var, "the format has no conversion");
  }
  return s;
}

// A printf format for one integer: literal text around exactly one
// "%[flags][width]d" (or i, u, x, X, o).
Status splitNumberFormat(const Variable& var,
                         std::vector<FormatPiece>* pieces) {
  size_t conversions = 0;
  Status s =
      splitFormat(var, {"-+ 0#", "", "diuxXo", "number"}, pieces, &conversions);
  if (s.ok() && conversions != 1) {
    return bad(var, "a number format takes one conversion, as \"%02d\"");
  }
  return s;
}

// Needs a chain with at least one term, as front() is read; parseVariableAt pushes one before it
// calls. Without a format, pieces and digits keep their defaults.
Status parseFormat(Variable* var) {
  if (var->format.empty()) {
    return Status();
  }
  const ValueKind kind = kindOf(var->chain.front().attr);
  for (const Term& t : var->chain) {
    // Text is tested before the mismatch, so a chain of text attributes is told that it takes no
    // format. It also means that the switch below never sees kText.
    if (kindOf(t.attr) == ValueKind::kText) {
      return bad(*var, t.name() + " takes no format");
    }
    if (kindOf(t.attr) != kind) {
      return bad(*var, "one format cannot suit both " +
                           var->chain.front().name() + " and " + t.name());
    }
  }
  switch (kind) {
    case ValueKind::kTime:
      return splitTimeFormat(*var, &var->pieces);
    case ValueKind::kNumber:
      return splitNumberFormat(*var, &var->pieces);
    case ValueKind::kDigest: {
      // The shortest digest of the chain sets the limit: with hash.sha256|hash.xxh64 it is 16, and
      // 20 is refused.
      size_t most = 64;
      for (const Term& t : var->chain) {
        most = std::min(most, digestDigits(t.attr));
      }
      size_t n = 0;
      for (char c : var->format) {
        // Testing n before it grows keeps it below 10010, however many digits are written, so it
        // cannot overflow.
        if (!isDigit(c) || n > 1000) {
          return bad(*var, "a hash takes a number of hex digits, as \":8\"");
        }
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      // Zero is refused because digits == 0 already means the whole digest.
      if (n < 1 || n > most) {
        return bad(*var, "a hash is cut to 1 to " + std::to_string(most) +
                             " hex digits");
      }
      var->digits = n;
      return Status();
    }
    case ValueKind::kText:
      break;
  }
  return Status();
}

}  // namespace

ValueKind kindOf(Attr attr) {
  switch (attr) {
    case Attr::kMtime:
    case Attr::kBtime:
    case Attr::kExifDate:
      return ValueKind::kTime;
    case Attr::kSize:
    case Attr::kExifWidth:
    case Attr::kExifHeight:
    case Attr::kExifIso:
    case Attr::kTagTrack:
    case Attr::kTagYear:
      return ValueKind::kNumber;
    case Attr::kHashSha256:
    case Attr::kHashMd5:
    case Attr::kHashXxh64:
      return ValueKind::kDigest;
    // Covers {exif:KEY} too, so such a term takes no format even where its value is a number.
    default:
      return ValueKind::kText;
  }
}

unsigned sourceOf(Attr attr) {
  switch (attr) {
    case Attr::kMtime:
    case Attr::kBtime:
    case Attr::kSize:
      return kSourceStat;
    case Attr::kTagArtist:
    case Attr::kTagAlbum:
    case Attr::kTagTitle:
    case Attr::kTagTrack:
    case Attr::kTagYear:
    case Attr::kTagGenre:
    case Attr::kTagAlbumArtist:
      return kSourceTags;
    case Attr::kHashSha256:
      return kSourceSha256;
    case Attr::kHashMd5:
      return kSourceMd5;
    case Attr::kHashXxh64:
      return kSourceXxh64;
    // The remaining attributes are the exif ones, kExifKey included; a new attribute from
    // elsewhere needs its own case.
    default:
      return kSourceExif;
  }
}

std::string Term::name() const {
  if (attr == Attr::kExifKey) {
    return std::string(kExifKeyPrefix) + key;
  }
  for (const Named& n : kNames) {
    if (n.attr == attr) {
      return std::string(n.name);
    }
  }
  return "?";
}

unsigned Variable::sources() const {
  unsigned s = 0;
  for (const Term& t : chain) {
    s |= sourceOf(t.attr);
  }
  return s;
}

Status parseVariableAt(std::string_view text, size_t pos, Variable* var,
                       size_t* length) {
  *length = 0;
  if (pos >= text.size() || text[pos] != '{') {
    return Status();
  }
  std::string_view rest = text.substr(pos + 1);
  const size_t first_end = rest.find_first_of(":|}");
  std::string_view first = rest.substr(0, first_end);
  // Tested apart from first, which ends at the colon and would be just "exif"; a plain {exif}
  // stays text.
  const bool exif_key = rest.starts_with(kExifKeyPrefix);
  if (!exif_key && !looksLikeAttribute(first)) {
    return Status();
  }
  const size_t close = rest.find('}');
  if (close == std::string_view::npos) {
    return Status::error(
        ErrorKind::kInvalidArgument,
        "unterminated attribute variable " + std::string(text.substr(pos)));
  }
  Variable v;
  // close counts from the character after the opening brace, so both braces add 2: in {size} it is
  // 4 and the length is 6.
  v.written = std::string(text.substr(pos, close + 2));
  std::string_view inner = rest.substr(0, close);
  size_t p = 0;
  while (true) {
    Term term;
    std::string_view from = inner.substr(p);
    size_t end;
    if (from.starts_with(kExifKeyPrefix)) {
      // When no separator follows, end is npos and the count below is still huge, which substr
      // clamps to the rest of inner.
      end = from.find_first_of(":|", kExifKeyPrefix.size());
      term.attr = Attr::kExifKey;
      term.key = std::string(
          from.substr(kExifKeyPrefix.size(), end - kExifKeyPrefix.size()));
      if (term.key.empty()) {
        return bad(v, "exif: needs a key, as exif:Exif.Photo.FNumber");
      }
      if (!knownImageKey(term.key)) {
        return bad(v, "unknown metadata key " + term.key);
      }
    } else {
      end = from.find_first_of(":|");
      std::string_view name = from.substr(0, end);
      bool known = false;
      for (const Named& n : kNames) {
        if (n.name == name) {
          term.attr = n.attr;
          known = true;
        }
      }
      if (!known) {
        // An empty name, as after the bar in {mtime|}, has nothing to quote, so the whole variable
        // is named instead.
        return Status::error(
            ErrorKind::kInvalidArgument,
            "unknown attribute variable " +
                (name.empty() ? v.written : "{" + std::string(name) + "}"));
      }
    }
    v.chain.push_back(std::move(term));
    if (end == std::string_view::npos) {
      break;
    }
    p += end + 1;
    // A colon ends the chain: all that follows up to the brace is format, a "|" included.
    if (from[end] == ':') {
      v.format = std::string(inner.substr(p));
      if (v.format.empty()) {
        return bad(v, "empty format after \":\"");
      }
      break;
    }
  }
  Status s = parseFormat(&v);
  if (!s.ok()) {
    return s;
  }
  *var = std::move(v);
  *length = close + 2;
  return Status();
}

Status findVariables(std::string_view tmpl, std::vector<Found>* found) {
  found->clear();
  for (size_t pos = tmpl.find('{'); pos != std::string_view::npos;
       pos = tmpl.find('{', pos)) {
    Variable var;
    size_t length = 0;
    Status s = parseVariableAt(tmpl, pos, &var, &length);
    if (!s.ok()) {
      return s;
    }
    // Other text advances by one character only, so in "{{mtime}" the second brace is still tried.
    // A parsed variable is skipped whole, so the ranges in found never overlap.
    if (length == 0) {
      ++pos;
      continue;
    }
    found->push_back({pos, pos + length, std::move(var)});
    pos += length;
  }
  return Status();
}

unsigned sourcesOf(const std::vector<Found>& found) {
  unsigned s = 0;
  for (const Found& f : found) {
    s |= f.var.sources();
  }
  return s;
}

}  // namespace tolvasp::attributes
