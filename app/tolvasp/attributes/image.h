// The metadata of an image (EXIF, XMP, IPTC and what the container holds)
// read from its bytes in memory by libexiv2, which is never given a path.
// One object per file and thread; initImageLibrary makes the library safe
// for several such objects on several threads at once.
#ifndef TOLVASP_APP_TOLVASP_ATTRIBUTES_IMAGE_H_
#define TOLVASP_APP_TOLVASP_ATTRIBUTES_IMAGE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "app/tolvasp/attributes/value.h"
#include "app/tolvasp/attributes/variable.h"

namespace tolvasp::attributes {

// Once per process, from any thread (later calls wait for the first and
// return): switches BMFF support (HEIC, CR3) on, silences the library's
// messages and initialises its XMP parser with a lock.
void initImageLibrary();

class ImageMetadata {
 public:
  ImageMetadata();
  ~ImageMetadata();
  ImageMetadata(const ImageMetadata&) = delete;
  ImageMetadata& operator=(const ImageMetadata&) = delete;

  // Reads the metadata of the image in [data, data + size), which must stay
  // as it is while this object lives. False with *reason when the bytes are
  // no image the library reads, or their metadata does not parse.
  bool read(const unsigned char* data, size_t size, std::string* reason);

  // The value of an image term (exif.*, exif:KEY) after a successful read;
  // nothing, with *reason, when the image does not hold it.
  std::optional<Value> get(const Term& term, std::string* reason) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvasp::attributes

#endif  // TOLVASP_APP_TOLVASP_ATTRIBUTES_IMAGE_H_
