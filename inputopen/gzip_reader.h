// Multi-member gzip reading for the input opener: a pooled zlib decoder that
// is restarted on the same buffered source for each member, and the reader
// that strings the members together. The pool is thread-safe; a decoder and
// a gzipReader serve one thread at a time.
#ifndef TOLVASP_INPUTOPEN_GZIP_READER_H_
#define TOLVASP_INPUTOPEN_GZIP_READER_H_

#include <cstddef>
#include <memory>

#include "base/status.h"
#include "inputopen/inputopen.h"

namespace tolvasp::inputopen {

// A gzip (RFC 1952) decoder for one member at a time. It reads straight from
// the buffer of its source and never consumes a byte past the member's end.
class GzipDecoder {
 public:
  // A fresh decoder; fails only when memory runs out.
  static Status create(std::unique_ptr<GzipDecoder>* out);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Resets the decoder and reads a member header from src. End of input
  // before the header is complete is an unexpected end (kCorruption).
  Status start(BufferedReader* src);
  // Decodes up to n bytes of the current member into buf. *member_end is set
  // once the member's trailer has been read and checked; *got may then be 0.
  // Input that ends inside the member (trailer included) is an unexpected
  // end; damaged data fails with zlib's message. Both are kCorruption.
  Status read(BufferedReader* src, char* buf, size_t n, size_t* got,
              bool* member_end);

 private:
  struct State;
  GzipDecoder();
  std::unique_ptr<State> state_;
};

// Takes an idle decoder from the process-wide pool, or makes a fresh one.
Status takeGzipDecoder(std::unique_ptr<GzipDecoder>* out);
// Gives back a decoder whose last stream ended cleanly.
void returnGzipDecoder(std::unique_ptr<GzipDecoder> dec);
// Idle decoders in the pool.
size_t gzipPoolSize();

// Reads concatenated gzip members as the concatenation of their data; bytes
// after a member that do not start a valid member are an error. The result
// of a read is sticky once it is an error or the end of input.
class gzipReader : public Source {
 public:
  // Neither pointer is owned. reader must already be started on source.
  gzipReader(GzipDecoder* reader, BufferedReader* source)
      : reader_(reader), source_(source) {}

  Status Read(char* buf, size_t n, size_t* got) override;
  // Stops using the decoder; it holds no work of its own to stop.
  Status Close() override { return Status(); }

  // A real error, not the end of input, has occurred.
  bool failed() const { return failed_; }
  // The data was read to its clean end.
  bool atEnd() const { return eof_; }

 private:
  Status readMembers(char* buf, size_t n, size_t* got);

  GzipDecoder* reader_;
  BufferedReader* source_;
  bool failed_ = false;
  bool eof_ = false;
  Status err_;  // sticky error
};

}  // namespace tolvasp::inputopen

#endif  // TOLVASP_INPUTOPEN_GZIP_READER_H_
