#include "inputopen/inputopen.h"

#include <bzlib.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <lz4.h>
#include <lz4frame.h>
#include <lzma.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "inputopen/command.h"
#include "inputopen/gzip_reader.h"

namespace tolvasp::inputopen {
namespace {

using namespace std::string_view_literals;

// Decoders count in 32 bits; one call never needs more than this.
constexpr size_t kMaxStep = size_t{1} << 30;

Status noContent() {
  return Status::error(ErrorKind::kNoContent, std::string(kNoContentMessage));
}

Status corrupt(std::string msg) {
  return Status::error(ErrorKind::kCorruption, std::move(msg));
}

Status unexpectedEnd(std::string_view format) {
  return corrupt(std::string(format) + ": unexpected end of input");
}

Status noProgress(std::string_view format) {
  return corrupt(std::string(format) + ": decoder made no progress");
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
    if (n == 0) {
      return Status();
    }
    ssize_t r;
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
    fd_ = -1;
    if (r != 0) {
      return Status::fromErrno("close " + name_, errno);
    }
    return Status();
  }

  // Forgets the descriptor without closing it.
  void release() { fd_ = -1; }

 private:
  int fd_;
  std::string name_;
};

// ---- HTTP -------------------------------------------------------------------

// The usual reason phrases, for status lines that carry none (HTTP/2).
constexpr std::pair<long, std::string_view> kReasons[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {410, "Gone"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

std::string_view reasonPhrase(long code) {
  for (const auto& [c, text] : kReasons) {
    if (c == code) {
      return text;
    }
  }
  return "";
}

// A response body, pulled from libcurl's multi interface as the reader asks
// for it; only the bytes of one transfer step are held in memory.
class HttpSource : public Source {
 public:
  static Status open(std::string_view url, std::unique_ptr<Source>* out);
  ~HttpSource() override { release(); }

  Status Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    if (n == 0) {
      return Status();
    }
    Status s = pump();
    if (!s.ok()) {
      return s;
    }
    if (pos_ < pending_.size()) {
      *got = std::min(n, pending_.size() - pos_);
      std::memcpy(buf, pending_.data() + pos_, *got);
      pos_ += *got;
      return Status();
    }
    return result_ == CURLE_OK ? Status() : transferError();
  }

  Status Close() override {
    release();
    return Status();
  }

 private:
  explicit HttpSource(std::string_view url) : url_(url) {}

  void release() {
    if (multi_ != nullptr && easy_ != nullptr) {
      curl_multi_remove_handle(multi_, easy_);
    }
    if (easy_ != nullptr) {
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
    }
    if (multi_ != nullptr) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    done_ = true;
    pending_.clear();
    pos_ = 0;
  }

  // Drives the transfer until body bytes are pending or it has finished.
  Status pump() {
    if (pos_ == pending_.size()) {
      pending_.clear();
      pos_ = 0;
    }
    while (pending_.empty() && !done_) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc == CURLM_OK) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
          if (m->msg == CURLMSG_DONE) {
            done_ = true;
            result_ = m->data.result;
          }
        }
        if (!pending_.empty() || done_) {
          break;
        }
        mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      }
      if (mc != CURLM_OK) {
        return Status::error(ErrorKind::kIOError, "get \"" + url_ + "\": " +
                                                      curl_multi_strerror(mc));
      }
    }
    return Status();
  }

  Status transferError() const {
    std::string detail =
        errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
    return Status::error(ErrorKind::kIOError,
                         "get \"" + url_ + "\": " + detail);
  }

  static size_t onData(char* p, size_t size, size_t nmemb, void* self) {
    static_cast<HttpSource*>(self)->pending_.append(p, size * nmemb);
    return size * nmemb;
  }

  // Keeps the text of the latest status line ("404 Not Found"); redirects
  // bring several.
  static size_t onHeader(char* p, size_t size, size_t nmemb, void* self) {
    std::string_view line(p, size * nmemb);
    if (line.starts_with("HTTP/")) {
      size_t sp = line.find(' ');
      std::string_view text =
          sp == std::string_view::npos ? "" : line.substr(sp + 1);
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n' ||
                               text.back() == ' ')) {
        text.remove_suffix(1);
      }
      auto* src = static_cast<HttpSource*>(self);
      src->status_ = text;
      // HTTP/2 has no reason phrase.
      if (text.find(' ') == std::string_view::npos) {
        std::string_view reason = reasonPhrase(std::atol(src->status_.c_str()));
        if (!reason.empty()) {
          src->status_ += ' ';
          src->status_ += reason;
        }
      }
    }
    return size * nmemb;
  }

  std::string url_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::string pending_;  // body bytes not yet read
  size_t pos_ = 0;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string status_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

Status HttpSource::open(std::string_view url, std::unique_ptr<Source>* out) {
  static std::once_flag init_once;
  static CURLcode init_result = CURLE_OK;
  std::call_once(init_once,
                 [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) {
    return Status::error(
        ErrorKind::kIOError,
        std::string("http client: ") + curl_easy_strerror(init_result));
  }
  std::unique_ptr<HttpSource> src(new HttpSource(url));
  src->easy_ = curl_easy_init();
  src->multi_ = curl_multi_init();
  if (src->easy_ == nullptr || src->multi_ == nullptr) {
    return Status::error(ErrorKind::kIOError,
                         "http client: cannot create a transfer");
  }
  CURL* e = src->easy_;
  // No credentials of our own and the library's certificate checks as they
  // are; only HTTP and HTTPS, also after a redirect.
  bool ok =
      curl_easy_setopt(e, CURLOPT_URL, src->url_.c_str()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") ==
          CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kBufferSize)) ==
          CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, src->errbuf_) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpSource::onData) ==
          CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_WRITEDATA, src.get()) == CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpSource::onHeader) ==
          CURLE_OK &&
      curl_easy_setopt(e, CURLOPT_HEADERDATA, src.get()) == CURLE_OK &&
      curl_multi_add_handle(src->multi_, e) == CURLM_OK;
  if (!ok) {
    return Status::error(ErrorKind::kIOError,
                         "http client: cannot set up the transfer");
  }
  // The status is known once the first body bytes arrive or the transfer
  // ends; redirect bodies are never handed over.
  Status s = src->pump();
  if (!s.ok()) {
    return s;
  }
  if (src->done_ && src->result_ != CURLE_OK) {
    return src->transferError();
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    std::string status = src->status_;
    if (status.empty()) {
      status = std::to_string(code);
    }
    return Status::error(
        code == 404 ? ErrorKind::kNotFound : ErrorKind::kIOError,
        "http error downloading " + std::string(url) + ". status: " + status);
  }
  *out = std::move(src);
  return Status();
}

// ---- Decoders ---------------------------------------------------------------

// Common read contract of the decoders: results are sticky once they are an
// error or the end, and bytes decoded before an error are delivered first.
class Decoder : public Source {
 public:
  explicit Decoder(BufferedReader* src) : src_(src) {}

  Status Read(char* buf, size_t n, size_t* got) final {
    *got = 0;
    if (n == 0) {
      return Status();
    }
    if (!err_.ok()) {
      return err_;
    }
    if (eof_) {
      return Status();
    }
    Status s = decode(buf, std::min(n, kMaxStep), got);
    if (!s.ok()) {
      err_ = s;
      return *got > 0 ? Status() : s;
    }
    eof_ = *got == 0;
    return Status();
  }

 protected:
  // Decodes up to n (> 0) bytes; OK with *got == 0 is the clean end.
  virtual Status decode(char* buf, size_t n, size_t* got) = 0;

  BufferedReader* src_;

 private:
  Status err_;
  bool eof_ = false;
};

class ZstdDecoder : public Decoder {
 public:
  static Status create(BufferedReader* src, std::unique_ptr<Source>* out) {
    std::unique_ptr<ZstdDecoder> d(new ZstdDecoder(src));
    if (d->ds_ == nullptr) {
      return Status::error(ErrorKind::kIOError, "zstd: cannot create decoder");
    }
    size_t r = ZSTD_initDStream(d->ds_);
    if (ZSTD_isError(r)) {
      return corrupt(std::string("zstd: ") + ZSTD_getErrorName(r));
    }
    *out = std::move(d);
    return Status();
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }

 private:
  explicit ZstdDecoder(BufferedReader* src)
      : Decoder(src), ds_(ZSTD_createDStream()) {}

  Status decode(char* buf, size_t n, size_t* got) override {
    while (true) {
      std::string_view in;
      Status s = src_->peekBuffered(&in);
      if (!s.ok()) {
        return s;
      }
      if (in.empty() && frame_done_) {
        return Status();
      }
      ZSTD_inBuffer ib{in.data(), in.size(), 0};
      ZSTD_outBuffer ob{buf, n, 0};
      size_t ret = ZSTD_decompressStream(ds_, &ob, &ib);
      if (ZSTD_isError(ret)) {
        return corrupt(std::string("zstd: ") + ZSTD_getErrorName(ret));
      }
      src_->discard(ib.pos);
      *got = ob.pos;
      if (ib.pos > 0 || ob.pos > 0) {
        // 0: a frame is complete and flushed; frames may follow.
        frame_done_ = ret == 0;
      }
      if (*got > 0) {
        return Status();
      }
      if (in.empty()) {
        return unexpectedEnd("zstd");
      }
      if (ib.pos == 0) {
        return noProgress("zstd");
      }
    }
  }

  ZSTD_DStream* ds_;
  bool frame_done_ = false;
};

class XzDecoder : public Decoder {
 public:
  static Status create(BufferedReader* src, std::unique_ptr<Source>* out) {
    std::unique_ptr<XzDecoder> d(new XzDecoder(src));
    lzma_ret ret =
        lzma_stream_decoder(&d->strm_, UINT64_MAX, LZMA_CONCATENATED);
    if (ret != LZMA_OK) {
      return error(ret);
    }
    *out = std::move(d);
    return Status();
  }
  ~XzDecoder() override { lzma_end(&strm_); }

 private:
  explicit XzDecoder(BufferedReader* src) : Decoder(src) {}

  static Status error(lzma_ret ret) {
    switch (ret) {
      case LZMA_MEM_ERROR:
        return Status::error(ErrorKind::kIOError, "xz: cannot allocate memory");
      case LZMA_MEMLIMIT_ERROR:
        return Status::error(ErrorKind::kIOError,
                             "xz: memory usage limit reached");
      case LZMA_FORMAT_ERROR:
        return corrupt("xz: file format not recognized");
      case LZMA_OPTIONS_ERROR:
        return corrupt("xz: unsupported options");
      case LZMA_DATA_ERROR:
        return corrupt("xz: compressed data is corrupt");
      case LZMA_BUF_ERROR:
        return unexpectedEnd("xz");
      default:
        return corrupt("xz: decoder error " + std::to_string(ret));
    }
  }

  Status decode(char* buf, size_t n, size_t* got) override {
    if (ended_) {
      return Status();
    }
    while (true) {
      std::string_view in;
      Status s = src_->peekBuffered(&in);
      if (!s.ok()) {
        return s;
      }
      bool at_eof = in.empty();
      strm_.next_in = reinterpret_cast<const uint8_t*>(in.data());
      strm_.avail_in = in.size();
      strm_.next_out = reinterpret_cast<uint8_t*>(buf);
      strm_.avail_out = n;
      // Concatenated streams end only where the input does.
      lzma_ret ret = lzma_code(&strm_, at_eof ? LZMA_FINISH : LZMA_RUN);
      size_t consumed = in.size() - strm_.avail_in;
      src_->discard(consumed);
      *got = n - strm_.avail_out;
      if (ret == LZMA_STREAM_END) {
        ended_ = true;
        return Status();
      }
      if (ret != LZMA_OK) {
        return error(ret);
      }
      if (*got > 0) {
        return Status();
      }
      if (at_eof) {
        return unexpectedEnd("xz");
      }
      if (consumed == 0) {
        return noProgress("xz");
      }
    }
  }

  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool ended_ = false;
};

class Bzip2Decoder : public Decoder {
 public:
  static Status create(BufferedReader* src, std::unique_ptr<Source>* out) {
    std::unique_ptr<Bzip2Decoder> d(new Bzip2Decoder(src));
    Status s = d->init();
    if (!s.ok()) {
      return s;
    }
    *out = std::move(d);
    return Status();
  }
  ~Bzip2Decoder() override { end(); }

 private:
  explicit Bzip2Decoder(BufferedReader* src) : Decoder(src) {}

  Status init() {
    bs_ = bz_stream{};
    int ret = BZ2_bzDecompressInit(&bs_, 0, 0);
    if (ret != BZ_OK) {
      return error(ret);
    }
    live_ = true;
    return Status();
  }
  void end() {
    if (live_) {
      BZ2_bzDecompressEnd(&bs_);
      live_ = false;
    }
  }

  Status error(int ret) const {
    switch (ret) {
      case BZ_MEM_ERROR:
        return Status::error(ErrorKind::kIOError,
                             "bzip2: cannot allocate memory");
      case BZ_DATA_ERROR_MAGIC:
        return corrupt(streams_ > 0
                           ? "bzip2: data after the end of a stream is "
                             "not a bzip2 stream"
                           : "bzip2: bad magic number");
      case BZ_DATA_ERROR:
        return corrupt("bzip2: data integrity error");
      default:
        return corrupt("bzip2: decoder error " + std::to_string(ret));
    }
  }

  Status decode(char* buf, size_t n, size_t* got) override {
    while (true) {
      std::string_view in;
      Status s = src_->peekBuffered(&in);
      if (!s.ok()) {
        return s;
      }
      bool at_eof = in.empty();
      if (stream_end_) {
        if (at_eof) {
          return Status();
        }
        // Concatenated streams read as one, as the bzip2 tool does.
        end();
        s = init();
        if (!s.ok()) {
          return s;
        }
        stream_end_ = false;
      }
      bs_.next_in = const_cast<char*>(in.data());
      bs_.avail_in = static_cast<unsigned>(in.size());
      bs_.next_out = buf;
      bs_.avail_out = static_cast<unsigned>(n);
      int ret = BZ2_bzDecompress(&bs_);
      size_t consumed = in.size() - bs_.avail_in;
      src_->discard(consumed);
      *got = n - bs_.avail_out;
      if (ret == BZ_STREAM_END) {
        stream_end_ = true;
        ++streams_;
        if (*got > 0) {
          return Status();
        }
        continue;
      }
      if (ret != BZ_OK) {
        return error(ret);
      }
      if (*got > 0) {
        return Status();
      }
      if (at_eof) {
        return unexpectedEnd("bzip2");
      }
      if (consumed == 0) {
        return noProgress("bzip2");
      }
    }
  }

  bz_stream bs_{};
  bool live_ = false;
  bool stream_end_ = false;
  int streams_ = 0;  // streams completed
};

constexpr uint32_t kLz4FrameMagic = 0x184D2204;
constexpr uint32_t kLz4LegacyMagic = 0x184C2102;
constexpr size_t kLz4LegacyBlock = size_t{8} << 20;

bool isLz4Skippable(uint32_t magic) {
  return (magic & 0xFFFFFFF0) == 0x184D2A50;
}

uint32_t le32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
}

// Reads a sequence of lz4 frames: the frame format through LZ4F, and the
// legacy format, whose independent blocks of at most 8 MiB the frame API does
// not read, block by block. Skippable frames are skipped.
class Lz4Decoder : public Decoder {
 public:
  static Status create(BufferedReader* src, std::unique_ptr<Source>* out) {
    std::unique_ptr<Lz4Decoder> d(new Lz4Decoder(src));
    size_t r = LZ4F_createDecompressionContext(&d->dctx_, LZ4F_VERSION);
    if (LZ4F_isError(r)) {
      return Status::error(ErrorKind::kIOError,
                           std::string("lz4: ") + LZ4F_getErrorName(r));
    }
    *out = std::move(d);
    return Status();
  }
  ~Lz4Decoder() override { LZ4F_freeDecompressionContext(dctx_); }

 private:
  enum class Mode { kMagic, kFrame, kLegacy };

  explicit Lz4Decoder(BufferedReader* src) : Decoder(src) {}

  // Chooses how to read what follows a magic number. For the frame format
  // the magic is still to be handed to LZ4F: in the buffer, or in magic_.
  Status begin(uint32_t magic, bool in_buffer) {
    if (magic == kLz4LegacyMagic) {
      if (in_buffer) {
        src_->discard(4);
      }
      mode_ = Mode::kLegacy;
      return Status();
    }
    if (magic == kLz4FrameMagic || isLz4Skippable(magic)) {
      if (!in_buffer) {
        for (int i = 0; i < 4; ++i) {
          magic_[i] = static_cast<char>(magic >> (8 * i));
        }
        magic_len_ = 4;
        magic_off_ = 0;
      }
      mode_ = Mode::kFrame;
      return Status();
    }
    return corrupt(frames_ > 0 ? "lz4: data after the end of a frame is "
                                 "not an lz4 frame"
                               : "lz4: unknown frame magic number");
  }

  Status decode(char* buf, size_t n, size_t* got) override {
    while (true) {
      Status s;
      switch (mode_) {
        case Mode::kMagic: {
          std::string_view m;
          s = src_->peek(4, &m);
          if (!s.ok()) {
            return s;
          }
          if (m.empty() && frames_ > 0) {
            return Status();
          }
          if (m.size() < 4) {
            return unexpectedEnd("lz4");
          }
          s = begin(le32(m), true);
          break;
        }
        case Mode::kFrame:
          s = decodeFrame(buf, n, got);
          if (s.ok() && *got > 0) {
            return s;
          }
          break;
        case Mode::kLegacy: {
          bool end = false;
          s = decodeLegacy(buf, n, got, &end);
          if (s.ok() && (*got > 0 || end)) {
            return s;
          }
          break;
        }
      }
      if (!s.ok()) {
        return s;
      }
    }
  }

  // One LZ4F step; a finished frame switches back to reading a magic.
  Status decodeFrame(char* buf, size_t n, size_t* got) {
    if (magic_off_ < magic_len_) {
      size_t dst = n;
      size_t srcsz = magic_len_ - magic_off_;
      size_t ret = LZ4F_decompress(dctx_, buf, &dst, magic_ + magic_off_,
                                   &srcsz, nullptr);
      if (LZ4F_isError(ret)) {
        return corrupt(std::string("lz4: ") + LZ4F_getErrorName(ret));
      }
      magic_off_ += srcsz;
      *got = dst;
      if (srcsz == 0 && dst == 0) {
        return noProgress("lz4");
      }
      return Status();
    }
    std::string_view in;
    Status s = src_->peekBuffered(&in);
    if (!s.ok()) {
      return s;
    }
    size_t dst = n;
    size_t srcsz = in.size();
    size_t ret = LZ4F_decompress(dctx_, buf, &dst, in.data(), &srcsz, nullptr);
    if (LZ4F_isError(ret)) {
      return corrupt(std::string("lz4: ") + LZ4F_getErrorName(ret));
    }
    src_->discard(srcsz);
    *got = dst;
    if (ret == 0) {
      ++frames_;
      mode_ = Mode::kMagic;
      return Status();
    }
    if (dst > 0) {
      return Status();
    }
    if (in.empty()) {
      return unexpectedEnd("lz4");
    }
    if (srcsz == 0) {
      return noProgress("lz4");
    }
    return Status();
  }

  // Delivers the current legacy block, or reads the next one; *end is set
  // at the end of the input.
  Status decodeLegacy(char* buf, size_t n, size_t* got, bool* end) {
    if (out_pos_ < out_len_) {
      *got = std::min(n, out_len_ - out_pos_);
      std::memcpy(buf, out_.get() + out_pos_, *got);
      out_pos_ += *got;
      return Status();
    }
    std::string_view h;
    Status s = src_->peek(4, &h);
    if (!s.ok()) {
      return s;
    }
    if (h.empty()) {
      ++frames_;
      *end = true;
      return Status();
    }
    if (h.size() < 4) {
      return unexpectedEnd("lz4");
    }
    uint32_t size = le32(h);
    src_->discard(4);
    if (size > LZ4_COMPRESSBOUND(kLz4LegacyBlock)) {
      // Too large for a block: the magic number of the next frame.
      ++frames_;
      return begin(size, false);
    }
    in_.resize(size);
    size_t have = 0;
    while (have < size) {
      size_t g = 0;
      s = src_->Read(in_.data() + have, size - have, &g);
      if (!s.ok()) {
        return s;
      }
      if (g == 0) {
        return unexpectedEnd("lz4");
      }
      have += g;
    }
    if (out_ == nullptr) {
      out_ = std::make_unique_for_overwrite<char[]>(kLz4LegacyBlock);
    }
    int r = LZ4_decompress_safe(in_.data(), out_.get(), static_cast<int>(size),
                                static_cast<int>(kLz4LegacyBlock));
    if (r < 0) {
      return corrupt("lz4: corrupt legacy block");
    }
    out_pos_ = 0;
    out_len_ = static_cast<size_t>(r);
    return decodeLegacy(buf, n, got, end);
  }

  LZ4F_dctx* dctx_ = nullptr;
  Mode mode_ = Mode::kMagic;
  int frames_ = 0;  // frames completed
  char magic_[4] = {};
  size_t magic_len_ = 0;
  size_t magic_off_ = 0;
  std::vector<char> in_;         // a legacy block
  std::unique_ptr<char[]> out_;  // its decoded bytes
  size_t out_pos_ = 0;
  size_t out_len_ = 0;
};

enum class Format { kPlain, kGzip, kZstd, kXz, kBzip2, kLz4 };

struct Signature {
  std::string_view bytes;
  Format format;
};

// Tested in this order on the first bytes of the data.
constexpr Signature kSignatures[] = {
    {"\x1f\x8b"sv, Format::kGzip},
    {"\x28\xb5\x2f\xfd"sv, Format::kZstd},
    {"\xfd\x37\x7a\x58\x5a\x00"sv, Format::kXz},
    {"BZh"sv, Format::kBzip2},
    {"\x04\x22\x4d\x18"sv, Format::kLz4},
    {"\x02\x21\x4c\x18"sv, Format::kLz4},
};

Format detect(std::string_view head) {
  for (const Signature& sig : kSignatures) {
    if (head.starts_with(sig.bytes)) {
      return sig.format;
    }
  }
  return Format::kPlain;
}

// Consumes a leading UTF-8 byte-order mark; empty data is no content.
Status dropByteOrderMark(BufferedReader* b) {
  std::string_view v;
  Status s = b->peek(1, &v);
  if (v.empty()) {
    return s.ok() ? noContent() : s;
  }
  if (static_cast<uint8_t>(v[0]) != 0xEF) {
    return Status();
  }
  // A failure after the first byte is left for the reads that follow.
  (void)b->peek(3, &v);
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
    if (!s.ok() || got == 0) {
      return s;
    }
    s = w->write(std::string_view(buf.get(), got));
    if (!s.ok()) {
      return s;
    }
    *written += got;
  }
}

BufferedReader::BufferedReader(Source* src, size_t size)
    : src_(src),
      size_(std::max<size_t>(size, 16)),
      buf_(std::make_unique_for_overwrite<char[]>(size_)) {}

void BufferedReader::fill() {
  if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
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
      if (!s.ok()) {
        err_ = s;
      } else if (*got == 0) {
        eof_ = true;
      }
      return s;
    }
    fill();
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
  if (!s.ok()) {
    err_ = s;
  } else {
    eof_ = true;
  }
  return s;
}

Status BufferedReader::peek(size_t n, std::string_view* out) {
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
      scratch_.append(buf_.get() + r_, w_ - r_);
      r_ = w_ = 0;
    }
    size_t scanned = w_ - r_;
    fill();
    scan = r_ + scanned;
  }
}

Status BufferedReader::readString(char delim, std::string* line, bool* eof) {
  std::string_view v;
  Status s = readStringView(delim, &v, eof);
  line->assign(v);
  return s;
}

// ---- Reader -----------------------------------------------------------------

Reader::~Reader() {
  (void)Close();
}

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
  Status src_err = rdr_ != nullptr ? rdr_->Close() : Status();
  Status dec_err = gz_ != nullptr ? gz_->Close() : Status();
  if (!dec_err.ok() && !src_err.ok()) {
    closeErr_ = Status::error(dec_err.kind(),
                              dec_err.message() + "\n" + src_err.message(),
                              dec_err.sys_errno());
  } else {
    closeErr_ = dec_err.ok() ? src_err : dec_err;
  }
  bool reuse = false;
  if (isGzip_ && decoder_ != nullptr) {
    auto* gzr = static_cast<gzipReader*>(decoder_.get());
    reuse = closeErr_.ok() && !gzr->failed() && gzr->atEnd();
  }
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
  BufferedReader* layer1 = dynamic_cast<BufferedReader*>(source->get());
  if (layer1 == nullptr || layer1->size() < kBufferSize) {
    r->layer1_ = std::make_unique<BufferedReader>(source->get(), kBufferSize);
    layer1 = r->layer1_.get();
  }
  // On failure the Reader gives nothing back to the source: it is not ours.
  auto fail = [&r](Status s) {
    r->closed_ = true;
    return s;
  };

  std::string_view head;
  Status s = layer1->peek(6, &head);
  if (!s.ok()) {
    return fail(s);
  }
  switch (detect(head)) {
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
      s = ZstdDecoder::create(layer1, &r->decoder_);
      r->gz_ = r->decoder_.get();
      break;
    case Format::kXz:
      s = XzDecoder::create(layer1, &r->decoder_);
      break;
    case Format::kBzip2:
      s = Bzip2Decoder::create(layer1, &r->decoder_);
      r->gz_ = r->decoder_.get();
      break;
    case Format::kLz4:
      s = Lz4Decoder::create(layer1, &r->decoder_);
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

  s = dropByteOrderMark(r->buf_);
  if (!s.ok()) {
    Status close_err = r->gz_ != nullptr ? r->gz_->Close() : Status();
    if (r->isGzip_ && s.isNoContent() && close_err.ok() &&
        !static_cast<gzipReader*>(r->decoder_.get())->failed()) {
      r->layer2_.reset();
      r->decoder_.reset();
      returnGzipDecoder(std::move(r->gzReader_));
    }
    return fail(s);
  }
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
  std::string user(rest.substr(0, slash));
  std::string_view remainder =
      slash == std::string_view::npos ? "" : rest.substr(slash + 1);

  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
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
  if (found == nullptr) {
    return Status::error(ErrorKind::kNotFound, "user: unknown " + who);
  }
  *out = pw.pw_dir;
  if (!remainder.empty()) {
    *out += '/';
    out->append(remainder);
  }
  return Status();
}

bool IsStdin() {
  struct stat st;
  return fstat(0, &st) == 0 && !S_ISCHR(st.st_mode);
}

Status XReader(std::string_view name, std::unique_ptr<Source>* out) {
  if (name.starts_with("http://") || name.starts_with("https://")) {
    return HttpSource::open(name, out);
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
  if (S_ISDIR(st.st_mode)) {
    return Status::error(std::string(kDirectoryMessage), EISDIR);
  }
  int fd;
  do {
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
      static_cast<FileSource*>(src.get())->release();  // stays open
    } else {
      (void)src->Close();
    }
    return s;
  }
  return Status();
}

}  // namespace tolvasp::inputopen
