// Test helpers for the input opener's tests: an in-memory byte source that
// can fail on demand, compression with the real command-line tools, sample
// key-value lines, and reading a Reader or a named input to its end.
// Test-only; not thread-safe.
#ifndef TOLVASP_INPUTOPEN_TESTUTIL_H_
#define TOLVASP_INPUTOPEN_TESTUTIL_H_

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "inputopen/inputopen.h"
#include "testing/testing.h"

namespace tolvasp::inputopen::testutil {

// Serves data in pieces of at most `chunk` bytes, then the end of input, or
// `fail` once the data is used up when it is an error.
class StringSource : public Source {
 public:
  explicit StringSource(std::string data, size_t chunk = 1 << 20,
                        Status fail = Status())
      : data_(std::move(data)), chunk_(chunk), fail_(std::move(fail)) {}

  Status Read(char* buf, size_t n, size_t* got) override {
    *got = 0;
    if (n == 0) {
      return Status();
    }
    if (pos_ == data_.size()) {
      return fail_;
    }
    *got = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, *got);
    pos_ += *got;
    return Status();
  }
  Status Close() override {
    ++closes_;
    return Status();
  }
  int closes() const { return closes_; }

 private:
  std::string data_;
  size_t chunk_;
  Status fail_;
  size_t pos_ = 0;
  int closes_ = 0;
};

// Output of `sh -c cmd` fed with input; throws when the command fails.
inline std::string shell(const std::string& cmd, const std::string& input) {
  // The input goes through a file: a large input and a large output through
  // two pipes could each wait for the other.
  testing::TempDir dir;
  testing::writeFile(dir / "in", input);
  testing::RunResult r =
      testing::run({"/bin/sh", "-c", cmd + " < '" + (dir / "in") + "'"});
  if (r.status != 0) {
    throw std::runtime_error(cmd + ": status " + std::to_string(r.status) +
                             ": " + r.err);
  }
  return r.out;
}

// Reads r to its end through line reads; *out holds every byte read, also
// when a read fails.
inline Status readAll(Reader* r, std::string* out) {
  out->clear();
  bool eof = false;
  while (!eof) {
    std::string_view line;
    Status s = r->readStringView('\n', &line, &eof);
    out->append(line);
    if (!s.ok()) {
      return s;
    }
  }
  return Status();
}

// Buf over data in memory, then readAll and Close. The first failure wins.
inline Status decodeBytes(const std::string& data, std::string* out,
                          size_t chunk = 1 << 20) {
  out->clear();
  std::unique_ptr<Source> src = std::make_unique<StringSource>(data, chunk);
  std::unique_ptr<Reader> r;
  Status s = Buf(&src, &r);
  if (!s.ok()) {
    return s;
  }
  s = readAll(r.get(), out);
  Status c = r->Close();
  return s.ok() ? c : s;
}

// "key<i>\tvalue <i*i>\n" lines, n of them.
inline std::string kvLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "key" + std::to_string(i) + "\tvalue " +
           std::to_string(static_cast<long long>(i) * i) + "\n";
  }
  return out;
}

// Opens name and reads it to the end; the first failure wins, Close's too.
inline Status openAll(const std::string& name, std::string* out) {
  out->clear();
  std::unique_ptr<Reader> r;
  Status s = Ropen(name, &r);
  if (!s.ok()) {
    return s;
  }
  s = readAll(r.get(), out);
  Status c = r->Close();
  return s.ok() ? c : s;
}

}  // namespace tolvasp::inputopen::testutil

#endif  // TOLVASP_INPUTOPEN_TESTUTIL_H_
