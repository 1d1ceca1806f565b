// The history log reader over arbitrary log files, both forms, and the
// writer-reader round trip of arbitrary moves.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/history/log/historylog.h"
#include "app/rename/operation.h"
#include "fuzz/fuzz_util.h"

namespace tolvasp {
namespace {

const std::string& logPath() {
  static const std::string path = fuzz::ScratchDir::path() + "/log";
  return path;
}

void checkRecords(const std::vector<operation>& ops) {
  for (const operation& op : ops) {
    FUZZ_CHECK(!op.source.empty() && !op.target.empty(), "empty path read");
    FUZZ_CHECK(op.source.find('\0') == std::string::npos &&
                   op.target.find('\0') == std::string::npos,
               "NUL byte read");
    FUZZ_CHECK(op.code == code::kOK, "record without code 0");
  }
}

// Writes ops to a fresh temporary log in the given form, reads it back and
// removes it; the records must come back byte for byte.
void roundTrip(const std::vector<operation>& ops, bool quoted) {
  HistoryFile file;
  Status s = stageHistory(logPath(), ops, quoted, &file);
  FUZZ_CHECK(s.ok(), s.message());
  const std::string path = file.path();
  s = file.close();
  FUZZ_CHECK(s.ok(), s.message());
  std::vector<operation> back;
  s = readHistory(path, &back);
  ::unlink(path.c_str());
  FUZZ_CHECK(s.ok(), (quoted ? "quoted: " : "plain: ") + s.message());
  FUZZ_CHECK(back == ops, quoted ? "quoted log reads back changed"
                                 : "plain log reads back changed");
}

// A log made of the input as it is.
void readRaw(std::string_view data) {
  fuzz::writeInput(logPath(), data);
  std::vector<operation> ops{{"stale", "stale", code::kOK}};
  Status s = readHistory(logPath(), &ops);
  if (!s.ok()) {
    FUZZ_CHECK(ops.empty(), "records left after a failed read");
    FUZZ_CHECK(s.isCorruption(), s.message());
    return;
  }
  checkRecords(ops);
  if (!ops.empty()) {
    // What was read can be written again, in either form.
    roundTrip(ops, true);
    if (!historyNeedsQuoting(ops)) {
      roundTrip(ops, false);
    }
  }
}

// Moves made of the input split at NUL bytes into source, target, source,
// ...: any byte but NUL, newlines and separators included.
void writeAndRead(std::string_view data) {
  std::vector<std::string_view> parts = fuzz::splitAt(data, '\0');
  std::vector<operation> ops;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (!parts[i].empty() && !parts[i + 1].empty()) {
      ops.push_back(
          {std::string(parts[i]), std::string(parts[i + 1]), code::kOK});
    }
  }
  if (ops.empty()) {
    return;
  }
  // The form the writer picks must read back unchanged, and so must the
  // quoted form always.
  roundTrip(ops, historyNeedsQuoting(ops));
  roundTrip(ops, true);
}

}  // namespace
}  // namespace tolvasp

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = tolvasp::fuzz::bytes(data, size);
  tolvasp::readRaw(input);
  tolvasp::writeAndRead(input);
  return 0;
}
