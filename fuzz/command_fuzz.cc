// splitCommand over arbitrary command lines: it fails only with its three
// messages, and the words it gives come back unchanged when quoted again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "inputopen/command.h"

namespace tolvasp::inputopen {
namespace {

// A line that splits into words exactly: each word in double quotes, where
// a backslash takes the next byte.
std::string quoteWords(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) {
      line += ' ';
    }
    line += '"';
    for (char c : w) {
      if (c == '"' || c == '\\') {
        line += '\\';
      }
      line += c;
    }
    line += '"';
  }
  return line;
}

void fuzzOne(std::string_view line) {
  std::vector<std::string> words;
  Status s = splitCommand(line, &words);
  if (!s.ok()) {
    FUZZ_CHECK(s.isInvalidArgument(), s.message());
    FUZZ_CHECK(s.message() == "rudlix: unterminated quote in command" ||
                   s.message() == "rudlix: trailing escape in command" ||
                   s.message() == "rudlix: empty command",
               s.message());
    return;
  }
  FUZZ_CHECK(!words.empty() && !words.front().empty(), "no program word");
  size_t total = 0;
  for (const std::string& w : words) {
    total += w.size();
  }
  FUZZ_CHECK(total <= line.size(), "words longer than the line");

  std::vector<std::string> again;
  s = splitCommand(quoteWords(words), &again);
  FUZZ_CHECK(s.ok(), s.message());
  FUZZ_CHECK(again == words, "quoted words split differently");
}

}  // namespace
}  // namespace tolvasp::inputopen

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvasp::inputopen::fuzzOne(tolvasp::fuzz::bytes(data, size));
  return 0;
}
