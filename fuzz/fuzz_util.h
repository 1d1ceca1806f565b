// Helpers shared by the libFuzzer targets of fuzz/: a check that aborts so
// that libFuzzer reports the input, a per-process scratch directory, and
// writing an input to a file. One fuzzing thread per process.
#ifndef TOLVASP_FUZZ_FUZZ_UTIL_H_
#define TOLVASP_FUZZ_FUZZ_UTIL_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// A broken promise is a finding: print what broke and abort, so libFuzzer
// keeps the input as a crash.
#define FUZZ_CHECK(cond, what)                                           \
  do {                                                                   \
    if (!(cond)) {                                                       \
      std::fprintf(stderr, "fuzz check failed: %s: %s (%s:%d)\n", #cond, \
                   std::string(what).c_str(), __FILE__, __LINE__);       \
      std::abort();                                                      \
    }                                                                    \
  } while (0)

namespace tolvasp::fuzz {

// The input as a byte string.
inline std::string_view bytes(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Splits text at every sep; n separators give n + 1 pieces.
inline std::vector<std::string_view> splitAt(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A directory made under $TMPDIR (or /tmp) on first use and removed when the
// process exits normally; inputs are written into it.
class ScratchDir {
 public:
  static const std::string& path() {
    static ScratchDir dir;
    return dir.path_;
  }

 private:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
        "/tolvasp-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  std::string path_;
};

// Replaces the content of the file at path with data; aborts on failure,
// which is the harness's fault, not the code's.
inline void writeInput(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(("open " + path).c_str());
    std::abort();
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      std::perror(("write " + path).c_str());
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    std::perror(("close " + path).c_str());
    std::abort();
  }
}

}  // namespace tolvasp::fuzz

#endif  // TOLVASP_FUZZ_FUZZ_UTIL_H_
