// The decoders of the compressed formats the input opener tells by their
// first bytes: zstd, xz, bzip2 and lz4 (gzip has its own unit, gzip_reader).
// Internal to inputopen; Buf puts one between its two buffering layers. A
// decoder serves one thread at a time.
#ifndef TOLVASP_INPUTOPEN_DECODERS_H_
#define TOLVASP_INPUTOPEN_DECODERS_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/status.h"
#include "inputopen/inputopen.h"

namespace tolvasp::inputopen {

// The most one read asks of a source or decoder: decoders count in 32 bits.
inline constexpr size_t kMaxStep = size_t{1} << 30;

enum class Format { kPlain, kGzip, kZstd, kXz, kBzip2, kLz4 };

// The format whose signature head starts with, kPlain when none does; six
// bytes tell every format apart.
Format detectFormat(std::string_view head);

// A decoder of the compressed data read from src, which is not owned and
// must outlive it. Its reads give the decoded bytes; an error or the end is
// sticky, and bytes decoded before an error come first. Damaged or cut data
// fails with kCorruption ("<format>: ..."). Creating fails with kIOError
// when the library cannot start one, or kCorruption for a bad stream
// header; *out is set only on success.
Status newZstdDecoder(BufferedReader* src, std::unique_ptr<Source>* out);
Status newXzDecoder(BufferedReader* src, std::unique_ptr<Source>* out);
Status newBzip2Decoder(BufferedReader* src, std::unique_ptr<Source>* out);
Status newLz4Decoder(BufferedReader* src, std::unique_ptr<Source>* out);

}  // namespace tolvasp::inputopen

#endif  // TOLVASP_INPUTOPEN_DECODERS_H_
