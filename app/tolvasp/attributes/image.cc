/*
 * Parses an image held in memory with Exiv2 and answers requests for single attributes from its
 * Exif, XMP and IPTC data. A successful read leaves the parsed image in impl_, where get looks
 * terms up; before that, get finds nothing. Exceptions derived from std::exception, which the
 * library's own are, become a reason string in both methods and do not reach the caller.
 */
#include "app/tolvasp/attributes/image.h"

#include <cstdlib>
#include <mutex>

// libexiv2 0.27 hands images out in std::auto_ptr, which clang flags at
// every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include "base/threads/mutex.h"

namespace tolvasp::attributes {
namespace {

// Seconds from 1904-01-01, where QuickTime counts from, to 1970-01-01.
constexpr int64_t kQuickTimeEpoch = 2082844800;

// Built on first use, so the lock exists when the library first asks for it, whatever the order of
// static initialisation.
Mutex& xmpMutex() {
  static Mutex mu;
  return mu;
}

// The XMP toolkit's lock, taken and given back by the library around its
// namespace registry; the analysis cannot follow a lock through a flag.
void lockXmp(void*, bool lock) NO_THREAD_SAFETY_ANALYSIS {
  if (lock) {
    xmpMutex().lock();
  } else {
    xmpMutex().unlock();
  }
}

void quiet(int, const char*) {}

// The first of keys that the data holds with a non-empty value.
Exiv2::ExifData::const_iterator firstOf(
    const Exiv2::ExifData& data, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = data.findKey(Exiv2::ExifKey(key));
    // An entry that is present but empty is passed over, so that a later key can still supply the
    // value.
    if (it != data.end() && it->size() > 0) {
      return it;
    }
  }
  return data.end();
}

Exiv2::XmpData::const_iterator firstOf(
    const Exiv2::XmpData& data, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = data.findKey(Exiv2::XmpKey(key));
    if (it != data.end() && it->size() > 0) {
      return it;
    }
  }
  return data.end();
}

// Takes the first component of the value only. No components, a failed conversion and an exception
// all give nullopt.
std::optional<int64_t> toNumber(const Exiv2::Metadatum& md) {
  try {
    if (md.count() == 0) {
      return std::nullopt;
    }
    const long n = md.toLong(0);
    // ok() reports on the latest conversion, so it has to be asked after toLong, not before.
    if (md.value().ok()) {
      return n;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

void initImageLibrary() {
  // Threads that arrive during the first call wait until the setup is complete, so none of them
  // parses with a half-prepared library.
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::LogMsg::setHandler(quiet);
    // Support for BMFF containers, such as HEIF, is off in the library until it is asked for.
    Exiv2::enableBMFF(true);
    Exiv2::XmpParser::initialize(lockXmp, nullptr);
  });
}

struct ImageMetadata::Impl {
  Exiv2::Image::AutoPtr image;
};

ImageMetadata::ImageMetadata() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
ImageMetadata::~ImageMetadata() = default;

bool ImageMetadata::read(const unsigned char* data, size_t size,
                         std::string* reason) {
  initImageLibrary();
  try {
    // The memory stays the caller's: the library reads it in place.
    Exiv2::Image::AutoPtr image =
        Exiv2::ImageFactory::open(data, static_cast<long>(size));
    if (image.get() == nullptr) {
      *reason = "not an image whose metadata can be read";
      return false;
    }
    image->readMetadata();
    // Stored only after readMetadata has returned without throwing, so get does not meet an image
    // whose parsing broke off.
    impl_->image = std::move(image);
    return true;
  } catch (const Exiv2::AnyError& e) {
    // The type check throws for bytes of no known format.
    if (e.code() == Exiv2::kerMemoryContainsUnknownImageType ||
        e.code() == Exiv2::kerFileContainsUnknownImageType) {
      *reason = "not an image whose metadata can be read";
    } else {
      *reason = std::string("unreadable image metadata: ") + e.what();
    }
  } catch (const std::exception& e) {
    *reason = std::string("unreadable image metadata: ") + e.what();
  }
  return false;
}

// The reason is filled in before the lookup and not cleared on success, so it means something only
// when nullopt is returned.
std::optional<Value> ImageMetadata::get(const Term& term,
                                        std::string* reason) const {
  *reason = "not in the file";
  if (impl_->image.get() == nullptr) {
    return std::nullopt;
  }
  Exiv2::Image& image = *impl_->image;
  try {
    const Exiv2::ExifData& exif = image.exifData();
    const Exiv2::XmpData& xmp = image.xmpData();
    // Tries the Exif keys in order, then the XMP keys; an empty list simply moves on to the next
    // step.
    auto text = [&](std::initializer_list<const char*> exif_keys,
                    std::initializer_list<const char*> xmp_keys)
        -> std::optional<Value> {
      auto e = firstOf(exif, exif_keys);
      if (e != exif.end()) {
        return textValue(e->toString());
      }
      auto x = firstOf(xmp, xmp_keys);
      if (x != xmp.end()) {
        return textValue(x->toString());
      }
      return std::nullopt;
    };
    auto number =
        [&](Exiv2::ExifData::const_iterator it) -> std::optional<Value> {
      if (it == exif.end()) {
        return std::nullopt;
      }
      std::optional<int64_t> n = toNumber(*it);
      // Zero and negative numbers count as absent, since the terms served here are sizes and ISO
      // speeds.
      if (!n.has_value() || *n <= 0) {
        return std::nullopt;
      }
      return numberValue(*n);
    };
    switch (term.attr) {
      case Attr::kExifDate: {
        std::tm tm{};
        // Each key gets its own firstOf call, because an original date that is present but does
        // not parse must still let the digitized one be tried. A single call with both keys would
        // stop at the first non-empty entry.
        for (auto it : {firstOf(exif, {"Exif.Photo.DateTimeOriginal"}),
                        firstOf(exif, {"Exif.Photo.DateTimeDigitized"})}) {
          if (it != exif.end() && parseWrittenTime(it->toString(), &tm)) {
            return timeValue(tm);
          }
        }
        for (const char* key :
             {"Xmp.exif.DateTimeOriginal", "Xmp.photoshop.DateCreated",
              "Xmp.xmp.CreateDate", "Xmp.exif.DateTimeDigitized"}) {
          auto it = firstOf(xmp, {key});
          if (it != xmp.end() && parseWrittenTime(it->toString(), &tm)) {
            return timeValue(tm);
          }
        }
        // QuickTime counts seconds in UTC, shown here in local time.
        for (const char* key :
             {"Xmp.video.DateUTC", "Xmp.video.MediaCreateDate"}) {
          auto it = firstOf(xmp, {key});
          if (it == xmp.end()) {
            continue;
          }
          const std::string s = it->toString();
          char* end = nullptr;
          const long long secs = std::strtoll(s.c_str(), &end, 10);
          // The whole text must be a number, and one later than the start of 1970: 2082848400
          // becomes 3600, while 0 is passed over and the next key tried.
          if (end != s.c_str() && *end == '\0' && secs > kQuickTimeEpoch &&
              localTime(secs - kQuickTimeEpoch, &tm)) {
            return timeValue(tm);
          }
        }
        *reason = "no date in the image's metadata";
        return std::nullopt;
      }
      case Attr::kExifMake:
        return text({"Exif.Image.Make"}, {"Xmp.tiff.Make"});
      case Attr::kExifModel:
        return text({"Exif.Image.Model"}, {"Xmp.tiff.Model"});
      case Attr::kExifLens: {
        auto it = Exiv2::lensName(exif);
        if (it != exif.end()) {
          // Given the other Exif entries, print can turn a numeric lens id into a name.
          return textValue(it->print(&exif));
        }
        return text({}, {"Xmp.exifEX.LensModel", "Xmp.aux.Lens"});
      }
      case Attr::kExifWidth:
        // The size the library reports for the image goes first; the Exif tags are separate
        // entries that can disagree with it, and serve only when it is zero.
        if (image.pixelWidth() > 0) {
          return numberValue(image.pixelWidth());
        }
        return number(firstOf(
            exif, {"Exif.Photo.PixelXDimension", "Exif.Image.ImageWidth"}));
      case Attr::kExifHeight:
        if (image.pixelHeight() > 0) {
          return numberValue(image.pixelHeight());
        }
        return number(firstOf(
            exif, {"Exif.Photo.PixelYDimension", "Exif.Image.ImageLength"}));
      case Attr::kExifIso:
        // isoSpeed may give the end iterator, which number turns into nullopt.
        return number(Exiv2::isoSpeed(exif));
      case Attr::kExifKey: {
        // The prefix picks the family to search, and any other prefix finds nothing. A malformed
        // key makes the key's constructor throw, which ends in the catch below.
        const std::string& key = term.key;
        if (key.starts_with("Exif.")) {
          auto it = exif.findKey(Exiv2::ExifKey(key));
          if (it != exif.end()) {
            // print gives the interpreted text, for instance a word for an enumerated tag, where
            // toString would give the stored number.
            return textValue(it->print(&exif));
          }
        } else if (key.starts_with("Xmp.")) {
          auto it = xmp.findKey(Exiv2::XmpKey(key));
          if (it != xmp.end()) {
            return textValue(it->toString());
          }
        } else if (key.starts_with("Iptc.")) {
          const Exiv2::IptcData& iptc = image.iptcData();
          auto it = iptc.findKey(Exiv2::IptcKey(key));
          if (it != iptc.end()) {
            return textValue(it->toString());
          }
        }
        return std::nullopt;
      }
      default:
        *reason = "not an image attribute";
        return std::nullopt;
    }
  } catch (const std::exception& e) {
    *reason = std::string("unreadable image metadata: ") + e.what();
    return std::nullopt;
  }
}

}  // namespace tolvasp::attributes

#pragma GCC diagnostic pop
