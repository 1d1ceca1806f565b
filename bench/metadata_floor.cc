// Floor for reading file metadata: the libraries' own open and read of each
// file by its path, on one thread, with nothing else around them. "exif":
// libexiv2 opens the file, reads its metadata and looks up
// DateTimeOriginal; "tags": TagLib opens the file (no audio properties) and
// reads the artist. Usage: metadata_floor exif|tags LIST
#include <cstdio>
#include <fstream>
#include <string>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <exiv2/exiv2.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s exif|tags LIST\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  std::ifstream list(argv[2]);
  long found = 0, missing = 0;
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  Exiv2::XmpParser::initialize();
  for (std::string path; std::getline(list, path);) {
    if (mode == "exif") {
      try {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        auto it = image->exifData().findKey(
            Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
        if (it != image->exifData().end() && !it->toString().empty()) {
          ++found;
        } else {
          ++missing;
        }
      } catch (const std::exception&) {
        ++missing;
      }
    } else {
      TagLib::FileRef ref(path.c_str(), false);
      if (!ref.isNull() && !ref.tag()->artist().isEmpty()) {
        ++found;
      } else {
        ++missing;
      }
    }
  }
  std::printf("%ld values, %ld missing\n", found, missing);
  return missing == 0 ? 0 : 1;
}
