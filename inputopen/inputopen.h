// The input opener: turns one name (a file, "-" for standard input, "|cmd"
// for a command's output, an http:// or https:// address) into a buffered
// reader of text, decompressing gzip, zstd, xz, bzip2 and lz4 data found by
// its first bytes. Used by the key-value file reader. A Reader and its
// sources serve one thread at a time; the functions are thread-safe.
#ifndef TOLVASP_INPUTOPEN_INPUTOPEN_H_
#define TOLVASP_INPUTOPEN_INPUTOPEN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvasp::inputopen {

// Size of both buffering layers; a buffer is never smaller than 16 bytes.
inline constexpr size_t kBufferSize = 65536;

// Messages of the opener's own errors.
inline constexpr std::string_view kNoContentMessage = "rudlix: no content";
inline constexpr std::string_view kDirectoryMessage =
    "rudlix: input is a directory";

// Receives the bytes of Source::WriteTo.
class Writer {
 public:
  virtual ~Writer() = default;
  // Takes all of data or fails.
  virtual Status write(std::string_view data) = 0;
};

// A pull source of bytes.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to n bytes into buf. OK with *got > 0 is data; OK with *got == 0
  // (for n > 0) is the end of input; an error always comes with *got == 0.
  virtual Status Read(char* buf, size_t n, size_t* got) = 0;
  // Copies everything up to the end of input to w; *written counts the bytes
  // handed over, also on failure.
  virtual Status WriteTo(Writer* w, uint64_t* written);
  // Releases what the source holds (descriptor, process, connection).
  virtual Status Close() { return Status(); }
};

// A buffer over a Source, with peeking and line reads. Errors and the end of
// input of the underlying source are sticky: once reached, every later read
// returns them after the buffered bytes are used up.
class BufferedReader : public Source {
 public:
  // src is not owned and must outlive the reader.
  BufferedReader(Source* src, size_t size);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  size_t size() const { return size_; }
  // Bytes held in the buffer, not yet consumed.
  size_t buffered() const { return w_ - r_; }

  Status Read(char* buf, size_t n, size_t* got) override;
  Status WriteTo(Writer* w, uint64_t* written) override;

  // The next n bytes (n <= size()) without consuming them. A shorter *out
  // with OK means the input ends there; an error leaves the bytes there are.
  Status peek(size_t n, std::string_view* out);
  // The buffered bytes, refilling once when there are none; an empty *out
  // with OK is the end of input. Valid until the next call.
  Status peekBuffered(std::string_view* out);
  // Consumes n bytes of the buffered ones (n <= buffered()).
  void discard(size_t n) { r_ += n; }

  // Reads up to and including delim into *line (replacing its content).
  // *eof is set when the input ended before a delim; *line then holds the
  // last, possibly empty, piece. On error *line holds the bytes read before.
  Status readString(char delim, std::string* line, bool* eof);
  // As readString, but *line views the reader's memory until the next call;
  // no copy is made unless the line spans buffer refills.
  Status readStringView(char delim, std::string_view* line, bool* eof);

 private:
  // Moves the unread bytes to the front and reads once from src_.
  void fill();

  Source* src_;
  size_t size_;
  std::unique_ptr<char[]> buf_;
  size_t r_ = 0;  // read position
  size_t w_ = 0;  // write position
  Status err_;    // sticky error of src_
  bool eof_ = false;
  std::string scratch_;  // a line spanning refills
};

class GzipDecoder;

// The result of a successful open: a buffered reader of the decompressed
// data. Not copyable; must not be read after Close.
class Reader {
 public:
  ~Reader();  // closes when still open
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The read operations of BufferedReader, over the decompressed data. After
  // Close they fail.
  Status Read(char* buf, size_t n, size_t* got);
  Status WriteTo(Writer* w, uint64_t* written);
  Status peek(size_t n, std::string_view* out);
  Status readString(char delim, std::string* line, bool* eof);
  Status readStringView(char delim, std::string_view* line, bool* eof);

  // Closes the source and the decompressor. The first call's result is kept
  // and returned again by every later call: the decompressor's error, else
  // the source's, or both messages joined by a line feed.
  Status Close();

  // The data was gzip.
  bool isGzip() const { return isGzip_; }

 private:
  friend Status Buf(std::unique_ptr<Source>* source,
                    std::unique_ptr<Reader>* out);
  Reader() = default;
  Status closedError() const;

  // Declared so that the later ones, which point into the earlier ones, go
  // first on destruction.
  std::unique_ptr<Source> rdr_;             // the source that was opened
  std::unique_ptr<BufferedReader> layer1_;  // over rdr_, unless rdr_ is one
  std::unique_ptr<GzipDecoder> gzReader_;   // pooled gzip decoder
  std::unique_ptr<Source> decoder_;         // decoder of compressed data
  std::unique_ptr<BufferedReader> layer2_;  // over decoder_
  BufferedReader* buf_ = nullptr;           // the data: layer2_ or layer1
  Source* gz_ = nullptr;  // decompressor to close: gzip, bzip2, zstd
  bool isGzip_ = false;
  bool closed_ = false;
  Status closeErr_;
};

// Opens name: "" fails with "rudlix: empty input path"; "-" is standard
// input (else "stdin not detected"); "|cmd" runs cmd (openCommand); anything
// else goes to XReader. The source is then wrapped by Buf; when that fails
// the source is closed (not standard input) and Buf's error returned. Kinds:
// kNoContent for empty data, kNotFound for a missing file, command or page.
Status Ropen(std::string_view name, std::unique_ptr<Reader>* out);

// The raw source for name: an HTTP(S) GET for "http://" and "https://"
// (status 200 or "http error downloading %s. status: %s"), else the file at
// ExpandUser(name), opened read-only; a directory fails with
// "rudlix: input is a directory".
Status XReader(std::string_view name, std::unique_ptr<Source>* out);

// Replaces a leading "~" or "~user" by that user's home directory; other
// paths come back unchanged. Fails when the user lookup fails (kNotFound for
// an unknown user).
Status ExpandUser(std::string_view path, std::string* out);

// Standard input can be examined and is not a character device (a pipe or a
// redirected file, not a terminal).
bool IsStdin();

// Wraps source in the buffering layers, with a decoder between them chosen
// by the first bytes, and drops a leading UTF-8 byte-order mark. On success
// *out owns the source; on failure *source is left with the caller, not
// closed. Empty data fails with kNoContent "rudlix: no content".
Status Buf(std::unique_ptr<Source>* source, std::unique_ptr<Reader>* out);

}  // namespace tolvasp::inputopen

#endif  // TOLVASP_INPUTOPEN_INPUTOPEN_H_
