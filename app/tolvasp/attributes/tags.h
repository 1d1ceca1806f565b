// The tags of an audio file (ID3v1/v2, FLAC, Ogg Vorbis and Opus, MP4 and
// the rest TagLib reads) through a read-only TagLib stream over an open
// descriptor: the library is never given a path. One object per file and
// thread.
#ifndef TOLVASP_APP_TOLVASP_ATTRIBUTES_TAGS_H_
#define TOLVASP_APP_TOLVASP_ATTRIBUTES_TAGS_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "app/tolvasp/attributes/value.h"
#include "app/tolvasp/attributes/variable.h"

namespace tolvasp::attributes {

// Once per process, from any thread: silences the library's messages.
void initTagLibrary();

class AudioTags {
 public:
  // Reads the tags of the audio file open as fd, of size bytes, with
  // pread (the descriptor's offset is left alone). False with *reason when
  // it is no audio file the library reads.
  bool read(int fd, size_t size, std::string* reason);

  // The value of a tag term after a successful read; nothing, with
  // *reason, when the file has no such tag. A track "3/12" is 3, a year
  // the leading digits of the date ("2021-05-03" is 2021).
  std::optional<Value> get(const Term& term, std::string* reason) const;

 private:
  std::map<Attr, std::string> tags_;  // the first value of each, UTF-8
};

}  // namespace tolvasp::attributes

#endif  // TOLVASP_APP_TOLVASP_ATTRIBUTES_TAGS_H_
