#include "app/tolvasp/search/kvfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "base/unicode.h"

namespace tolvasp {
namespace {

// Room for a typical table before any estimate.
constexpr size_t kInitialBuckets = 1024;
// An estimate from a first window of short lines must not reserve much more
// than a real table would need: 4M buckets are 32 MiB.
constexpr uint64_t kMaxReservedBuckets = uint64_t{1} << 22;

// Presizes kvs for the lines of in, estimated from the line density of the
// first buffered window and, for a file, its size. Growing by rehashing
// costs about a third of the load time of a large table.
void reserveFor(inputopen::Reader* in, uint64_t size_hint, KVMap* kvs) {
  std::string_view window;
  if (!in->peek(inputopen::kBufferSize, &window).ok()) {
    kvs->reserve(kInitialBuckets);
    return;  // the line reads report it
  }
  uint64_t lines =
      static_cast<uint64_t>(std::count(window.begin(), window.end(), '\n')) + 1;
  if (window.size() == inputopen::kBufferSize && size_hint > window.size()) {
    const uint64_t windows =
        std::min(size_hint / window.size(), kMaxReservedBuckets);
    lines = std::min(lines * windows, kMaxReservedBuckets);
  }
  kvs->reserve(std::max<size_t>(static_cast<size_t>(lines), kInitialBuckets));
}

// Stores the pair of one line, if it holds one.
void addLine(std::string_view line, bool ignore_case, KVMap* kvs) {
  size_t end = line.find_last_not_of("\r\n");
  line = end == std::string_view::npos ? std::string_view()
                                       : line.substr(0, end + 1);
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) {
    return;
  }
  std::string_view key = line.substr(0, tab);
  std::string_view value = line.substr(tab + 1);
  value = value.substr(0, value.find('\t'));  // the rest is ignored
  // assign() reuses the storage of a value that a later line replaces.
  if (ignore_case) {
    (*kvs)[toLower(key)].assign(value);
  } else {
    (*kvs)[std::string(key)].assign(value);
  }
}

// The size of the local file name stands for, or 0 when it is none.
uint64_t localFileSize(const std::string& name) {
  if (name == "-" || name.starts_with('|') || name.starts_with("http://") ||
      name.starts_with("https://")) {
    return 0;
  }
  std::string path;
  struct stat st;
  if (!inputopen::ExpandUser(name, &path).ok() ||
      ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

Status readKVs(inputopen::Reader* in, bool ignoreCase, KVMap* out,
               uint64_t size_hint) {
  out->clear();
  KVMap kvs;
  reserveFor(in, size_hint, &kvs);
  bool eof = false;
  while (!eof) {
    // The view points into the reader's buffer: only the map copies bytes.
    std::string_view line;
    Status s = in->readStringView('\n', &line, &eof);
    if (!s.ok()) {
      (void)in->Close();  // the read error is the one that explains
      return s;
    }
    addLine(line, ignoreCase, &kvs);
  }
  Status s = in->Close();
  *out = std::move(kvs);
  return s;
}

Status readKVs(const std::string& name, bool ignoreCase, KVMap* out) {
  out->clear();
  std::unique_ptr<inputopen::Reader> in;
  Status s = inputopen::Ropen(name, &in);
  if (s.isNoContent()) {
    // Nothing at all to read: an empty table, which the caller refuses.
    return Status();
  }
  if (!s.ok()) {
    return s;
  }
  return readKVs(in.get(), ignoreCase, out, localFileSize(name));
}

}  // namespace tolvasp
