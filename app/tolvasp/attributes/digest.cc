/*
 * Reads a descriptor once in chunks, feeds each chunk to the hashes that were asked for and gives
 * the results as hex. The hash states are set up before the first read, so an algorithm that
 * cannot start is reported without any reading. A null state afterwards means a digest not asked
 * for, and the owning pointers free the others on every return.
 */
#include "app/tolvasp/attributes/digest.h"

#include <errno.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <xxhash.h>

#include "app/tolvasp/attributes/variable.h"

namespace tolvasp::attributes {
namespace {

constexpr size_t kChunk = 1 << 20;

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte goes first: 0x3f gives "3", then "f".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

struct EvpFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpContext = std::unique_ptr<EVP_MD_CTX, EvpFree>;

struct XxhFree {
  void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
};

// Null stands for a failed allocation as well as a failed start, so the caller has one test to
// make.
EvpContext startEvp(const EVP_MD* md) {
  EvpContext ctx(EVP_MD_CTX_new());
  if (ctx != nullptr && EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    ctx.reset();
  }
  return ctx;
}

std::string finishEvp(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, md, &n) != 1) {
    return "";
  }
  return hex(md, n);
}

}  // namespace

Status digestFile(int fd, unsigned sources, Digests* out) {
  *out = Digests();
  EvpContext sha, md5;
  std::unique_ptr<XXH64_state_t, XxhFree> xxh;
  if ((sources & kSourceSha256) != 0 &&
      (sha = startEvp(EVP_sha256())) == nullptr) {
    return Status::error(ErrorKind::kIOError, "SHA-256 is not available");
  }
  if ((sources & kSourceMd5) != 0 && (md5 = startEvp(EVP_md5())) == nullptr) {
    return Status::error(ErrorKind::kIOError, "MD5 is not available");
  }
  if ((sources & kSourceXxh64) != 0) {
    xxh.reset(XXH64_createState());
    if (xxh == nullptr || XXH64_reset(xxh.get(), 0) != XXH_OK) {
      return Status::error(ErrorKind::kIOError, "XXH64 is not available");
    }
  }
  std::vector<unsigned char> buf(kChunk);
  off_t offset = 0;
  while (true) {
    // pread takes its own offset, so reading starts at byte 0 wherever the descriptor's position
    // is, and leaves that position alone.
    ssize_t n = pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      // A signal interrupted the call before it read anything; offset is unchanged, so the same
      // range is tried again.
      if (errno == EINTR) {
        continue;
      }
      return Status::fromErrno("cannot read", errno);
    }
    if (n == 0) {
      break;
    }
    offset += n;
    const size_t len = static_cast<size_t>(n);
    if ((sha != nullptr && EVP_DigestUpdate(sha.get(), buf.data(), len) != 1) ||
        (md5 != nullptr && EVP_DigestUpdate(md5.get(), buf.data(), len) != 1)) {
      return Status::error(ErrorKind::kIOError, "digest update failed");
    }
    if (xxh != nullptr) {
      XXH64_update(xxh.get(), buf.data(), len);
    }
  }
  if (sha != nullptr) {
    out->sha256 = finishEvp(sha.get());
  }
  if (md5 != nullptr) {
    out->md5 = finishEvp(md5.get());
  }
  if (xxh != nullptr) {
    XXH64_canonical_t canonical;
    // The canonical form fixes the byte order, so the hex is the same on little-endian and
    // big-endian machines.
    XXH64_canonicalFromHash(&canonical, XXH64_digest(xxh.get()));
    out->xxh64 = hex(canonical.digest, sizeof canonical.digest);
  }
  return Status();
}

}  // namespace tolvasp::attributes
