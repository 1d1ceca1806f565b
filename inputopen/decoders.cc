/*
 * Tells compressed data from plain by its first bytes and decodes zstd, xz, bzip2 and lz4 on
 * demand. A create function makes the decoder and starts its library; Decoder::Read then keeps the
 * sticky error and end, while the subclass's decode peeks at the input, steps the library and
 * discards what was used. Zero bytes with an OK status means the clean end, so decode must keep
 * going while a step takes input but gives no output. Streams that follow one another are read as
 * one.
 */
#include "inputopen/decoders.h"

#include <bzlib.h>
#include <lz4.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace tolvasp::inputopen {
namespace {

using namespace std::string_view_literals;

Status corrupt(std::string msg) {
  return Status::error(ErrorKind::kCorruption, std::move(msg));
}

Status unexpectedEnd(std::string_view format) {
  return corrupt(std::string(format) + ": unexpected end of input");
}

// For a step that had input but took none and wrote nothing. Trying it again could go on forever,
// so the loops give up here.
Status noProgress(std::string_view format) {
  return corrupt(std::string(format) + ": decoder made no progress");
}

// Common read contract of the decoders: results are sticky once they are an
// error or the end, and bytes decoded before an error are delivered first.
class Decoder : public Source {
 public:
  explicit Decoder(BufferedReader* src) : src_(src) {}

  Status Read(char* buf, size_t n, size_t* got) final {
    *got = 0;
    // An empty read returns before the sticky state is checked, so it reports neither a stored
    // error nor the end.
    if (n == 0) {
      return Status();
    }
    if (!err_.ok()) {
      return err_;
    }
    if (eof_) {
      return Status();
    }
    // Without the cap a 4 GiB request would turn into 0 in bzip2's 32-bit avail_out. Here it
    // becomes 1 GiB, and the caller reads again for the rest.
    Status s = decode(buf, std::min(n, kMaxStep), got);
    // If 100 bytes were decoded before the damage, this read returns OK with 100 and the next one
    // returns the stored error.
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
    // The constructor is private, so make_unique cannot call it. Owning the object this early lets
    // every failed return below clean up through the destructor.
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
      // Input may end only between frames. frame_done_ starts out false, so a source with no bytes
      // at all goes on to fail as an unexpected end.
      if (in.empty() && frame_done_) {
        return Status();
      }
      ZSTD_inBuffer ib{in.data(), in.size(), 0};
      ZSTD_outBuffer ob{buf, n, 0};
      // This runs even when the input is used up, because the library may still hold decoded bytes
      // that did not fit the last buffer.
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
      // A frame without content uses input but writes nothing; going round again keeps it from
      // passing for the end.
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
    // LZMA_CONCATENATED makes the library go from one stream to the next by itself, so no restart
    // is needed as in the bzip2 decoder. UINT64_MAX leaves memory use without a practical limit.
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
    // Memory trouble says nothing about the data and so is kIOError; the remaining codes count as
    // corruption.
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
    // The last step can bring bytes and the end together. The bytes go out first, and this flag
    // lets the next call report the end.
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
      // Both sides are set on each pass, as the view and the caller's buffer can change. If 1000
      // bytes are offered and avail_in comes back as 200, then 800 are discarded.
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
      // *got is already set, so bytes written in the failing step still reach the caller through
      // Read.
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

  // Overwrites bs_, so a live stream must go through end() first or its memory is lost. live_ is
  // set only on success, which makes end() do nothing after a failed start.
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
        // Once a stream has been completed, a bad magic means trailing bytes rather than a file
        // that was never bzip2.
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
      // What follows a finished stream is decided only when the next input is seen: none is the
      // clean end, more must be another stream.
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
      // bzlib declares next_in without const but only reads through it.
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
        // A stream without content gives no bytes, so the loop looks for what follows instead of
        // returning zero.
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

  // The library's state points back to this struct, so its address must not change while live_ is
  // set; create moves only the pointer to the decoder.
  bz_stream bs_{};
  bool live_ = false;
  bool stream_end_ = false;
  int streams_ = 0;  // streams completed
};

constexpr uint32_t kLz4FrameMagic = 0x184D2204;
constexpr uint32_t kLz4LegacyMagic = 0x184C2102;
constexpr size_t kLz4LegacyBlock = size_t{8} << 20;

// The low four bits are free, so 16 values match: 0x184D2A57 masks to 0x184D2A50, but 0x184D2A60
// stays as it is and fails.
bool isLz4Skippable(uint32_t magic) {
  return (magic & 0xFFFFFFF0) == 0x184D2A50;
}

// Needs four bytes, which both callers check. Going through uint8_t stops a signed char of 0x80 or
// more from setting all the higher bits. The bytes 04 22 4D 18 give 0x184D2204.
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
  // A finished frame leads back to kMagic. Legacy data has no end mark, so kLegacy meets the next
  // magic where it expects a block size.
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
        // Restores file order, low byte first: 0x184D2204 becomes 04 22 4D 18. decodeLegacy has
        // already discarded these bytes, so the buffer cannot supply them.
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
          // Having no bytes is a clean end only after a completed frame; one to three bytes are a
          // cut magic.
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
      // OK without bytes means only that the state moved on, for example past a magic, so the loop
      // takes another step.
      if (!s.ok()) {
        return s;
      }
    }
  }

  // One LZ4F step; a finished frame switches back to reading a magic.
  Status decodeFrame(char* buf, size_t n, size_t* got) {
    if (magic_off_ < magic_len_) {
      // LZ4F takes both sizes as the room available and gives them back as the bytes written and
      // used.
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
    // Checked before dst, because the last step may also write bytes; returning on those first
    // would leave mode_ at kFrame after the frame is over.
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
    // A block may exceed the caller's buffer: 8388608 decoded bytes read 65536 at a time take 128
    // calls before the next size is read.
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
    // Input that stops between blocks is a clean end, even straight after the magic. Without *end,
    // decode would take OK with zero bytes as a reason to loop.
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
    // The bound is 8388608 + 8388608 / 255 + 16 = 8421520. The smallest magic accepted by begin,
    // 0x184C2102, is 407642370, so a size and a magic cannot be confused. The check also limits
    // the resize below.
    if (size > LZ4_COMPRESSBOUND(kLz4LegacyBlock)) {
      // Too large for a block: the magic number of the next frame.
      ++frames_;
      return begin(size, false);
    }
    in_.resize(size);
    size_t have = 0;
    // One read may bring only part of the block; zero bytes mean that the input ended inside it.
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
    // Allocated at the first legacy block and then reused. The memory starts unset, but only the
    // first out_len_ bytes are copied out.
    if (out_ == nullptr) {
      out_ = std::make_unique_for_overwrite<char[]>(kLz4LegacyBlock);
    }
    int r = LZ4_decompress_safe(in_.data(), out_.get(), static_cast<int>(size),
                                static_cast<int>(kLz4LegacyBlock));
    // A block size of zero ends here as well, since the library answers empty input with a
    // negative result.
    if (r < 0) {
      return corrupt("lz4: corrupt legacy block");
    }
    out_pos_ = 0;
    out_len_ = static_cast<size_t>(r);
    // Now delivers from the new block, or reads on if that block decoded to nothing.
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

// The view carries its own length, so the zero byte that closes the xz signature counts as its
// sixth byte.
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

}  // namespace

// A head shorter than a signature cannot match it, so cut signatures come out as kPlain.
Format detectFormat(std::string_view head) {
  for (const Signature& sig : kSignatures) {
    if (head.starts_with(sig.bytes)) {
      return sig.format;
    }
  }
  return Format::kPlain;
}

Status newZstdDecoder(BufferedReader* src, std::unique_ptr<Source>* out) {
  return ZstdDecoder::create(src, out);
}

Status newXzDecoder(BufferedReader* src, std::unique_ptr<Source>* out) {
  return XzDecoder::create(src, out);
}

Status newBzip2Decoder(BufferedReader* src, std::unique_ptr<Source>* out) {
  return Bzip2Decoder::create(src, out);
}

Status newLz4Decoder(BufferedReader* src, std::unique_ptr<Source>* out) {
  return Lz4Decoder::create(src, out);
}

}  // namespace tolvasp::inputopen
