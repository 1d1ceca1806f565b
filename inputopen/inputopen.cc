/*
 * Turns a name into a stack of readers. XReader, openCommand or standard input supplies a raw
 * Source; Buf lays a BufferedReader over it, looks at the first bytes and, for compressed data,
 * adds a decoder with a second BufferedReader on top. The resulting Reader forwards its reads to
 * the top buffer through buf_, which Close sets to null. The source moves into the Reader only at
 * Buf's last step, so after a failed open Ropen still holds it and closes or releases it. Gzip
 * decoders come from a pool and return there only after a stream without failure.
 */
#include "inputopen/inputopen.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "inputopen/command.h"
#include "inputopen/decoders.h"
#include "inputopen/gzip_reader.h"
#include "inputopen/http.h"

namespace tolvasp::inputopen {
namespace {

using namespace std::string_view_literals;

Status noContent() {
  return Status::error(ErrorKind::kNoContent, std::string(kNoContentMessage));
}

// ---- Sources ----------------------------------------------------------------

// A file descriptor; also standard input, under the name "/dev/stdin".
class FileSource : public Source {
 public:
  FileSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~FileSource() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  Status Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    // Returns before the system call, so that below a result of 0 bytes can only mean the end of
    // input.
    if (n == 0) {
      return Status();
    }
    ssize_t r;
    // A signal that arrives before any data is no failure, so the read is repeated. Capping the
    // step is harmless, since callers must accept fewer than n bytes anyway.
    do {
      r = ::read(fd_, buf, std::min(n, kMaxStep));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      return Status::fromErrno("read " + name_, errno);
    }
    *got = static_cast<size_t>(r);
    return Status();
  }

  Status Close() override {
    if (fd_ < 0) {
      return Status();
    }
    int r = ::close(fd_);
    // Forgotten even when close fails: the number may already belong to another open file, which a
    // second close would hit.
    fd_ = -1;
    if (r != 0) {
      return Status::fromErrno("close " + name_, errno);
    }
    return Status();
  }

  // Forgets the descriptor without closing it.
  void release() { fd_ = -1; }

 private:
  // Owned; -1 once closed or released, which turns Close and the destructor into no-ops.
  int fd_;
  std::string name_;
};

// Consumes a leading UTF-8 byte-order mark; empty data is no content.
Status dropByteOrderMark(BufferedReader* b) {
  std::string_view v;
  // Asks for one byte only, so that decoded data which yields a byte and then fails still opens.
  // The error stays in b and comes out of a later read.
  Status s = b->peek(1, &v);
  if (v.empty()) {
    return s.ok() ? noContent() : s;
  }
  if (static_cast<uint8_t>(v[0]) != 0xEF) {
    return Status();
  }
  // A failure after the first byte is left for the reads that follow.
  (void)b->peek(3, &v);
  // The view must equal the whole mark, so data of just EF BB stays as it is. A second mark right
  // behind the first is kept as data.
  if (v == "\xEF\xBB\xBF"sv) {
    b->discard(3);
  }
  return Status();
}

Status closedReader() {
  return Status::error(ErrorKind::kInvalidArgument,
                       "rudlix: read from a closed reader");
}

}  // namespace

// ---- Source and BufferedReader
// ------------------------------------------------

Status Source::WriteTo(Writer* w, uint64_t* written) {
  *written = 0;
  auto buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
  while (true) {
    size_t got = 0;
    Status s = Read(buf.get(), kBufferSize, &got);
    // The end of input arrives here with s OK, so one return serves both the end and a failed
    // read.
    if (!s.ok() || got == 0) {
      return s;
    }
    s = w->write(std::string_view(buf.get(), got));
    // Leaves before the count is raised: a refused block does not show in *written.
    if (!s.ok()) {
      return s;
    }
    *written += got;
  }
}

// buf_ is allocated from the member size_, already raised to the minimum; this relies on size_
// being declared before buf_.
BufferedReader::BufferedReader(Source* src, size_t size)
    : src_(src),
      size_(std::max<size_t>(size, 16)),
      buf_(std::make_unique_for_overwrite<char[]>(size_)) {}

// Makes at most one source read, so callers loop or check the result. Since it moves bytes, views
// into buf_ go stale and r_ is 0 afterwards.
void BufferedReader::fill() {
  if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  // With a full buffer the source would be asked for 0 bytes, and its empty answer would be taken
  // for the end of input.
  if (w_ == size_ || !err_.ok() || eof_) {
    return;
  }
  size_t got = 0;
  Status s = src_->Read(buf_.get() + w_, size_ - w_, &got);
  if (!s.ok()) {
    err_ = s;
  } else if (got == 0) {
    eof_ = true;
  } else {
    w_ += got;
  }
}

Status BufferedReader::Read(char* buf, size_t n, size_t* got) {
  *got = 0;
  if (n == 0) {
    return Status();
  }
  // The sticky error and the end are looked at only when the buffer is empty, so bytes read before
  // them are delivered first.
  if (r_ == w_) {
    if (!err_.ok()) {
      return err_;
    }
    if (eof_) {
      return Status();
    }
    if (n >= size_) {
      // A large read goes straight to the source, without a copy.
      Status s = src_->Read(buf, n, got);
      // The direct read bypasses fill, so its outcome has to be recorded here to stay sticky.
      if (!s.ok()) {
        err_ = s;
      } else if (*got == 0) {
        eof_ = true;
      }
      return s;
    }
    fill();
    // Still empty after a fill means an error or the end; for the end err_ is OK and *got stays 0.
    if (r_ == w_) {
      return err_;
    }
  }
  *got = std::min(n, w_ - r_);
  std::memcpy(buf, buf_.get() + r_, *got);
  r_ += *got;
  return Status();
}

Status BufferedReader::WriteTo(Writer* w, uint64_t* written) {
  *written = 0;
  if (r_ < w_) {
    Status s = w->write(std::string_view(buf_.get() + r_, w_ - r_));
    // r_ has not moved yet, so after a failed write the buffered bytes can still be read.
    if (!s.ok()) {
      return s;
    }
    *written += w_ - r_;
    r_ = w_;
  }
  if (!err_.ok() || eof_) {
    return err_;
  }
  uint64_t more = 0;
  Status s = src_->WriteTo(w, &more);
  *written += more;
  // The status covers both sides of the copy: a failure of w is also stored in err_ and returned
  // by later reads.
  if (!s.ok()) {
    err_ = s;
  } else {
    eof_ = true;
  }
  return s;
}

Status BufferedReader::peek(size_t n, std::string_view* out) {
  // Without this cap the loop could not end: a full buffer takes no more bytes, so fill would
  // change nothing.
  n = std::min(n, size_);
  while (w_ - r_ < n && err_.ok() && !eof_) {
    fill();
  }
  *out = std::string_view(buf_.get() + r_, std::min(n, w_ - r_));
  if (out->size() < n) {
    return err_;
  }
  return Status();
}

Status BufferedReader::peekBuffered(std::string_view* out) {
  if (r_ == w_ && err_.ok() && !eof_) {
    fill();
  }
  *out = std::string_view(buf_.get() + r_, w_ - r_);
  if (out->empty()) {
    return err_;
  }
  return Status();
}

Status BufferedReader::readStringView(char delim, std::string_view* line,
                                      bool* eof) {
  *eof = false;
  bool spans = false;  // the line is collected in scratch_
  size_t scan = r_;    // bytes before scan hold no delim
  while (true) {
    const void* p = std::memchr(buf_.get() + scan, delim, w_ - scan);
    if (p != nullptr) {
      // One past the delimiter, so that the line includes it.
      size_t end =
          static_cast<size_t>(static_cast<const char*>(p) - buf_.get()) + 1;
      if (spans) {
        scratch_.append(buf_.get() + r_, end - r_);
        *line = scratch_;
      } else {
        *line = std::string_view(buf_.get() + r_, end - r_);
      }
      r_ = end;
      return Status();
    }
    // What is left holds no delimiter and nothing more will come. With "ab" left at a clean end,
    // *line is "ab" and *eof true; the next call gives an empty line, again with *eof true.
    if (!err_.ok() || eof_) {
      if (spans) {
        scratch_.append(buf_.get() + r_, w_ - r_);
        *line = scratch_;
      } else {
        *line = std::string_view(buf_.get() + r_, w_ - r_);
      }
      r_ = w_;
      *eof = err_.ok();
      return err_;
    }
    if (w_ - r_ == size_) {
      // A full buffer and no delim: keep the piece and read on.
      if (!spans) {
        scratch_.clear();
        spans = true;
      }
      // Emptying the buffer gives fill its full size again. With a 16-byte buffer and a 40-byte
      // line at its front, two pieces of 16 are appended here and the last 8 where the delimiter
      // is found.
      scratch_.append(buf_.get() + r_, w_ - r_);
      r_ = w_ = 0;
    }
    // fill moves the unread bytes to the front, so the scanned part is kept as a count, not as an
    // offset. With r_ = 4 and w_ = 10, six bytes are known to hold no delimiter and the search
    // resumes at offset 6.
    size_t scanned = w_ - r_;
    fill();
    scan = r_ + scanned;
  }
}

Status BufferedReader::readString(char delim, std::string* line, bool* eof) {
  std::string_view v;
  Status s = readStringView(delim, &v, eof);
  // Copied also on failure, so the caller gets the bytes that came before the error.
  line->assign(v);
  return s;
}

// ---- Reader -----------------------------------------------------------------

Reader::~Reader() {
  (void)Close();
}

// The read methods return this when buf_ is null, before they touch a layer that Close has
// destroyed.
Status Reader::closedError() const {
  return closedReader();
}

Status Reader::Read(char* buf, size_t n, size_t* got) {
  if (buf_ == nullptr) {
    *got = 0;
    return closedError();
  }
  return buf_->Read(buf, n, got);
}

Status Reader::WriteTo(Writer* w, uint64_t* written) {
  if (buf_ == nullptr) {
    *written = 0;
    return closedError();
  }
  return buf_->WriteTo(w, written);
}

Status Reader::peek(size_t n, std::string_view* out) {
  if (buf_ == nullptr) {
    *out = {};
    return closedError();
  }
  return buf_->peek(n, out);
}

Status Reader::readString(char delim, std::string* line, bool* eof) {
  if (buf_ == nullptr) {
    line->clear();
    *eof = false;
    return closedError();
  }
  return buf_->readString(delim, line, eof);
}

Status Reader::readStringView(char delim, std::string_view* line, bool* eof) {
  if (buf_ == nullptr) {
    *line = {};
    *eof = false;
    return closedError();
  }
  return buf_->readStringView(delim, line, eof);
}

Status Reader::Close() {
  if (closed_) {
    return closeErr_;
  }
  closed_ = true;
  // Both are closed whatever the first one returns, so a failing source does not keep the
  // decompressor from being closed.
  Status src_err = rdr_ != nullptr ? rdr_->Close() : Status();
  Status dec_err = gz_ != nullptr ? gz_->Close() : Status();
  if (!dec_err.ok() && !src_err.ok()) {
    // Kind and errno can carry only one error, so they come from the decompressor; the source's
    // shows in the message alone.
    closeErr_ = Status::error(dec_err.kind(),
                              dec_err.message() + "\n" + src_err.message(),
                              dec_err.sys_errno());
  } else {
    closeErr_ = dec_err.ok() ? src_err : dec_err;
  }
  // Decided before the teardown, because the answers come from decoder_. A stream abandoned
  // halfway or failed is not pooled.
  bool reuse = false;
  if (isGzip_ && decoder_ != nullptr) {
    auto* gzr = static_cast<gzipReader*>(decoder_.get());
    reuse = closeErr_.ok() && !gzr->failed() && gzr->atEnd();
  }
  // Taken down from the top: layer2_ points into decoder_, decoder_ into gzReader_ and layer1_,
  // and layer1_ into rdr_. The gzip decoder may go to the pool only after decoder_, which uses it,
  // is gone.
  buf_ = nullptr;
  gz_ = nullptr;
  layer2_.reset();
  decoder_.reset();
  if (reuse) {
    returnGzipDecoder(std::move(gzReader_));
  }
  gzReader_.reset();
  layer1_.reset();
  rdr_.reset();
  isGzip_ = false;
  return closeErr_;
}

// ---- Opening ----------------------------------------------------------------

Status Buf(std::unique_ptr<Source>* source, std::unique_ptr<Reader>* out) {
  if (*source == nullptr) {
    return Status::error(ErrorKind::kInvalidArgument, "rudlix: no source");
  }
  std::unique_ptr<Reader> r(new Reader);
  // A source that is already a large enough BufferedReader serves as the first layer itself, which
  // saves one copy.
  BufferedReader* layer1 = dynamic_cast<BufferedReader*>(source->get());
  if (layer1 == nullptr || layer1->size() < kBufferSize) {
    r->layer1_ = std::make_unique<BufferedReader>(source->get(), kBufferSize);
    layer1 = r->layer1_.get();
  }
  // On failure the Reader gives nothing back to the source: it is not ours.
  auto fail = [&r](Status s) {
    // Makes the destructor's Close return at once, so the decoder is neither closed a second time
    // nor pooled; the members are just destroyed.
    r->closed_ = true;
    return s;
  };

  std::string_view head;
  // Peeking consumes nothing, so the decoder still sees the data from its first byte. Input such
  // as "ab" gives a short head with OK, while an error within the first six bytes fails the open.
  Status s = layer1->peek(6, &head);
  if (!s.ok()) {
    return fail(s);
  }
  switch (detectFormat(head)) {
    case Format::kGzip:
      r->isGzip_ = true;
      s = takeGzipDecoder(&r->gzReader_);
      if (s.ok()) {
        s = r->gzReader_->start(layer1);
      }
      if (!s.ok()) {
        return fail(s);  // the decoder is dropped, not pooled
      }
      r->decoder_ = std::make_unique<gzipReader>(r->gzReader_.get(), layer1);
      r->gz_ = r->decoder_.get();
      break;
    case Format::kZstd:
      s = newZstdDecoder(layer1, &r->decoder_);
      r->gz_ = r->decoder_.get();
      break;
    case Format::kXz:
      // gz_ stays null here and for lz4: these decoders are destroyed without a call to their
      // Close.
      s = newXzDecoder(layer1, &r->decoder_);
      break;
    case Format::kBzip2:
      s = newBzip2Decoder(layer1, &r->decoder_);
      r->gz_ = r->decoder_.get();
      break;
    case Format::kLz4:
      s = newLz4Decoder(layer1, &r->decoder_);
      break;
    case Format::kPlain:
      break;
  }
  if (!s.ok()) {
    return fail(s);
  }
  if (r->decoder_ != nullptr) {
    r->layer2_ =
        std::make_unique<BufferedReader>(r->decoder_.get(), kBufferSize);
    r->buf_ = r->layer2_.get();
  } else {
    r->buf_ = layer1;
  }

  // Runs on the top layer, so the mark is looked for in the decompressed data.
  s = dropByteOrderMark(r->buf_);
  if (!s.ok()) {
    Status close_err = r->gz_ != nullptr ? r->gz_->Close() : Status();
    // Empty data in an intact gzip stream is an error for the caller but not for the decoder,
    // which can be reused. The two layers that lead to it go first.
    if (r->isGzip_ && s.isNoContent() && close_err.ok() &&
        !static_cast<gzipReader*>(r->decoder_.get())->failed()) {
      r->layer2_.reset();
      r->decoder_.reset();
      returnGzipDecoder(std::move(r->gzReader_));
    }
    return fail(s);
  }
  // Moving the pointer leaves the object at its address, so the layers that point to it stay
  // valid.
  r->rdr_ = std::move(*source);
  *out = std::move(r);
  return Status();
}

Status ExpandUser(std::string_view path, std::string* out) {
  if (!path.starts_with('~')) {
    out->assign(path);
    return Status();
  }
  std::string_view rest = path.substr(1);
  size_t slash = rest.find('/');
  // For "~root/x" user is "root" and remainder "x"; for "~/x" user is empty, which stands for the
  // calling user. Without a slash, substr takes all of rest.
  std::string user(rest.substr(0, slash));
  std::string_view remainder =
      slash == std::string_view::npos ? "" : rest.substr(slash + 1);

  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no size, hence the fallback.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw;
  passwd* found = nullptr;
  int err;
  while (true) {
    if (user.empty()) {
      err = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    } else {
      err = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    }
    // ERANGE means that buf is too small for the entry. Doubling stops at 16 MiB, ten steps from
    // 16384, and ERANGE is then returned as an error.
    if (err != ERANGE || buf.size() >= (size_t{1} << 24)) {
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::string who =
      user.empty() ? "userid " + std::to_string(getuid()) : "user " + user;
  if (err != 0) {
    return Status::fromErrno("look up " + who, err);
  }
  // The lookup functions report a missing entry as success with a null result.
  if (found == nullptr) {
    return Status::error(ErrorKind::kNotFound, "user: unknown " + who);
  }
  *out = pw.pw_dir;
  // "~/" therefore gives the home directory without a trailing slash, while "~/a/" keeps the one
  // at its end.
  if (!remainder.empty()) {
    *out += '/';
    out->append(remainder);
  }
  return Status();
}

bool IsStdin() {
  struct stat st;
  // fstat fails when descriptor 0 is closed, which counts as no input. The null device is a
  // character device too.
  return fstat(0, &st) == 0 && !S_ISCHR(st.st_mode);
}

Status XReader(std::string_view name, std::unique_ptr<Source>* out) {
  if (name.starts_with("http://") || name.starts_with("https://")) {
    return openHttp(name, out);
  }
  std::string path;
  Status s = ExpandUser(name, &path);
  if (!s.ok()) {
    return s;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return Status::fromErrno("stat " + path, errno);
  }
  // Opening a directory read-only would succeed and fail only at the first read, so it is turned
  // away beforehand.
  if (S_ISDIR(st.st_mode)) {
    return Status::error(std::string(kDirectoryMessage), EISDIR);
  }
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor out of programs that this process executes.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Status::fromErrno("open " + path, errno);
  }
  *out = std::make_unique<FileSource>(fd, path);
  return Status();
}

Status Ropen(std::string_view name, std::unique_ptr<Reader>* out) {
  if (name.empty()) {
    return Status::error(ErrorKind::kInvalidArgument,
                         "rudlix: empty input path");
  }
  std::unique_ptr<Source> src;
  bool is_stdin = false;
  if (name == "-") {
    if (!IsStdin()) {
      return Status::error(ErrorKind::kInvalidArgument, "stdin not detected");
    }
    // The source owns descriptor 0 from here on, so closing the Reader closes standard input.
    src = std::make_unique<FileSource>(0, "/dev/stdin");
    is_stdin = true;
  } else if (name.starts_with('|')) {
    std::unique_ptr<commandReader> cmd;
    Status s = openCommand(name.substr(1), &cmd);
    if (!s.ok()) {
      return s;
    }
    src = std::move(cmd);
  } else {
    Status s = XReader(name, &src);
    if (!s.ok()) {
      return s;
    }
  }
  Status s = Buf(&src, out);
  if (!s.ok()) {
    if (is_stdin) {
      // Without this the destructor of src would close descriptor 0. The cast holds because
      // is_stdin is set only together with a FileSource.
      static_cast<FileSource*>(src.get())->release();  // stays open
    } else {
      (void)src->Close();
    }
    return s;
  }
  return Status();
}

}  // namespace tolvasp::inputopen
