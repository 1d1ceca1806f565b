// The attributes of one file, read when first asked and each source once:
// one statx of the entry for its times and size; for the content (image
// metadata, audio tags, digests) the file is opened here, never by a
// library, with O_NOFOLLOW and O_NONBLOCK, and must be a regular file, so
// that a link, a FIFO, a device or a file named "-" is never read as
// something else. A reader belongs to one thread; readers of different
// files may run on several threads at once.
#ifndef TOLVASP_APP_TOLVASP_ATTRIBUTES_READER_H_
#define TOLVASP_APP_TOLVASP_ATTRIBUTES_READER_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "app/tolvasp/attributes/digest.h"
#include "app/tolvasp/attributes/image.h"
#include "app/tolvasp/attributes/tags.h"
#include "app/tolvasp/attributes/value.h"
#include "app/tolvasp/attributes/variable.h"

namespace tolvasp::attributes {

// Once per process, before readers run on several threads (a reader calls
// it too): readies the image and tag libraries and reads TZ.
void initAttributeReading();

class FileReader {
 public:
  // path relative to dirfd (AT_FDCWD: the working directory). sources are
  // the ones the variables of the run read (sourcesOf): the digests asked
  // for are computed in one read of the content. Nothing is read yet.
  explicit FileReader(std::string path, unsigned sources = 0,
                      int dirfd = AT_FDCWD);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // The value of term, reading its source the first time; nothing, with
  // *reason ("not in the file", "not a regular file", "cannot open: ..."),
  // when the file has none.
  std::optional<Value> lookup(const Term& term, std::string* reason);

  // How many times the entry was stat'ed, its content opened, and its
  // content read for digests: for tests of reading once.
  int statReads() const { return stat_reads_; }
  int contentOpens() const { return content_opens_; }
  int digestReads() const { return digest_reads_; }
  // Whether the image library was given the file mapped rather than its
  // head read into memory.
  bool imageMapped() const { return mapped_; }

 private:
  enum class State { kUnread, kRead, kFailed };

  bool readStat(std::string* reason);
  bool openContent(std::string* reason);
  bool readHead(size_t want, std::string* reason);
  bool loadImageBytes(std::string* reason);
  bool parseImage();
  bool readImage(std::string* reason);
  bool readTags(std::string* reason);
  bool readDigests(unsigned asked, std::string* reason);

  std::string path_;
  unsigned sources_;
  int dirfd_;

  State stat_state_ = State::kUnread;
  std::string stat_reason_;
  struct statx stx_ {};

  State content_state_ = State::kUnread;
  std::string content_reason_;
  int fd_ = -1;
  size_t size_ = 0;

  // The bytes the image library reads: the head read into memory, or the
  // file mapped.
  const unsigned char* data_ = nullptr;
  size_t image_size_ = 0;
  std::unique_ptr<unsigned char[]> head_;
  size_t head_size_ = 0;
  size_t head_room_ = 0;
  bool mapped_ = false;

  State image_state_ = State::kUnread;
  std::string image_reason_;
  ImageMetadata image_;

  State tags_state_ = State::kUnread;
  std::string tags_reason_;
  AudioTags tags_;

  State digest_state_ = State::kUnread;
  std::string digest_reason_;
  Digests digests_;
  unsigned digests_done_ = 0;  // the digests in digests_

  int stat_reads_ = 0;
  int content_opens_ = 0;
  int digest_reads_ = 0;
};

// What a variable gives for one file.
struct Resolution {
  bool found = false;
  std::string text;  // the text for the name (formatValue), when found
  Value value;       // the value it came from, for ordering
  // When not found: the variable as written and why its terms have no
  // value: "{exif.model}: not in the file", or for a chain
  // "{exif.date|mtime}: exif.date: ...; mtime: ...".
  std::string reason;
};

// The first term of var's chain whose value gives a non-empty text.
Resolution resolve(const Variable& var, FileReader& reader);

}  // namespace tolvasp::attributes

#endif  // TOLVASP_APP_TOLVASP_ATTRIBUTES_READER_H_
