#include "app/tolvasp/search/expand.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <utf8proc.h>

#include "base/fullcase.h"
#include "base/unicode.h"

namespace tolvasp {
namespace {

constexpr size_t kMaxGroupNumberDigits = 9;

bool isNameCodePoint(utf8proc_int32_t cp) {
  if (cp == '_') {
    return true;
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// Length of the longest run of letters, digits and underscores at the start
// of s; a stray byte ends the run.
size_t nameLength(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(
        reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
        static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (n <= 0 || !isNameCodePoint(cp)) {
      break;
    }
    pos += static_cast<size_t>(n);
  }
  return pos;
}

// Parses the reference that starts with the "$" at s[0]: "$name" or
// "${name}". Returns false when neither form is there.
bool parseReference(std::string_view s, std::string_view* name,
                    size_t* consumed) {
  if (s.size() < 2) {
    return false;
  }
  bool brace = s[1] == '{';
  size_t start = brace ? 2 : 1;
  size_t n = nameLength(s.substr(start));
  if (n == 0) {
    return false;
  }
  if (brace && (start + n >= s.size() || s[start + n] != '}')) {
    return false;
  }
  *name = s.substr(start, n);
  *consumed = start + n + (brace ? 1 : 0);
  return true;
}

// The group number a name stands for, or -1 when it is a group name: only
// ASCII digits, at most nine, and no leading zero except for "0" itself.
int groupNumber(std::string_view name) {
  if (name.empty() || name.size() > kMaxGroupNumberDigits) {
    return -1;
  }
  if (name[0] == '0' && name.size() > 1) {
    return -1;
  }
  int number = 0;
  for (char c : name) {
    if (c < '0' || c > '9') {
      return -1;
    }
    number = number * 10 + (c - '0');
  }
  return number;
}

// The -K fallback goes through two expansions, so each "$" is doubled twice.
std::string escapeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '$') {
      out.append("$$$$");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Calls on_literal with each stretch of tmpl that is copied as it is and
// on_reference(name, written) with each capture reference, as the expansion
// reads them: "$$" is one literal "$", a malformed reference keeps its "$".
template <typename OnLiteral, typename OnReference>
void scanTemplate(std::string_view tmpl, OnLiteral on_literal,
                  OnReference on_reference) {
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t dollar = tmpl.find('$', pos);
    if (dollar == std::string_view::npos) {
      on_literal(tmpl.substr(pos));
      return;
    }
    on_literal(tmpl.substr(pos, dollar - pos));
    pos = dollar;
    if (pos + 1 < tmpl.size() && tmpl[pos + 1] == '$') {
      on_literal("$");
      pos += 2;
      continue;
    }
    std::string_view name;
    size_t consumed = 0;
    if (!parseReference(tmpl.substr(pos), &name, &consumed)) {
      on_literal("$");
      ++pos;
      continue;
    }
    on_reference(name, tmpl.substr(pos, consumed));
    pos += consumed;
  }
}

// A case escape is kept in the template as this byte and its letter: no
// argument can hold a NUL byte, and one inserted from a value is doubled.
constexpr char kCaseMarker = '\0';

bool isCaseLetter(char c) {
  return c == 'U' || c == 'L' || c == 'E' || c == 'u' || c == 'l';
}

bool hasCaseMarkers(std::string_view tmpl) {
  return tmpl.find(kCaseMarker) != std::string_view::npos;
}

// A value's NUL bytes doubled, so that the conversion keeps them as bytes.
std::string escapeMarkers(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out.push_back(c);
    if (c == kCaseMarker) {
      out.push_back(kCaseMarker);
    }
  }
  return out;
}

// Appends run, valid UTF-8, converted by op with the full mappings.
void appendConverted(std::string_view run, char op, std::string* out) {
  switch (op) {
    case 'u':
      appendTitle(run, out);
      break;
    case 'U':
      appendUpper(run, out);
      break;
    case 'l':
    case 'L':
      appendLower(run, out);
      break;
    default:
      out->append(run);
  }
}

// Appends expanded, one expanded replacement with its case markers, to out
// with the markers applied: \U and \L hold until \E or the end, \u and \l
// take the next character, which they convert ahead of \U or \L. A stray
// byte is copied and takes a pending \u or \l. The characters of a span are
// converted together, so that a sigma lowered at the end of a word is a
// final one; a marker that keeps the conversion as it is does not end them.
void applyCaseMarkers(std::string_view expanded, std::string* out) {
  char span = 0;  // 'U', 'L' or none
  char next = 0;  // 'u', 'l' or none
  std::string run;
  char run_op = 0;
  auto flush = [&] {
    appendConverted(run, run_op, out);
    run.clear();
  };
  for (size_t pos = 0; pos < expanded.size();) {
    if (expanded[pos] == kCaseMarker && pos + 1 < expanded.size()) {
      char op = expanded[pos + 1];
      pos += 2;
      if (op == kCaseMarker) {
        flush();
        out->push_back(kCaseMarker);
      } else if (op == 'u' || op == 'l') {
        next = op;
      } else {
        span = op == 'E' ? 0 : op;
      }
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(
        reinterpret_cast<const utf8proc_uint8_t*>(expanded.data() + pos),
        static_cast<utf8proc_ssize_t>(expanded.size() - pos), &cp);
    const char op = next != 0 ? next : span;
    next = 0;
    if (n <= 0) {
      flush();
      out->push_back(expanded[pos]);
      ++pos;
      continue;
    }
    const bool one_char = op == 'u' || op == 'l';
    if (op != run_op || one_char) {
      flush();
      run_op = op;
    }
    run.append(expanded.substr(pos, static_cast<size_t>(n)));
    if (one_char) {
      flush();
    }
    pos += static_cast<size_t>(n);
  }
  flush();
}

// Appends tmpl expanded against m to out, converting case when convert_case.
void expandMatch(const Regex& re, std::string_view text, const Match& m,
                 std::string_view tmpl, bool convert_case, std::string* out) {
  if (!convert_case) {
    expandTemplate(re, text, m, tmpl, out);
    return;
  }
  std::string piece;
  expandTemplate(re, text, m, tmpl, &piece);
  applyCaseMarkers(piece, out);
}

// substituteAll into *out, which keeps its room; true when re matched at
// all.
bool substituteInto(const Regex& re, std::string_view text,
                    std::string_view tmpl, bool convert_case,
                    std::string* out) {
  out->clear();
  size_t last = 0;
  MatchIterator it(re, text);
  // Its groups keep their room from one call to the next: a search makes a
  // name for every candidate. Nothing this calls comes back here.
  thread_local Match m;
  bool any = false;
  while (it.next(&m)) {
    if (!any) {
      out->reserve(text.size() + tmpl.size());
      any = true;
    }
    size_t begin = m.groups[0].begin;
    if (begin > last) {
      out->append(text.substr(last, begin - last));
    }
    expandMatch(re, text, m, tmpl, convert_case, out);
    last = std::max(last, m.groups[0].end);
  }
  out->append(text.substr(last));
  return any;
}

std::string substituteAll(const Regex& re, std::string_view text,
                          std::string_view tmpl, bool convert_case) {
  std::string out;
  substituteInto(re, text, tmpl, convert_case, &out);
  return out;
}

}  // namespace

const Regex& nrSymbolRe() {
  static const Regex re("\\{(NR|nr)\\}");
  return re;
}

const Regex& kvSymbolRe() {
  static const Regex re("\\{(KV|kv)\\}");
  return re;
}

void expandTemplate(const Regex& re, std::string_view text, const Match& m,
                    std::string_view tmpl, std::string* out) {
  scanTemplate(
      tmpl, [&](std::string_view literal) { out->append(literal); },
      [&](std::string_view name, std::string_view) {
        int number = groupNumber(name);
        int index = number >= 0 ? number : re.groupIndex(name);
        if (index >= 0) {
          out->append(m.group(text, static_cast<size_t>(index)));
        }
      });
}

std::vector<std::string> missingGroupReferences(const Regex& re,
                                                std::string_view tmpl) {
  std::vector<std::string> missing;
  scanTemplate(
      tmpl, [](std::string_view) {},
      [&](std::string_view name, std::string_view written) {
        int number = groupNumber(name);
        bool exists = number >= 0 ? number <= re.numberOfGroups()
                                  : re.groupIndex(name) >= 0;
        if (!exists && std::find(missing.begin(), missing.end(), written) ==
                           missing.end()) {
          missing.emplace_back(written);
        }
      });
  return missing;
}

bool valueReferences(const Regex& re, std::string_view value,
                     std::string_view symbol, std::string* shown) {
  bool replaced = false;
  std::string first;
  scanTemplate(
      value, [&](std::string_view literal) { first.append(literal); },
      [&](std::string_view name, std::string_view) {
        replaced = true;
        if (name == "0") {
          first.append(symbol);
        } else if (name == "1" && symbol.size() == 4) {
          first.append(symbol.substr(1, 2));
        }
      });
  shown->clear();
  scanTemplate(
      first, [&](std::string_view literal) { shown->append(literal); },
      [&](std::string_view name, std::string_view written) {
        int number = groupNumber(name);
        if (number >= 0 ? number <= re.numberOfGroups()
                        : re.groupIndex(name) >= 0) {
          shown->append(written);
        } else {
          replaced = true;
        }
      });
  return replaced;
}

std::string encodeCaseEscapes(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  for (size_t pos = 0; pos < typed.size();) {
    if (typed[pos] == '\\' && pos + 1 < typed.size()) {
      char next = typed[pos + 1];
      if (isCaseLetter(next)) {
        out.push_back(kCaseMarker);
        out.push_back(next);
        pos += 2;
        continue;
      }
      if (next == '\\' && pos + 2 < typed.size() &&
          isCaseLetter(typed[pos + 2])) {
        out.push_back('\\');
        out.push_back(typed[pos + 2]);
        pos += 3;
        continue;
      }
    }
    out.push_back(typed[pos]);
    ++pos;
  }
  return out;
}

std::string replaceAll(const Regex& re, std::string_view text,
                       std::string_view tmpl) {
  return substituteAll(re, text, tmpl, hasCaseMarkers(tmpl));
}

bool replaceIfMatches(const Regex& re, std::string_view text,
                      std::string_view tmpl, std::string* out) {
  // Made where the room of the last candidate's name is, and copied only
  // when it matched: a search makes a name for every candidate.
  thread_local std::string replaced;
  if (!substituteInto(re, text, tmpl, hasCaseMarkers(tmpl), &replaced)) {
    return false;
  }
  *out = replaced;
  return true;
}

std::string formatNR(int64_t n, int64_t width) {
  std::string digits = std::to_string(n);
  if (width <= 0 || static_cast<uint64_t>(width) <= digits.size()) {
    return digits;
  }
  std::string out(static_cast<size_t>(width) - digits.size(), '0');
  out.append(digits);
  return out;
}

namespace {

// The text before a value ended where the user's text did: a reference at
// its end ("$1", "$name") is closed by the "{" of the variable that
// follows, so it is braced, lest the value's first letters join its name;
// a lone "$" before the variable was text, and stays so.
void endReference(std::string* out) {
  size_t name = out->size();
  while (name > 0 &&
         ((*out)[name - 1] == '_' ||
          std::isalnum(static_cast<unsigned char>((*out)[name - 1])) ||
          static_cast<unsigned char>((*out)[name - 1]) >= 0x80)) {
    --name;
  }
  size_t dollars = 0;
  while (dollars < name && (*out)[name - 1 - dollars] == '$') {
    ++dollars;
  }
  if (dollars % 2 == 0) {
    return;  // no "$", or a "$$" that is one literal "$"
  }
  if (name == out->size()) {
    out->push_back('$');
    return;
  }
  const std::string ref = out->substr(name);
  out->resize(name);
  out->push_back('{');
  out->append(ref);
  out->push_back('}');
}

// Takes the number at *next and advances it by the step; past INT64_MAX it
// wraps to a negative value (modular since C++20), which the next numbered
// candidate refuses. A step is at least 1, so a sum past INT64_MAX always
// wraps below zero.
Status takeNumber(const Options& opts, int64_t* next, std::string* text) {
  if (*next < 0) {
    return Status::error(ErrorKind::kInvalidArgument,
                         "{nr} exceeds the maximum supported integer");
  }
  *text = formatNR(*next, opts.NRWidth);
  const uint64_t step =
      opts.NRStep > 0 ? static_cast<uint64_t>(opts.NRStep) : 1;
  *next = static_cast<int64_t>(static_cast<uint64_t>(*next) + step);
  return Status();
}

}  // namespace

Status takeNR(const Options& opts, SearchState& state, std::string_view dir,
              std::string* text) {
  if (!opts.NRPerDir) {
    return takeNumber(opts, &state.NextNum, text);
  }
  auto [it, added] =
      state.dirNumbers.try_emplace(std::string(dir), opts.StartNum);
  return takeNumber(opts, &it->second, text);
}

Status replaceNR(const Options& opts, SearchState& state, std::string_view tmpl,
                 std::string* out) {
  int64_t next = state.NextNum;
  std::string number;
  if (Status s = takeNumber(opts, &next, &number); !s.ok()) {
    return s;
  }
  // The number is expanded as a template against the symbol's match; being
  // digits only, it comes out unchanged.
  *out = replaceAll(nrSymbolRe(), tmpl, number);
  state.NextNum = next;
  return Status();
}

std::string insertAttributes(const Options& opts,
                             const std::vector<std::string>& texts,
                             const std::string* nr) {
  const std::string_view tmpl = opts.Replacement;
  const bool converting = hasCaseMarkers(tmpl);
  std::string out;
  out.reserve(tmpl.size() + 32 * texts.size());
  auto literal = [&](std::string_view text) {
    if (nr != nullptr) {
      out.append(replaceAll(nrSymbolRe(), text, *nr));
    } else {
      out.append(text);
    }
  };
  size_t last = 0;
  for (size_t i = 0; i < opts.Attributes.size() && i < texts.size(); ++i) {
    const attributes::Found& f = opts.Attributes[i];
    literal(tmpl.substr(last, f.begin - last));
    endReference(&out);
    for (char c : texts[i]) {
      out.push_back(c);
      if (c == '$' || (converting && c == kCaseMarker)) {
        out.push_back(c);
      }
    }
    last = f.end;
  }
  literal(tmpl.substr(last));
  return out;
}

bool valueLeavesSearchPath(std::string_view value) {
  if (value.starts_with('/')) {
    return true;
  }
  while (!value.empty()) {
    const size_t slash = value.find('/');
    if (value.substr(0, slash) == "..") {
      return true;
    }
    if (slash == std::string_view::npos) {
      break;
    }
    value.remove_prefix(slash + 1);
  }
  return false;
}

Status replaceWithKVs(const Options& opts, std::string_view stem,
                      std::string_view tmpl, std::string* out, bool* ok,
                      bool* leaves) {
  *ok = false;
  out->clear();
  if (leaves != nullptr) {
    *leaves = false;
  }
  if (opts.PatternRe == nullptr) {
    return Status::error(ErrorKind::kInvalidArgument, "no search pattern");
  }
  const Regex& re = *opts.PatternRe;
  if (opts.KeyCaptIdx < 1 || opts.KeyCaptIdx > re.numberOfGroups()) {
    return Status::error(ErrorKind::kInvalidArgument,
                         "value of flag -I/--key-capt-idx overflows");
  }
  const size_t key_group = static_cast<size_t>(opts.KeyCaptIdx);
  const bool converting = hasCaseMarkers(tmpl);
  out->reserve(stem.size() + tmpl.size());
  size_t last = 0;
  std::string fallback;
  MatchIterator it(re, stem);
  Match m;
  while (it.next(&m)) {
    std::string_view key = m.group(stem, key_group);
    const std::string* value = nullptr;
    if (opts.KVs.has_value()) {
      auto found =
          opts.KVs->find(opts.IgnoreCase ? toLower(key) : std::string(key));
      if (found != opts.KVs->end()) {
        value = &found->second;
        if (leaves != nullptr && valueLeavesSearchPath(*value)) {
          *leaves = true;
        }
      }
    }
    if (value == nullptr) {
      if (opts.KeepKey) {
        fallback = escapeKey(key);
        value = &fallback;
      } else if (!opts.KeyMissRepl.empty()) {
        value = &opts.KeyMissRepl;
      } else {
        out->clear();
        return Status();
      }
    }
    // First expansion: the value against the symbol's match. A value is
    // never read for case escapes; its NUL bytes stay bytes.
    std::string match_tmpl =
        converting
            ? substituteAll(kvSymbolRe(), tmpl, escapeMarkers(*value), false)
            : substituteAll(kvSymbolRe(), tmpl, *value, false);
    size_t begin = m.groups[0].begin;
    if (begin > last) {
      out->append(stem.substr(last, begin - last));
    }
    // Second expansion: against this match of the pattern.
    expandMatch(re, stem, m, match_tmpl, converting, out);
    last = std::max(last, m.groups[0].end);
  }
  out->append(stem.substr(last));
  *ok = true;
  return Status();
}

}  // namespace tolvasp
