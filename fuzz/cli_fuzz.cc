// The root command's parser over arbitrary argument vectors: the input split
// at NUL bytes is argv without the program name. Parsing touches no files
// and never crashes; a successful parse gives every flag a value of its type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/tolvasp/cli/cli.h"
#include "app/tolvasp/cli/flags.h"
#include "fuzz/fuzz_util.h"

namespace tolvasp {
namespace {

// The value of flag f through the getter of its type.
Status getValue(const flags::ParsedCommand& parsed, const flags::Flag& f,
                flags::Value* out) {
  Status s;
  switch (f.type()) {
    case flags::FlagType::kBool: {
      bool b = false;
      s = parsed.getBool(f.name, &b);
      *out = b;
      break;
    }
    case flags::FlagType::kInt: {
      int64_t n = 0;
      s = parsed.getInt(f.name, &n);
      *out = n;
      break;
    }
    case flags::FlagType::kString: {
      std::string text;
      s = parsed.getString(f.name, &text);
      *out = std::move(text);
      break;
    }
    case flags::FlagType::kStringList: {
      std::vector<std::string> list;
      s = parsed.getStringList(f.name, &list);
      *out = std::move(list);
      break;
    }
  }
  return s;
}

void fuzzOne(std::string_view input) {
  std::vector<std::string> args;
  if (!input.empty()) {
    for (std::string_view a : fuzz::splitAt(input, '\0')) {
      args.emplace_back(a);
    }
  }
  const flags::Command& cmd = rootCommand();
  flags::ParsedCommand parsed;
  Status s = cmd.parse(args, &parsed);
  if (!s.ok()) {
    FUZZ_CHECK(s.isInvalidArgument(), s.message());
    FUZZ_CHECK(!s.message().empty(), "empty parse error");
    (void)parseErrorText(s);
    return;
  }
  FUZZ_CHECK(parsed.command() == &cmd, "parsed another command");
  for (const flags::Flag& f : cmd.flags()) {
    flags::Value value;
    Status got = getValue(parsed, f, &value);
    FUZZ_CHECK(got.ok(), got.message());
    FUZZ_CHECK(parsed.changed(f.name) || value == f.default_value,
               "--" + f.name + " not given, yet not its default");
  }
  (void)parsed.helpRequested();
  // The positional arguments are some of the arguments, in their order.
  size_t at = 0;
  for (const std::string& p : parsed.positional()) {
    while (at < args.size() && args[at] != p) {
      ++at;
    }
    FUZZ_CHECK(at < args.size(), "positional argument not given: " + p);
    ++at;
  }
}

}  // namespace
}  // namespace tolvasp

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvasp::fuzzOne(tolvasp::fuzz::bytes(data, size));
  return 0;
}
