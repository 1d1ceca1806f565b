// The key-value file reader over arbitrary file contents (plain or with a
// decoder's signature): the table must be what the lines of the decoded
// data say, read here once more through the opener and split by hand.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/tolvasp/search/kvfile.h"
#include "base/unicode.h"
#include "fuzz/fuzz_util.h"
#include "inputopen/inputopen.h"

namespace tolvasp {
namespace {

const std::string& inputPath() {
  static const std::string path = fuzz::ScratchDir::path() + "/kv";
  return path;
}

// The decoded data of the input file, in plain reads; false when the open
// or a read fails, or the data is too large to check.
bool decoded(std::string* data, Status* error) {
  data->clear();
  std::unique_ptr<inputopen::Reader> r;
  *error = inputopen::Ropen(inputPath(), &r);
  if (!error->ok()) {
    return false;
  }
  char buf[4096];
  while (true) {
    size_t got = 0;
    *error = r->Read(buf, sizeof buf, &got);
    if (!error->ok() || got == 0) {
      break;
    }
    data->append(buf, got);
    if (data->size() > (size_t{8} << 20)) {
      *error = Status::error("fuzz: too large to check");
      break;
    }
  }
  Status c = r->Close();
  if (error->ok()) {
    *error = c;
  }
  return error->ok();
}

// The table the lines of data stand for.
KVMap expectedTable(std::string_view data, bool ignore_case) {
  KVMap kvs;
  for (std::string_view line : fuzz::splitAt(data, '\n')) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
      line.remove_suffix(1);
    }
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      continue;
    }
    std::string_view value = line.substr(tab + 1);
    value = value.substr(0, value.find('\t'));
    std::string key(line.substr(0, tab));
    kvs[ignore_case ? toLower(key) : key] = std::string(value);
  }
  return kvs;
}

void fuzzOne(std::string_view input) {
  fuzz::writeInput(inputPath(), input);
  const bool ignore_case = std::hash<std::string_view>()(input) % 2 == 1;
  KVMap got{{"stale", "stale"}};
  Status s = readKVs(inputPath(), ignore_case, &got);

  std::string data;
  Status error;
  if (!decoded(&data, &error)) {
    if (error.isNoContent()) {
      FUZZ_CHECK(s.ok() && got.empty(), "no content gives no empty table");
      return;
    }
    if (error.message() == "fuzz: too large to check") {
      return;
    }
    FUZZ_CHECK(!s.ok(), "read failure not reported: " + error.message());
    FUZZ_CHECK(got.empty(), "pairs left after a failed read");
    return;
  }
  FUZZ_CHECK(s.ok(), s.message());
  FUZZ_CHECK(got == expectedTable(data, ignore_case),
             "table differs from the lines");
}

}  // namespace
}  // namespace tolvasp

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvasp::fuzzOne(tolvasp::fuzz::bytes(data, size));
  return 0;
}
