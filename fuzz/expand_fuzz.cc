// Replacement expansion with random patterns, templates and stems: the input
// is a control byte, then pattern, template and stem separated by NUL bytes.
// Patterns RE2 rejects are skipped.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/tolvasp/search/expand.h"
#include "app/tolvasp/search/options.h"
#include "app/tolvasp/search/regex.h"
#include "fuzz/fuzz_util.h"

namespace tolvasp {
namespace {

const std::unordered_map<std::string, std::string>& smallMap() {
  static const std::unordered_map<std::string, std::string> kvs = {
      {"a", "A"},    {"b", "$1"},         {"c", "{kv}"},
      {"", "empty"}, {"K", "${0}x"},      {"\xc3\xbc", "$$"},
      {"1", "{nr}"}, {"jpeg", "${name}"}, {"\xff", "\xfe$"},
  };
  return kvs;
}

// The matches must lie in the text, in order and without overlap, each
// group inside its match.
void checkMatches(const Regex& re, std::string_view stem) {
  size_t previous_end = 0;
  for (const Match& m : re.findAll(stem)) {
    FUZZ_CHECK(m.groups.size() == static_cast<size_t>(re.numberOfGroups()) + 1,
               "wrong number of groups");
    FUZZ_CHECK(m.tookPart(0), "match without a span");
    const Match::Span whole = m.groups[0];
    FUZZ_CHECK(whole.begin <= whole.end && whole.end <= stem.size(),
               "match outside the text");
    FUZZ_CHECK(whole.begin >= previous_end, "matches overlap");
    previous_end = whole.end;
    for (size_t i = 1; i < m.groups.size(); ++i) {
      if (m.tookPart(i)) {
        FUZZ_CHECK(m.groups[i].begin <= m.groups[i].end &&
                       m.groups[i].begin >= whole.begin &&
                       m.groups[i].end <= whole.end,
                   "group outside its match");
      }
    }
  }
}

// tmpl with every "$" written as "$$": it must expand to tmpl itself.
std::string escapeDollars(std::string_view tmpl) {
  std::string out;
  for (char c : tmpl) {
    out += c;
    if (c == '$') {
      out += '$';
    }
  }
  return out;
}

void fuzzKVs(uint8_t control, const std::shared_ptr<const Regex>& re,
             std::string_view tmpl, std::string_view stem) {
  Options opts;
  opts.PatternRe = re;
  opts.IgnoreCase = (control & 1) != 0;
  opts.KeepKey = (control & 2) != 0;
  if ((control & 4) != 0) {
    opts.KeyMissRepl = "miss$1";
  }
  opts.KVs = smallMap();
  const int groups = re->numberOfGroups();
  opts.KeyCaptIdx = (control >> 3) % (groups + 2);  // 0 and groups+1 too
  std::string out;
  bool ok = true;
  Status s = replaceWithKVs(opts, stem, tmpl, &out, &ok);
  if (opts.KeyCaptIdx < 1 || opts.KeyCaptIdx > groups) {
    FUZZ_CHECK(!s.ok() && !ok &&
                   s.message() == "value of flag -I/--key-capt-idx overflows",
               "key group out of range accepted");
    return;
  }
  FUZZ_CHECK(s.ok(), s.message());
  if (opts.KeepKey || !opts.KeyMissRepl.empty()) {
    FUZZ_CHECK(ok, "a fallback applies, yet no name");
  }
}

void fuzzOne(std::string_view input) {
  if (input.empty()) {
    return;
  }
  const uint8_t control = static_cast<uint8_t>(input[0]);
  std::vector<std::string_view> parts = fuzz::splitAt(input.substr(1), '\0');
  if (parts.size() < 3) {
    return;
  }
  const std::string pattern(parts[0]);
  const std::string_view tmpl = parts[1];
  // The stem may hold NUL bytes of its own.
  const std::string_view stem =
      input.substr(1 + parts[0].size() + 1 + parts[1].size() + 1);

  std::string error;
  std::shared_ptr<const Regex> re = Regex::compile(pattern, &error);
  if (re == nullptr) {
    return;
  }
  checkMatches(*re, stem);

  // The whole match in place of each match leaves the text as it is.
  FUZZ_CHECK(replaceAll(*re, stem, "$0") == stem, "$0 changed the text");
  FUZZ_CHECK(replaceAll(*re, stem, "${0}") == stem, "${0} changed the text");
  (void)replaceAll(*re, stem, tmpl);

  for (const Match& m : re->findAll(stem)) {
    std::string out;
    expandTemplate(*re, stem, m, tmpl, &out);
    out.clear();
    expandTemplate(*re, stem, m, escapeDollars(tmpl), &out);
    FUZZ_CHECK(out == tmpl, "$$ did not expand to $");
  }

  fuzzKVs(control, re, tmpl, stem);

  // With the key being the whole match, kept when it has no value, {kv}
  // gives each match back: the stem comes out unchanged.
  std::shared_ptr<const Regex> keyed =
      Regex::compile("(" + pattern + ")", &error);
  if (keyed != nullptr) {
    Options opts;
    opts.PatternRe = keyed;
    opts.KeepKey = true;
    opts.KeyCaptIdx = 1;
    std::string out;
    bool ok = false;
    Status s = replaceWithKVs(opts, stem, "{kv}", &out, &ok);
    FUZZ_CHECK(s.ok() && ok, s.message());
    FUZZ_CHECK(out == stem, "kept keys changed the stem");
  }
}

}  // namespace
}  // namespace tolvasp

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvasp::fuzzOne(tolvasp::fuzz::bytes(data, size));
  return 0;
}
