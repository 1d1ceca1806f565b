// Regular expressions over byte-string names, on RE2 (UTF-8, Perl classes,
// leftmost-first). A name that is not valid UTF-8 is matched on a copy in
// which each stray byte stands for U+FFFD, so "." and negated classes match
// it as one character; spans are mapped back to the original bytes, so
// captures and untouched text keep their bytes exactly. Immutable after
// compile; safe to share between threads.
#ifndef TOLVASP_APP_TOLVASP_REGEX_H_
#define TOLVASP_APP_TOLVASP_REGEX_H_

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace tolvasp {

class Regex {
 public:
  // Compiles pattern; on failure returns null and sets *error to RE2's text.
  static std::unique_ptr<Regex> compile(const std::string& pattern,
                                        std::string* error);

  const std::string& pattern() const { return re_.pattern(); }
  int numberOfGroups() const { return re_.NumberOfCapturingGroups(); }
  const RE2& re2() const { return re_; }

  // Whether the expression matches anywhere in text (unanchored).
  bool search(std::string_view text) const;

  explicit Regex(const std::string& pattern);

 private:
  RE2 re_;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_REGEX_H_
