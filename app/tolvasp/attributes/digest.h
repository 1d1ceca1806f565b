// Digests of a file's content, read once from an open descriptor for all
// that are asked: SHA-256 and MD5 through OpenSSL's EVP, XXH64 through
// libxxhash. Thread-safe.
#ifndef TOLVASP_APP_TOLVASP_ATTRIBUTES_DIGEST_H_
#define TOLVASP_APP_TOLVASP_ATTRIBUTES_DIGEST_H_

#include <string>

#include "base/status.h"

namespace tolvasp::attributes {

struct Digests {
  std::string sha256;  // lowercase hex, empty when not asked
  std::string md5;
  std::string xxh64;  // the canonical (big-endian) form, as xxhsum shows it
};

// Reads fd from its start to its end and computes the digests that
// sources (kSourceSha256, kSourceMd5, kSourceXxh64) ask for.
Status digestFile(int fd, unsigned sources, Digests* out);

}  // namespace tolvasp::attributes

#endif  // TOLVASP_APP_TOLVASP_ATTRIBUTES_DIGEST_H_
