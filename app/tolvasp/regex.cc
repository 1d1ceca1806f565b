/*
 * Wraps RE2 with one fixed set of options: compile() builds the object first and gives it out only
 * if RE2 accepted the pattern.
 */
#include "app/tolvasp/regex.h"

namespace tolvasp {
namespace {

RE2::Options reOptions() {
  RE2::Options o;
  // Keeps RE2 from logging a bad pattern itself.
  o.set_log_errors(false);
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_perl_classes(true);
  o.set_word_boundary(true);
  o.set_longest_match(false);
  return o;
}

}  // namespace

Regex::Regex(const std::string& pattern) : re_(pattern, reOptions()) {}

std::unique_ptr<Regex> Regex::compile(const std::string& pattern,
                                      std::string* error) {
  auto re = std::make_unique<Regex>(pattern);
  if (!re->re_.ok()) {
    *error = re->re_.error();
    return nullptr;
  }
  return re;
}

bool Regex::search(std::string_view text) const {
  return RE2::PartialMatch(text, re_);
}

}  // namespace tolvasp
