/*
 * Turns a buffered gzip stream into plain bytes, one member at a time, using zlib's inflate. A
 * decoder is taken from a shared, mutex-guarded pool or created, then start parses a member header
 * and read inflates that member's data. Both consume from the source only the bytes inflate used,
 * so the next member begins exactly at the source's read position. The reader on top repeats read
 * and start until the source is empty after a member, and keeps the first error for later calls.
 */
#include "inputopen/gzip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/threads/mutex.h"

namespace tolvasp::inputopen {
namespace {

Status unexpectedEnd() {
  return Status::error(ErrorKind::kCorruption, "gzip: unexpected end of input");
}

// zlib leaves msg null for some failures, so zError supplies the text from the code. Only running
// out of memory counts as kIOError; other codes count as bad data.
Status zlibError(int ret, const z_stream& zs) {
  std::string msg = "gzip: ";
  msg += zs.msg != nullptr ? zs.msg : zError(ret);
  return Status::error(
      ret == Z_MEM_ERROR ? ErrorKind::kIOError : ErrorKind::kCorruption,
      std::move(msg));
}

struct Pool {
  Mutex mu;
  std::vector<std::unique_ptr<GzipDecoder>> idle GUARDED_BY(mu);
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: used until exit
  return *p;
}

}  // namespace

struct GzipDecoder::State {
  z_stream zs{};
  gz_header head{};
  unsigned char dummy = 0;  // next_out while only the header is read
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {}

GzipDecoder::~GzipDecoder() {
  inflateEnd(&state_->zs);
}

Status GzipDecoder::create(std::unique_ptr<GzipDecoder>* out) {
  std::unique_ptr<GzipDecoder> dec(new GzipDecoder);
  // 16 + 15: the gzip wrapper only, with the largest window.
  int ret = inflateInit2(&dec->state_->zs, 16 + MAX_WBITS);
  if (ret != Z_OK) {
    return zlibError(ret, dec->state_->zs);
  }
  *out = std::move(dec);
  return Status();
}

Status GzipDecoder::start(BufferedReader* src) {
  z_stream& zs = state_->zs;
  int ret = inflateReset(&zs);
  if (ret == Z_OK) {
    // A reset forgets the header record, so hand it over each time.
    state_->head = gz_header{};
    ret = inflateGetHeader(&zs, &state_->head);
  }
  if (ret != Z_OK) {
    return zlibError(ret, zs);
  }
  // zlib sets done once the whole header is parsed, so a header split across refills just takes
  // more rounds.
  while (state_->head.done == 0) {
    std::string_view in;
    Status s = src->peekBuffered(&in);
    if (!s.ok()) {
      return s;
    }
    if (in.empty()) {
      return unexpectedEnd();
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = &state_->dummy;
    zs.avail_out = 0;
    // Z_BLOCK stops right after the header, before the first block.
    ret = inflate(&zs, Z_BLOCK);
    // With 100 bytes buffered and a 10-byte header, avail_in ends at 90 and 10 bytes are
    // discarded; the compressed data stays for read.
    src->discard(in.size() - zs.avail_in);
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return zlibError(ret, zs);
    }
  }
  return Status();
}

Status GzipDecoder::read(BufferedReader* src, char* buf, size_t n, size_t* got,
                         bool* member_end) {
  z_stream& zs = state_->zs;
  *got = 0;
  *member_end = false;
  while (true) {
    std::string_view in;
    Status s = src->peekBuffered(&in);
    if (!s.ok()) {
      return s;
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf + *got);
    // inflate counts in 32 bits.
    size_t room = std::min<size_t>(n - *got, size_t{1} << 30);
    zs.avail_out = static_cast<uInt>(room);
    int ret = inflate(&zs, Z_NO_FLUSH);
    size_t consumed = in.size() - zs.avail_in;
    src->discard(consumed);
    *got += room - zs.avail_out;
    if (ret == Z_STREAM_END) {
      *member_end = true;
      return Status();
    }
    // *got already includes bytes written before the error, which lets gzipReader::Read deliver
    // them first. Z_BUF_ERROR only means that no progress was possible this round.
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return zlibError(ret, zs);
    }
    if (*got > 0) {
      return Status();
    }
    if (in.empty()) {
      // Nothing left to flush and no input: the member was cut short.
      return unexpectedEnd();
    }
    // Input was offered but nothing was consumed or produced, so another round would repeat
    // forever.
    if (consumed == 0) {
      return Status::error(ErrorKind::kCorruption,
                           "gzip: decoder made no progress");
    }
  }
}

Status takeGzipDecoder(std::unique_ptr<GzipDecoder>* out) {
  Pool& p = pool();
  {
    // The lock covers only the pool lookup; a new decoder is created after it is released.
    MutexLock lock(&p.mu);
    if (!p.idle.empty()) {
      *out = std::move(p.idle.back());
      p.idle.pop_back();
      return Status();
    }
  }
  return GzipDecoder::create(out);
}

void returnGzipDecoder(std::unique_ptr<GzipDecoder> dec) {
  if (dec == nullptr) {
    return;
  }
  Pool& p = pool();
  MutexLock lock(&p.mu);
  p.idle.push_back(std::move(dec));
}

size_t gzipPoolSize() {
  Pool& p = pool();
  MutexLock lock(&p.mu);
  return p.idle.size();
}

Status gzipReader::Read(char* buf, size_t n, size_t* got) {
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
  Status s = readMembers(buf, n, got);
  if (!s.ok()) {
    failed_ = true;
    // When bytes are delivered now, the next call returns this kept error with *got at 0.
    err_ = s;
    // Bytes decoded before the failure are delivered first.
    return *got > 0 ? Status() : s;
  }
  return Status();
}

Status gzipReader::readMembers(char* buf, size_t n, size_t* got) {
  while (true) {
    bool member_end = false;
    Status s = reader_->read(source_, buf, n, got, &member_end);
    if (!s.ok() || !member_end) {
      return s;
    }
    std::string_view next;
    s = source_->peekBuffered(&next);
    if (!s.ok()) {
      return s;
    }
    if (next.empty()) {
      eof_ = true;
      return Status();
    }
    s = reader_->start(source_);
    // Bytes in hand must be returned here, because the next read resets *got to 0 and would
    // overwrite buf. An empty member gives no bytes, so the loop goes on: OK with *got at 0 would
    // signal the end of input.
    if (!s.ok() || *got > 0) {
      return s;
    }
  }
}

}  // namespace tolvasp::inputopen
