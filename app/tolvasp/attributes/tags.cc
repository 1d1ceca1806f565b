/*
 * Takes the tags out of an open audio file and hands them out as typed values. read() wraps the
 * descriptor in a stream, lets TagLib tell the format from the content, and copies the first value
 * of each property listed in kFields into tags_ as text. get() looks an attribute up in that map
 * and makes a number or a text of it by the attribute's kind, so read() has to come first.
 */
#include "app/tolvasp/attributes/tags.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <taglib/fileref.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>

namespace tolvasp::attributes {
namespace {

class Quiet : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

// A read-only stream over a descriptor, read with pread: no mapping, whose
// setting up and tearing down would serialise the threads that read files,
// and no shared offset. Every write fails.
class DescriptorStream : public TagLib::IOStream {
 public:
  DescriptorStream(int fd, size_t size)
      : fd_(fd), size_(static_cast<long>(size)) {}

  // No name, so that the type is told by the content alone.
  TagLib::FileName name() const override { return ""; }
  TagLib::ByteVector readBlock(unsigned long length) override {
    // Stays within the size given at construction: with size_ 1000 and pos_ 990, a block of 64
    // bytes becomes 10, and at the end the result is empty.
    const long want = std::min(static_cast<long>(length), size_ - pos_);
    if (want <= 0) {
      return TagLib::ByteVector();
    }
    TagLib::ByteVector out(static_cast<unsigned int>(want), '\0');
    long got = 0;
    // pread may return fewer bytes than asked for, so the loop goes on at pos_ + got until the
    // block is full or the file ends.
    while (got < want) {
      ssize_t n = pread(fd_, out.data() + got, static_cast<size_t>(want - got),
                        pos_ + got);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;  // shorter than it was: what was read is all there is
      }
      got += n;
    }
    out.resize(static_cast<unsigned int>(got));
    pos_ += got;
    return out;
  }
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long,
              unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void seek(long offset, Position p) override {
    long base = p == Beginning ? 0 : (p == Current ? pos_ : size_);
    // Clamping keeps pos_ between 0 and size_, so that size_ - pos_ in readBlock is never
    // negative. With size_ 1000, an offset of -128 from the end gives 872.
    pos_ = std::clamp(base + offset, 0L, size_);
  }
  long tell() const override { return pos_; }
  long length() override { return size_; }
  void truncate(long) override {}

 private:
  int fd_;
  long size_;
  long pos_ = 0;
};

struct Field {
  Attr attr;
  const char* property;
};

constexpr Field kFields[] = {
    {Attr::kTagArtist, "ARTIST"},
    {Attr::kTagAlbum, "ALBUM"},
    {Attr::kTagTitle, "TITLE"},
    {Attr::kTagTrack, "TRACKNUMBER"},
    {Attr::kTagYear, "DATE"},
    {Attr::kTagGenre, "GENRE"},
    {Attr::kTagAlbumArtist, "ALBUMARTIST"},
};

// The leading decimal digits of s ("3/12" gives 3), if it starts with one.
std::optional<int64_t> leadingNumber(std::string_view s) {
  while (!s.empty() && s.front() == ' ') {
    s.remove_prefix(1);
  }
  int64_t n = 0;
  size_t digits = 0;
  for (char c : s) {
    // Eighteen digits stay below 10^18, which fits int64_t, so n cannot overflow; later digits are
    // left unread.
    if (c < '0' || c > '9' || digits == 18) {
      break;
    }
    n = n * 10 + (c - '0');
    ++digits;
  }
  if (digits == 0) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

void initTagLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // TagLib keeps only the pointer, so the listener has to outlive this call.
    static Quiet quiet;
    TagLib::setDebugListener(&quiet);
  });
}

bool AudioTags::read(int fd, size_t size, std::string* reason) {
  initTagLibrary();
  // Cleared first, so that a failed read leaves nothing of an earlier file.
  tags_.clear();
  try {
    DescriptorStream stream(fd, size);
    // stream is declared before ref and so outlives it: FileRef uses the stream without owning it.
    // The false skips audio properties such as length and bitrate, which are not needed here.
    TagLib::FileRef ref(&stream, false);
    if (ref.isNull() || !ref.file()->isValid()) {
      *reason = "not an audio file whose tags can be read";
      return false;
    }
    const TagLib::PropertyMap props = ref.file()->properties();
    for (const Field& f : kFields) {
      auto it = props.find(f.property);
      if (it != props.end() && !it->second.isEmpty()) {
        tags_[f.attr] = it->second.front().to8Bit(true);
      }
    }
    return true;
  } catch (const std::exception& e) {
    *reason = std::string("unreadable audio tags: ") + e.what();
    return false;
  }
}

std::optional<Value> AudioTags::get(const Term& term,
                                    std::string* reason) const {
  *reason = "not in the file";
  auto it = tags_.find(term.attr);
  if (it == tags_.end()) {
    return std::nullopt;
  }
  if (kindOf(term.attr) == ValueKind::kNumber) {
    std::optional<int64_t> n = leadingNumber(it->second);
    if (!n.has_value()) {
      *reason = "\"" + sanitizeValue(it->second) + "\" is not a number";
      return std::nullopt;
    }
    return numberValue(*n);
  }
  return textValue(it->second);
}

}  // namespace tolvasp::attributes
