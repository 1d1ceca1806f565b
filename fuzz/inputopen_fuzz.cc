// The input opener over arbitrary file contents: a file holding the input is
// opened with Ropen and read to its end three ways (Read in chunks, line
// reads, WriteTo), which must agree. A custom mutator puts the signature of
// a decoder in front of random data now and then.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "inputopen/inputopen.h"

using namespace std::string_view_literals;

namespace tolvasp::inputopen {
namespace {

// Decoded output kept per pass; a small input can decode to far more.
constexpr size_t kOutputCap = size_t{8} << 20;

constexpr std::string_view kSignatures[] = {
    "\x1f\x8b"sv,                  // gzip
    "\x28\xb5\x2f\xfd"sv,          // zstd
    "\xfd\x37\x7a\x58\x5a\x00"sv,  // xz
    "BZh"sv,                       // bzip2
    "\x04\x22\x4d\x18"sv,          // lz4 frame
    "\x02\x21\x4c\x18"sv,          // lz4 legacy
};
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf"sv;

bool compressed(std::string_view data) {
  for (std::string_view sig : kSignatures) {
    if (data.starts_with(sig)) {
      return true;
    }
  }
  return false;
}

struct Outcome {
  std::string data;
  Status status;  // the read error, OK at the end of input
  bool capped = false;
};

const std::string& inputPath() {
  static const std::string path = fuzz::ScratchDir::path() + "/input";
  return path;
}

// Opens the input, reads it with read, and closes it twice: the second
// Close must repeat the first, and a closed reader must refuse reads.
// Returns false when the open failed (with *open_error set).
bool pass(const std::function<void(Reader*, Outcome*)>& read, Outcome* out,
          Status* open_error) {
  std::unique_ptr<Reader> r;
  Status s = Ropen(inputPath(), &r);
  if (!s.ok()) {
    FUZZ_CHECK(r == nullptr, "reader given on failure");
    *open_error = s;
    return false;
  }
  FUZZ_CHECK(r != nullptr, "no reader");
  read(r.get(), out);
  Status c1 = r->Close();
  Status c2 = r->Close();
  FUZZ_CHECK(c1.ok() == c2.ok() && c1.message() == c2.message(),
             "second Close differs");
  char b;
  size_t got = 1;
  s = r->Read(&b, 1, &got);
  FUZZ_CHECK(!s.ok() && got == 0, "read after Close");
  return true;
}

// Read in chunks of one size; the end and errors must be sticky.
void readChunks(size_t chunk, Reader* r, Outcome* out) {
  std::string buf(chunk, '\0');
  while (true) {
    size_t got = 12345;
    Status s = r->Read(buf.data(), chunk, &got);
    if (!s.ok()) {
      FUZZ_CHECK(got == 0, "data with an error");
      out->status = s;
      break;
    }
    if (got == 0) {
      break;
    }
    FUZZ_CHECK(got <= chunk, "read past the buffer");
    out->data.append(buf.data(), got);
    if (out->data.size() >= kOutputCap) {
      out->capped = true;
      return;
    }
  }
  size_t got = 12345;
  Status again = r->Read(buf.data(), chunk, &got);
  FUZZ_CHECK(got == 0, "data after the end");
  FUZZ_CHECK(again.ok() == out->status.ok() &&
                 again.message() == out->status.message(),
             "end of input not sticky");
}

void readLines(bool view, Reader* r, Outcome* out) {
  while (true) {
    std::string_view line;
    std::string copy;
    bool eof = false;
    Status s;
    if (view) {
      s = r->readStringView('\n', &line, &eof);
    } else {
      s = r->readString('\n', &copy, &eof);
      line = copy;
    }
    out->data.append(line);
    if (!s.ok()) {
      out->status = s;
      return;
    }
    size_t nl = line.find('\n');
    if (eof) {
      FUZZ_CHECK(nl == std::string_view::npos, "line feed in the last line");
      return;
    }
    FUZZ_CHECK(nl == line.size() - 1, "line not ended by its line feed");
    if (out->data.size() >= kOutputCap) {
      out->capped = true;
      return;
    }
  }
}

class CappedWriter : public Writer {
 public:
  explicit CappedWriter(Outcome* out) : out_(out) {}
  Status write(std::string_view data) override {
    if (out_->data.size() >= kOutputCap) {
      out_->capped = true;
      return Status::error(ErrorKind::kIOError, "fuzz: output cap");
    }
    out_->data.append(data);
    return Status();
  }

 private:
  Outcome* out_;
};

void writeTo(Reader* r, Outcome* out) {
  CappedWriter w(out);
  uint64_t written = 0;
  Status s = r->WriteTo(&w, &written);
  if (!out->capped) {
    out->status = s;
    FUZZ_CHECK(written == out->data.size(), "WriteTo miscounts");
  }
}

// Two reads of the same input agree: the same bytes and the same end. A
// decoder may lose the bytes of its last step when that step meets damage
// (zstd reports no progress with an error), so before an error the two only
// need to agree as far as both got.
void checkSame(const Outcome& a, const Outcome& b, const char* what) {
  const size_t n = std::min(a.data.size(), b.data.size());
  if (a.capped || b.capped) {
    FUZZ_CHECK(a.data.compare(0, n, b.data, 0, n) == 0, what);
    return;
  }
  const std::string detail =
      std::string(what) + ": " + std::to_string(a.data.size()) + " bytes, \"" +
      a.status.message() + "\" / " + std::to_string(b.data.size()) +
      " bytes, \"" + b.status.message() + "\"";
  if (a.status.ok() && b.status.ok()) {
    FUZZ_CHECK(a.data == b.data, detail);
  } else {
    FUZZ_CHECK(a.data.compare(0, n, b.data, 0, n) == 0, detail);
  }
  FUZZ_CHECK(a.status.ok() == b.status.ok() &&
                 a.status.message() == b.status.message(),
             detail);
}

void fuzzOne(std::string_view data) {
  fuzz::writeInput(inputPath(), data);
  // The chunk size follows from the data, so a crash replays the same way.
  constexpr size_t kChunks[] = {1, 7, 4096, kBufferSize, 3 * kBufferSize};
  const size_t hash = std::hash<std::string_view>()(data);
  const size_t chunk = kChunks[hash % 5];

  Outcome chunks;
  Status open_error;
  if (!pass([chunk](Reader* r, Outcome* o) { readChunks(chunk, r, o); },
            &chunks, &open_error)) {
    // Only empty data is refused unless it is compressed; a lone
    // byte-order mark opens and reads as empty.
    FUZZ_CHECK(compressed(data) || data.empty(),
               "plain data refused: " + open_error.message());
    if (data.empty()) {
      FUZZ_CHECK(open_error.isNoContent(), open_error.message());
    }
    return;
  }
  if (!compressed(data)) {
    std::string_view plain = data;
    if (plain.starts_with(kByteOrderMark)) {
      plain.remove_prefix(kByteOrderMark.size());
    }
    FUZZ_CHECK(chunks.status.ok(), chunks.status.message());
    FUZZ_CHECK(chunks.data == plain, "plain data changed");
  }

  // Line reads by view or by copy, also chosen by the data.
  const bool view = (hash >> 8) % 2 == 0;
  Outcome lines;
  Status err;
  FUZZ_CHECK(pass([view](Reader* r, Outcome* o) { readLines(view, r, o); },
                  &lines, &err),
             "second open failed: " + err.message());
  checkSame(chunks, lines,
            view ? "readStringView differs from Read"
                 : "readString differs from Read");
  Outcome copied;
  FUZZ_CHECK(pass(writeTo, &copied, &err),
             "third open failed: " + err.message());
  checkSame(chunks, copied, "WriteTo differs from Read");
}

}  // namespace
}  // namespace tolvasp::inputopen

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// The usual mutations; one time in four the result then gets a signature in
// front (inserted or written over the first bytes), so every decoder sees
// random data.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size,
                                          size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  size = LLVMFuzzerMutate(data, size, max_size);
  if (rng() % 4 != 0) {
    return size;
  }
  constexpr size_t kChoices = std::size(tolvasp::inputopen::kSignatures) + 1;
  size_t pick = rng() % kChoices;
  std::string_view sig = pick < std::size(tolvasp::inputopen::kSignatures)
                             ? tolvasp::inputopen::kSignatures[pick]
                             : tolvasp::inputopen::kByteOrderMark;
  if (sig.size() > max_size) {
    return size;
  }
  if (rng() % 2 == 0) {
    size_t keep = std::min(size, max_size - sig.size());
    std::memmove(data + sig.size(), data, keep);
    size = keep + sig.size();
  } else {
    size = std::max(size, sig.size());
  }
  std::memcpy(data, sig.data(), sig.size());
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvasp::inputopen::fuzzOne(tolvasp::fuzz::bytes(data, size));
  return 0;
}
