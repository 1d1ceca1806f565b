#include "app/tolvasp/search/regex.h"

#include <algorithm>

#include "base/unicode.h"

namespace tolvasp {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

RE2::Options reOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_perl_classes(true);
  o.set_word_boundary(true);
  o.set_longest_match(false);
  return o;
}

// RE2 in UTF-8 mode matches no byte outside a valid sequence, not even with
// "." or [^a]. Returns false for valid text; otherwise builds the copy with
// U+FFFD for each stray byte and, when to_original is given, the original
// offset of every copy offset (its size is copy size + 1).
bool replaceStrayBytes(std::string_view text, std::string* copy,
                       std::vector<size_t>* to_original) {
  if (validUtf8(text)) {
    return false;
  }
  copy->clear();
  copy->reserve(text.size() + text.size() / 2);
  if (to_original != nullptr) {
    to_original->clear();
    to_original->reserve(text.size() * 2 + 1);
  }
  for (size_t pos = 0; pos < text.size();) {
    size_t n = utf8SequenceLength(text, pos);
    bool stray = n == 1 && static_cast<unsigned char>(text[pos]) >= 0x80;
    if (stray) {
      copy->append(kReplacementChar);
      if (to_original != nullptr) {
        to_original->insert(to_original->end(), kReplacementChar.size(), pos);
      }
    } else {
      copy->append(text.substr(pos, n));
      if (to_original != nullptr) {
        for (size_t i = 0; i < n; ++i) {
          to_original->push_back(pos + i);
        }
      }
    }
    pos += n;
  }
  if (to_original != nullptr) {
    to_original->push_back(text.size());
  }
  return true;
}

// RE2 cannot tell an empty group from one that took no part when the text's
// data pointer is null, which a default string_view has.
std::string_view nonNull(std::string_view text) {
  return text.data() != nullptr ? text : std::string_view("", 0);
}

// Whether pos lies between two bytes of one UTF-8 sequence of text.
bool insideCharacter(std::string_view text, size_t pos) {
  return pos < text.size() &&
         (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
}

}  // namespace

std::string_view Match::group(std::string_view text, size_t i) const {
  if (!tookPart(i)) {
    return {};
  }
  return text.substr(groups[i].begin, groups[i].end - groups[i].begin);
}

// Only \B holds between two bytes of one character, and wherever an empty
// match made of such assertions holds, it holds on the empty text too; an
// expression that cannot match the empty text never matches inside one.
Regex::Regex(const std::string& pattern)
    : re_(pattern, reOptions()),
      matches_empty_(re_.ok() && RE2::FullMatch(std::string_view("", 0), re_)),
      any_character_(re_.ok() && (pattern == "." || pattern == "(?i).")) {
  // Such patterns (an extension, the default skip filter "^\.") are the
  // common case; RE2 says the same of them as a plain comparison of bytes,
  // stray bytes included.
  std::string_view text = pattern;
  const bool at_start = !text.empty() && text.front() == '^';
  if (at_start) {
    text.remove_prefix(1);
  }
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_';
  };
  constexpr std::string_view kEscapable = ".-*+?()[]{}|^$\\/";
  std::string literal;
  bool at_end = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (plain(text[i])) {
      literal += text[i];
    } else if (text[i] == '\\' && i + 1 < text.size() &&
               kEscapable.find(text[i + 1]) != std::string_view::npos) {
      literal += text[++i];
    } else if (text[i] == '$' && i + 1 == text.size()) {
      at_end = true;
    } else {
      return;
    }
  }
  if (re_.ok() && !literal.empty()) {
    literal_only_ = true;
    literal_at_start_ = at_start;
    literal_at_end_ = at_end;
    literal_ = std::move(literal);
  }
}

namespace {

// RE2's words for its error codes; its releases word a few of them
// differently, the messages of this program do not.
std::string_view errorWords(RE2::ErrorCode code) {
  switch (code) {
    case RE2::NoError:
      return "no error";
    case RE2::ErrorInternal:
      return "unexpected error";
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing ]";
    case RE2::ErrorMissingParen:
      return "missing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing \\";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repetition size";
    case RE2::ErrorRepeatOp:
      return "bad repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid perl operator";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture group";
    case RE2::ErrorPatternTooLarge:
      return "pattern too large - compile failed";
  }
  return "unexpected error";
}

// Whether the error is a look-around ((?=, (?!, (?<=, (?<!) or a
// back-reference (\1, \k<name>, \g1), which Perl-style engines take.
bool unsupportedPerlSyntax(const RE2& re) {
  const std::string& arg = re.error_arg();
  if (re.error_code() == RE2::ErrorBadPerlOp) {
    const std::string& p = re.pattern();
    return arg == "(?=" || arg == "(?!" ||
           (arg == "(?<" && (p.find("(?<=") != std::string::npos ||
                             p.find("(?<!") != std::string::npos));
  }
  return re.error_code() == RE2::ErrorBadEscape && arg.size() == 2 &&
         ((arg[1] >= '1' && arg[1] <= '9') || arg[1] == 'k' || arg[1] == 'g');
}

}  // namespace

std::unique_ptr<Regex> Regex::compile(const std::string& pattern,
                                      std::string* error) {
  auto re = std::make_unique<Regex>(pattern);
  if (!re->re_.ok()) {
    const RE2& failed = re->re_;
    *error = errorWords(failed.error_code());
    if (!failed.error_arg().empty()) {
      *error += ": " + failed.error_arg();
    }
    if (unsupportedPerlSyntax(failed)) {
      *error += "; RE2 does not support look-around or back-references";
    }
    return nullptr;
  }
  return re;
}

namespace {

// Whether text holds literal at offset at, compared a byte at a time: the
// literals of filters are a few bytes long, which a plain loop compares in
// less time than memcmp's masked vector loads take (a skip filter is asked
// of every name a walk reads).
bool sameBytesAt(std::string_view text, size_t at, std::string_view literal) {
  if (at > text.size() || text.size() - at < literal.size()) {
    return false;
  }
  for (size_t i = 0; i < literal.size(); ++i) {
    if (text[at + i] != literal[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool Regex::search(std::string_view text) const {
  if (any_character_) {
    return text.find_first_not_of('\n') != std::string_view::npos;
  }
  if (literal_only_) {
    if (literal_at_start_) {
      return literal_at_end_ ? text.size() == literal_.size() &&
                                   sameBytesAt(text, 0, literal_)
                             : sameBytesAt(text, 0, literal_);
    }
    return literal_at_end_
               ? text.size() >= literal_.size() &&
                     sameBytesAt(text, text.size() - literal_.size(), literal_)
               : text.find(literal_) != std::string_view::npos;
  }
  std::string copy;
  std::string_view subject = replaceStrayBytes(text, &copy, nullptr)
                                 ? std::string_view(copy)
                                 : nonNull(text);
  if (!matches_empty_) {
    return RE2::PartialMatch(subject, re_);
  }
  re2::StringPiece leftmost;
  if (!re_.Match(subject, 0, subject.size(), RE2::UNANCHORED, &leftmost, 1)) {
    return false;
  }
  size_t begin = static_cast<size_t>(leftmost.data() - subject.data());
  if (!leftmost.empty() || !insideCharacter(subject, begin)) {
    return true;
  }
  // The leftmost match is one the successive matches pass over.
  MatchIterator it(*this, text);
  Match m;
  return it.next(&m);
}

std::vector<Match> Regex::findAll(std::string_view text) const {
  std::vector<Match> matches;
  MatchIterator it(*this, text);
  Match m;
  while (it.next(&m)) {
    matches.push_back(std::move(m));
  }
  return matches;
}

int Regex::groupIndex(std::string_view name) const {
  const std::map<std::string, int>& names = re_.NamedCapturingGroups();
  auto it = names.find(std::string(name));
  return it == names.end() ? -1 : it->second;
}

MatchIterator::MatchIterator(const Regex& re, std::string_view text)
    : re_(re), text_(nonNull(text)), literal_(re.literal_only_) {
  if (literal_) {
    subject_ = text_;
    return;
  }
  subject_ = replaceStrayBytes(text_, &copy_, &to_original_)
                 ? std::string_view(copy_)
                 : text_;
  submatches_.resize(static_cast<size_t>(re_.numberOfGroups()) + 1);
}

size_t MatchIterator::toOriginal(size_t pos, bool is_end) const {
  if (to_original_.empty()) {
    return pos;
  }
  size_t original = to_original_[pos];
  // Only the bytes of one replacement character share an original offset.
  if (is_end && pos > 0 && original == to_original_[pos - 1]) {
    ++original;
  }
  return original;
}

// The next match of a plain-text expression: never empty, without groups,
// and one at most when it is bound to the start or the end.
bool MatchIterator::nextLiteral(Match* m) {
  const std::string& literal = re_.literal_;
  size_t begin = std::string_view::npos;
  if (re_.literal_at_start_) {
    if (pos_ == 0 && (re_.literal_at_end_ ? subject_ == literal
                                          : subject_.starts_with(literal))) {
      begin = 0;
    }
  } else if (pos_ <= subject_.size()) {
    if (!re_.literal_at_end_) {
      begin = subject_.find(literal, pos_);
    } else if (subject_.size() - pos_ >= literal.size() &&
               subject_.ends_with(literal)) {
      begin = subject_.size() - literal.size();
    }
  }
  if (begin == std::string_view::npos) {
    pos_ = subject_.size() + 1;
    return false;
  }
  pos_ = begin + literal.size();
  previous_end_ = pos_;
  m->groups.assign(1, Match::Span{begin, pos_});
  return true;
}

bool MatchIterator::next(Match* m) {
  if (literal_) {
    return nextLiteral(m);
  }
  while (pos_ <= subject_.size()) {
    if (!re_.re2().Match(subject_, pos_, subject_.size(), RE2::UNANCHORED,
                         submatches_.data(),
                         static_cast<int>(submatches_.size()))) {
      pos_ = subject_.size() + 1;
      return false;
    }
    size_t begin = static_cast<size_t>(submatches_[0].data() - subject_.data());
    size_t end = begin + submatches_[0].size();
    // RE2's unanchored search steps byte by byte, so an empty match (\B,
    // an empty alternative) can fall between the bytes of one character;
    // the search goes on from the next character instead. The subject is
    // valid UTF-8, so a continuation byte marks the inside of a character.
    if (end == begin && insideCharacter(subject_, begin)) {
      pos_ = begin + 1;
      while (insideCharacter(subject_, pos_)) {
        ++pos_;
      }
      continue;
    }
    bool accept = true;
    if (end == begin) {
      accept = begin != previous_end_;
      // Step over one character of the subject: a UTF-8 sequence, or one
      // replacement character standing for a stray byte.
      size_t step =
          begin < subject_.size() ? utf8SequenceLength(subject_, begin) : 1;
      pos_ = begin + step;
    } else {
      pos_ = end;
      // An end inside a replacement character is rounded past its stray
      // byte, so the rest of that character is this match's too: the next
      // match must not take the same byte again.
      while (!to_original_.empty() && pos_ < subject_.size() &&
             to_original_[pos_] == to_original_[pos_ - 1]) {
        ++pos_;
      }
      end = pos_;
    }
    previous_end_ = end;
    if (!accept) {
      continue;
    }
    m->groups.assign(submatches_.size(), Match::Span{});
    for (size_t i = 0; i < submatches_.size(); ++i) {
      const re2::StringPiece& sub = submatches_[i];
      if (sub.data() == nullptr) {
        continue;
      }
      size_t b = static_cast<size_t>(sub.data() - subject_.data());
      m->groups[i].begin = toOriginal(b, false);
      m->groups[i].end =
          sub.empty() ? m->groups[i].begin : toOriginal(b + sub.size(), true);
    }
    return true;
  }
  return false;
}

}  // namespace tolvasp
