// Replacement expansion: capture variables ($1, ${1}, $name, ${name}, $$)
// and case escapes against a match, the replacement of every successive
// match, the ascending integer {nr} and the key-value symbol {kv}. Used by the
// operation check. replaceNR advances the search's number and belongs to the
// main (search) thread; the rest are pure and thread-safe.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_EXPAND_H_
#define TOLVASP_APP_TOLVASP_SEARCH_EXPAND_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/tolvasp/search/options.h"
#include "app/tolvasp/search/regex.h"
#include "app/tolvasp/search/searchstate.h"
#include "base/status.h"

namespace tolvasp {

// The symbol expressions "\{(NR|nr)\}" and "\{(KV|kv)\}", compiled once.
const Regex& nrSymbolRe();
const Regex& kvSymbolRe();

// Appends tmpl expanded against m, a match of re in text. A malformed
// reference copies its "$" as text; a missing group expands to nothing.
void expandTemplate(const Regex& re, std::string_view text, const Match& m,
                    std::string_view tmpl, std::string* out);

// The references of tmpl to capture groups that re does not have, as
// written ("$2", "${name}"), each once, in order of appearance. Such a
// reference expands to nothing.
std::vector<std::string> missingGroupReferences(const Regex& re,
                                                std::string_view tmpl);

// What a key-value value (or the -m text) becomes in a new name, for a
// warning before the search: the expansion against the symbol's match gives
// "$0" the symbol as written (symbol, "{kv}" or "{KV}"), "$1" its letters and
// any other reference nothing; then a reference to a group of re stays as
// written, for each match fills it in, and one to a group re lacks gives
// nothing. *shown gets the result. Returns whether a reference was replaced
// or dropped on the way, so that the value does not come out as written with
// "$$$$" read as "$".
bool valueReferences(const Regex& re, std::string_view value,
                     std::string_view symbol, std::string* shown);

// The replacement as typed with its case escapes (\U, \L, \E, \u, \l) in the
// form the expansion applies; "\\" before one of them makes it literal text
// ("\\U" gives "\U"). Text without any of them comes back unchanged. Only the
// typed text goes through this, so no inserted value is read as an escape.
std::string encodeCaseEscapes(std::string_view typed);

// text with every successive match of re replaced by tmpl expanded against
// that match; the text between matches is kept as it is. A tmpl from
// encodeCaseEscapes converts each match's expansion: \U and \L up to \E or
// its end, \u (title case) and \l the next character.
std::string replaceAll(const Regex& re, std::string_view text,
                       std::string_view tmpl);
// replaceAll into *out when re matches somewhere in text (as Regex::search
// tells); false, with *out untouched, when it matches nowhere. One search
// answers both.
bool replaceIfMatches(const Regex& re, std::string_view text,
                      std::string_view tmpl, std::string* out);

// n in decimal, zero-padded to at least width digits (never cut). n >= 0.
std::string formatNR(int64_t n, int64_t width);

// Replaces every {nr} and {NR} in tmpl by state.NextNum formatted with
// opts.NRWidth, then advances NextNum by opts.NRStep (past INT64_MAX it
// turns negative). Fails with "{nr} exceeds the maximum supported integer"
// when NextNum is below zero; *out and NextNum are then unchanged.
Status replaceNR(const Options& opts, SearchState& state, std::string_view tmpl,
                 std::string* out);

// The next {nr} formatted, taken as replaceNR takes it: from the number of
// the source directory dir with opts.NRPerDir, else from state.NextNum.
Status takeNR(const Options& opts, SearchState& state, std::string_view dir,
              std::string* text);

// opts.Replacement with each of its attribute variables (opts.Attributes)
// replaced by texts[i], and, when nr is given, each {nr} of the text around
// them by *nr: a value is never read for symbols. Each "$" of a value is
// doubled, and each NUL byte where the text converts case, so that the
// expansion against the match and its conversion keep them as bytes.
std::string insertAttributes(const Options& opts,
                             const std::vector<std::string>& texts,
                             const std::string* nr);

// The new stem of stem through the key-value pairs: each successive match of
// opts.PatternRe takes the value of its key (capture group KeyCaptIdx) in
// place of {kv}/{KV} in tmpl, then tmpl is expanded against the match, its
// case escapes applied to the value too. *ok is false when a key has no value
// and no fallback (-K, -m) applies; *out is then meaningless. *leaves, when
// asked, tells whether a value taken from the pairs leaves the search path
// (see valueLeavesSearchPath); *out is then complete all the same. Fails
// with "value of flag -I/--key-capt-idx overflows" when KeyCaptIdx is not a
// group of the pattern.
Status replaceWithKVs(const Options& opts, std::string_view stem,
                      std::string_view tmpl, std::string* out, bool* ok,
                      bool* leaves = nullptr);

// Whether a value of the key-value file would lead a new name out of the
// directory it is meant for: it starts with "/" or has a ".." element.
// Slashes that stay below (a value "sub/name") are allowed.
bool valueLeavesSearchPath(std::string_view value);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_EXPAND_H_
