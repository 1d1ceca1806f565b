// Regular expressions over byte-string names, on RE2 (UTF-8, Perl classes,
// leftmost-first), used for the search pattern, the filters and the
// replacement symbols. A name that is not valid UTF-8 is matched on a copy in
// which each stray byte stands for U+FFFD, so "." and negated classes match
// it as one character; spans are mapped back to the original bytes, so
// captures and untouched text keep their bytes exactly. A Regex is immutable
// after compile and safe to share between threads; a MatchIterator is not.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_REGEX_H_
#define TOLVASP_APP_TOLVASP_SEARCH_REGEX_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace tolvasp {

// The spans of one match, as byte offsets into the text that was searched.
struct Match {
  static constexpr size_t kNoSpan = std::string_view::npos;
  struct Span {
    size_t begin = kNoSpan;  // kNoSpan: the group took no part
    size_t end = kNoSpan;
  };
  // groups[0] is the whole match, groups[i] capture group i.
  std::vector<Span> groups;

  // Whether group i exists and took part in the match.
  bool tookPart(size_t i) const {
    return i < groups.size() && groups[i].begin != kNoSpan;
  }
  // The text of group i in text, or "" when it does not exist or took no part.
  std::string_view group(std::string_view text, size_t i) const;
};

class Regex {
 public:
  // Compiles pattern; on failure returns null and sets *error to why: RE2's
  // reason and the text at fault ("missing argument to repetition operator:
  // *"), worded alike in every RE2 release, and for a look-around or a
  // back-reference the note that RE2 has none.
  static std::unique_ptr<Regex> compile(const std::string& pattern,
                                        std::string* error);

  const std::string& pattern() const { return re_.pattern(); }
  int numberOfGroups() const { return re_.NumberOfCapturingGroups(); }
  const RE2& re2() const { return re_; }

  // Whether the expression matches anywhere in text (unanchored), that is,
  // whether findAll would find a match.
  bool search(std::string_view text) const;
  // The successive non-overlapping matches of text, leftmost first (see
  // MatchIterator).
  std::vector<Match> findAll(std::string_view text) const;
  // The index of the capture group called name, or -1 when there is none.
  int groupIndex(std::string_view name) const;

  // Prefer compile; an invalid pattern leaves an expression that never
  // matches.
  explicit Regex(const std::string& pattern);

 private:
  friend class MatchIterator;

  RE2 re_;
  bool matches_empty_;  // whether it matches the empty text
  // The pattern is "." (the default include filter), with or without
  // "(?i)": it matches every text holding a byte other than a line feed,
  // each stray byte being a character of its own.
  bool any_character_;
  // The pattern is plain text (ASCII letters, digits, '_' and escaped
  // punctuation), possibly after "^" (the start of the text) and followed by
  // "$" (its end): literal_ is that text.
  bool literal_only_ = false;
  bool literal_at_start_ = false;
  bool literal_at_end_ = false;
  std::string literal_;
};

// Yields the successive matches of an expression in a text: after a
// non-empty match the search resumes at its end, after an empty match one
// character further (one UTF-8 sequence or one stray byte); an empty match
// that begins exactly where the previous match ended is skipped. re and text
// must outlive the iterator.
class MatchIterator {
 public:
  MatchIterator(const Regex& re, std::string_view text);
  // The subject may point into the iterator's own copy.
  MatchIterator(const MatchIterator&) = delete;
  MatchIterator& operator=(const MatchIterator&) = delete;

  // Fills *m with the next match and returns true, or returns false when
  // there is none left (*m is then meaningless).
  bool next(Match* m);

 private:
  // Offset in the original text of offset pos of the searched subject; an
  // end inside a replacement character is rounded past its stray byte.
  size_t toOriginal(size_t pos, bool is_end) const;
  bool nextLiteral(Match* m);

  const Regex& re_;
  std::string_view text_;
  // For a text that is not valid UTF-8: the copy with U+FFFD for each stray
  // byte, and for each of its offsets (and its end) the original offset.
  std::string copy_;
  std::vector<size_t> to_original_;
  std::string_view subject_;
  std::vector<re2::StringPiece> submatches_;
  // A plain-text expression is found by comparing bytes, in the text as is:
  // it holds no byte a stray one could be part of.
  bool literal_ = false;
  size_t pos_ = 0;
  size_t previous_end_ = Match::kNoSpan;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_REGEX_H_
