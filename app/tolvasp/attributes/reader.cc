#include "app/tolvasp/attributes/reader.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "app/tolvasp/attributes/mapping.h"

namespace tolvasp::attributes {
namespace {

// What an entry is when it is not a regular file.
std::string notRegular(mode_t mode) {
  const char* what = S_ISDIR(mode)    ? "a directory"
                     : S_ISLNK(mode)  ? "a symbolic link"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : "of an unknown type";
  return std::string("not a regular file: ") + what;
}

std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// An empty file is handed on as no bytes at a valid address.
constexpr unsigned char kNoBytes[1] = {0};

// What is read into memory for the image metadata before the file is
// mapped instead: a first read, all of a file up to kSmallFile, and the
// head of a JPEG up to kMostHead when its metadata lies within that.
constexpr size_t kFirstRead = 64 << 10;
constexpr size_t kSmallFile = 256 << 10;
constexpr size_t kMostHead = 1 << 20;

enum class JpegHead { kNotJpeg, kComplete, kNeedMore };

// Whether the JPEG in [b, b + n) has its start of scan (or end of image)
// within those bytes: the image library reads a JPEG's metadata from the
// segments before it and nothing after, so the head is then as good as the
// whole file. *needed is how far the head must reach to tell, for
// kNeedMore.
JpegHead scanJpegHead(const unsigned char* b, size_t n, size_t* needed) {
  if (n < 4 || b[0] != 0xff || b[1] != 0xd8) {
    return JpegHead::kNotJpeg;
  }
  size_t pos = 2;
  while (true) {
    if (pos + 4 > n) {
      *needed = pos + 4;
      return JpegHead::kNeedMore;
    }
    if (b[pos] != 0xff) {
      return JpegHead::kNotJpeg;  // broken: left to the library, mapped
    }
    const unsigned char marker = b[pos + 1];
    if (marker == 0xff) {
      ++pos;  // fill byte
    } else if (marker == 0xda || marker == 0xd9) {
      return JpegHead::kComplete;
    } else if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      pos += 2;  // a marker without a length
    } else {
      pos += 2 + ((static_cast<size_t>(b[pos + 2]) << 8) | b[pos + 3]);
    }
  }
}

}  // namespace

void initAttributeReading() {
  static std::once_flag once;
  std::call_once(once, [] {
    tzset();
    initImageLibrary();
    initTagLibrary();
  });
}

FileReader::FileReader(std::string path, unsigned sources, int dirfd)
    : path_(std::move(path)), sources_(sources), dirfd_(dirfd) {
  initAttributeReading();
}

FileReader::~FileReader() {
  if (mapped_) {
    munmap(const_cast<unsigned char*>(data_), image_size_);
  }
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool FileReader::readStat(std::string* reason) {
  if (stat_state_ == State::kUnread) {
    ++stat_reads_;
    // The entry itself: a link's own times, never its target's.
    if (statx(dirfd_, path_.c_str(),
              AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME |
                  STATX_BTIME,
              &stx_) == 0) {
      stat_state_ = State::kRead;
    } else {
      stat_state_ = State::kFailed;
      stat_reason_ = errnoText("cannot stat", errno);
    }
  }
  if (stat_state_ == State::kFailed) {
    *reason = stat_reason_;
  }
  return stat_state_ == State::kRead;
}

bool FileReader::openContent(std::string* reason) {
  if (content_state_ == State::kUnread) {
    content_state_ = State::kFailed;
    // Only a regular file is opened at all: opening a device can have
    // effects of its own, and a FIFO would wait for a writer.
    if (!readStat(&content_reason_)) {
      // content_reason_ says why
    } else if (!S_ISREG(stx_.stx_mode)) {
      content_reason_ = notRegular(stx_.stx_mode);
    } else {
      ++content_opens_;
      fd_ = openat(dirfd_, path_.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      struct stat st;
      if (fd_ < 0) {
        content_reason_ = errno == ELOOP ? notRegular(S_IFLNK)
                                         : errnoText("cannot open", errno);
      } else if (fstat(fd_, &st) != 0) {
        content_reason_ = errnoText("cannot stat", errno);
      } else if (!S_ISREG(st.st_mode)) {
        // Replaced since the statx: what was opened is read no further.
        content_reason_ = notRegular(st.st_mode);
      } else if (st.st_ino != stx_.stx_ino ||
                 major(st.st_dev) != stx_.stx_dev_major ||
                 minor(st.st_dev) != stx_.stx_dev_minor) {
        content_reason_ = "the file was replaced while it was read";
      } else {
        size_ = static_cast<size_t>(st.st_size);
        content_state_ = State::kRead;
      }
    }
  }
  if (content_state_ == State::kFailed) {
    *reason = content_reason_;
  }
  return content_state_ == State::kRead;
}

bool FileReader::readHead(size_t want, std::string* reason) {
  if (want > head_room_) {
    auto bigger = std::make_unique_for_overwrite<unsigned char[]>(want);
    std::copy(head_.get(), head_.get() + head_size_, bigger.get());
    head_ = std::move(bigger);
    head_room_ = want;
  }
  while (head_size_ < want) {
    ssize_t n = pread(fd_, head_.get() + head_size_, want - head_size_,
                      static_cast<off_t>(head_size_));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *reason = errnoText("cannot read", errno);
      return false;
    }
    if (n == 0) {
      size_ = head_size_;  // shorter than it was: that is all of it
      break;
    }
    head_size_ += static_cast<size_t>(n);
  }
  return true;
}

bool FileReader::loadImageBytes(std::string* reason) {
  // A small file, and the head of a JPEG whose metadata lies within it, are
  // read into memory; anything else is mapped. Mapping and unmapping take
  // the process's address-space lock, and an unmapping interrupts the
  // processors of the other threads, which kept threaded reading from
  // scaling.
  if (!readHead(std::min(size_, kFirstRead), reason)) {
    return false;
  }
  while (head_size_ < size_) {
    size_t needed = 0;
    const JpegHead scan = scanJpegHead(head_.get(), head_size_, &needed);
    if (scan == JpegHead::kComplete) {
      break;
    }
    size_t want = 0;
    if (scan == JpegHead::kNeedMore && needed <= kMostHead) {
      want = std::min(size_, std::max(needed, 2 * head_size_));
    } else if (size_ <= kSmallFile) {
      want = size_;
    } else {
      void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
      if (p == MAP_FAILED) {
        *reason = errnoText("cannot map", errno);
        return false;
      }
      head_.reset();
      head_size_ = head_room_ = 0;
      data_ = static_cast<const unsigned char*>(p);
      image_size_ = size_;
      mapped_ = true;
      return true;
    }
    if (!readHead(want, reason)) {
      return false;
    }
  }
  data_ = head_size_ == 0 ? kNoBytes : head_.get();
  image_size_ = head_size_;
  return true;
}

bool FileReader::parseImage() {
  if (!mapped_) {
    return image_.read(data_, image_size_, &image_reason_);
  }
  // What is parsed from a file that shrank under the mapping is never
  // used: the pages it lost read as zeros.
  MappedRead guard(data_, image_size_);
  const bool parsed = image_.read(data_, image_size_, &image_reason_);
  if (guard.cutShort()) {
    image_reason_ = "the file was shortened while it was read";
    return false;
  }
  return parsed;
}

bool FileReader::readImage(std::string* reason) {
  if (image_state_ == State::kUnread) {
    image_state_ = openContent(&image_reason_) &&
                           loadImageBytes(&image_reason_) && parseImage()
                       ? State::kRead
                       : State::kFailed;
  }
  if (image_state_ == State::kFailed) {
    *reason = image_reason_;
  }
  return image_state_ == State::kRead;
}

bool FileReader::readTags(std::string* reason) {
  if (tags_state_ == State::kUnread) {
    tags_state_ =
        openContent(&tags_reason_) && tags_.read(fd_, size_, &tags_reason_)
            ? State::kRead
            : State::kFailed;
  }
  if (tags_state_ == State::kFailed) {
    *reason = tags_reason_;
  }
  return tags_state_ == State::kRead;
}

bool FileReader::readDigests(unsigned asked, std::string* reason) {
  constexpr unsigned kAll = kSourceSha256 | kSourceMd5 | kSourceXxh64;
  if (digest_state_ == State::kRead && (asked & ~digests_done_) != 0) {
    // A digest that the run's sources did not name, asked for after the
    // others: one more read.
    digest_state_ = State::kUnread;
  }
  if (digest_state_ == State::kUnread) {
    digest_state_ = State::kFailed;
    if (openContent(&digest_reason_)) {
      // Every digest of the run in one read, with the one asked for.
      const unsigned wanted = (sources_ & kAll) | asked | digests_done_;
      ++digest_reads_;
      Status s = digestFile(fd_, wanted, &digests_);
      if (s.ok()) {
        digest_state_ = State::kRead;
        digests_done_ = wanted;
      } else {
        digest_reason_ = s.message();
      }
    }
  }
  if (digest_state_ == State::kFailed) {
    *reason = digest_reason_;
  }
  return digest_state_ == State::kRead;
}

std::optional<Value> FileReader::lookup(const Term& term, std::string* reason) {
  switch (sourceOf(term.attr)) {
    case kSourceStat: {
      if (!readStat(reason)) {
        return std::nullopt;
      }
      std::tm tm{};
      if (term.attr == Attr::kSize) {
        return numberValue(static_cast<int64_t>(stx_.stx_size));
      }
      if (term.attr == Attr::kBtime && (stx_.stx_mask & STATX_BTIME) == 0) {
        *reason = "no birth time on this file system";
        return std::nullopt;
      }
      const statx_timestamp& t =
          term.attr == Attr::kBtime ? stx_.stx_btime : stx_.stx_mtime;
      if (!localTime(t.tv_sec, &tm)) {
        *reason = "the time is out of range";
        return std::nullopt;
      }
      return timeValue(tm);
    }
    case kSourceExif:
      if (!readImage(reason)) {
        return std::nullopt;
      }
      return image_.get(term, reason);
    case kSourceTags:
      if (!readTags(reason)) {
        return std::nullopt;
      }
      return tags_.get(term, reason);
    default: {
      if (!readDigests(sourceOf(term.attr), reason)) {
        return std::nullopt;
      }
      const std::string& hex = term.attr == Attr::kHashSha256 ? digests_.sha256
                               : term.attr == Attr::kHashMd5  ? digests_.md5
                                                              : digests_.xxh64;
      if (hex.empty()) {
        *reason = "the digest was not computed";
        return std::nullopt;
      }
      Value v;
      v.kind = ValueKind::kDigest;
      v.text = hex;
      return v;
    }
  }
}

Resolution resolve(const Variable& var, FileReader& reader) {
  Resolution r;
  std::string why;
  for (const Term& term : var.chain) {
    std::string reason;
    std::optional<Value> v = reader.lookup(term, &reason);
    if (v.has_value()) {
      std::string text = formatValue(var, *v);
      if (!text.empty()) {
        r.found = true;
        r.text = std::move(text);
        r.value = std::move(*v);
        return r;
      }
      reason = "empty";
    }
    if (!why.empty()) {
      why.append("; ");
    }
    if (var.chain.size() > 1) {
      why.append(term.name()).append(": ");
    }
    why.append(reason);
  }
  r.reason = var.written + ": " + why;
  return r;
}

}  // namespace tolvasp::attributes
