#include "app/tolvasp/search/nameform.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <utf8proc.h>

#include <atomic>
#include <cstdlib>
#include <unordered_map>

#include "base/utf8.h"

namespace tolvasp {

struct NameForm::Transliteration {
  std::unique_ptr<icu::Transliterator> prototype;
};

namespace {

constexpr char kAsciiTransform[] = "Any-Latin; Latin-ASCII";

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

// Which form a thread's copy was made for: a copy outlives no form, since
// a new form never reuses an old one's id.
std::atomic<uint64_t> next_id{1};

// What a thread keeps: its copy of the transliteration, and what it gave
// for the words met lately (names of one tree share many words).
struct ThreadCopy {
  uint64_t id = 0;
  std::unique_ptr<icu::Transliterator> transliterator;
  std::unordered_map<std::string, std::string> words;
};

constexpr size_t kMaxWordsKept = 4096;

bool isAsciiWordByte(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  return b >= 0x80 || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
         (b >= '0' && b <= '9');
}

}  // namespace

bool parseNormalization(std::string_view text, Normalization* out) {
  if (text.empty()) {
    *out = Normalization::kNone;
  } else if (text == "nfc") {
    *out = Normalization::kNFC;
  } else if (text == "nfd") {
    *out = Normalization::kNFD;
  } else {
    return false;
  }
  return true;
}

NameForm::NameForm(Normalization normalization,
                   std::unique_ptr<Transliteration> ascii)
    : normalization_(normalization),
      ascii_(std::move(ascii)),
      id_(next_id.fetch_add(1)) {}

NameForm::~NameForm() = default;

Status NameForm::make(Normalization normalization, bool ascii,
                      std::shared_ptr<const NameForm>* out) {
  std::unique_ptr<Transliteration> t;
  if (ascii) {
    UErrorCode error = U_ZERO_ERROR;
    t = std::make_unique<Transliteration>();
    t->prototype.reset(icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8(kAsciiTransform), UTRANS_FORWARD, error));
    if (U_FAILURE(error) || t->prototype == nullptr) {
      return Status::error(ErrorKind::kInvalidArgument,
                           std::string("cannot build the transliteration \"") +
                               kAsciiTransform +
                               "\" for --ascii: " + u_errorName(error));
    }
  }
  out->reset(new NameForm(normalization, std::move(t)));
  return Status();
}

void NameForm::apply(std::string* name) const {
  // Both forms leave ASCII as it is, and most names are ASCII.
  if (isAscii(*name)) {
    return;
  }
  std::string out;
  out.reserve(name->size());
  std::string_view rest = *name;
  while (true) {
    const size_t slash = rest.find('/');
    applyToElement(rest.substr(0, slash), &out);
    if (slash == std::string_view::npos) {
      break;
    }
    out.push_back('/');
    rest.remove_prefix(slash + 1);
  }
  *name = std::move(out);
}

void NameForm::applyToElement(std::string_view element,
                              std::string* out) const {
  const size_t start = out->size();
  int32_t cp;
  for (size_t pos = 0; pos < element.size();) {
    size_t end = pos;
    for (size_t n;
         end < element.size() && (n = decodeUtf8(element, end, &cp)) != 0;) {
      end += n;
    }
    if (end > pos) {
      applyToStretch(element.substr(pos, end - pos), out);
    }
    // A byte that starts no valid sequence stays as it is.
    for (pos = end; pos < element.size() && decodeUtf8(element, pos, &cp) == 0;
         ++pos) {
      out->push_back(element[pos]);
    }
  }
  if (ascii_ != nullptr && !element.empty()) {
    const std::string_view made = std::string_view(*out).substr(start);
    if (made.empty() || made == "." || made == "..") {
      out->resize(start);
      out->push_back('_');
    }
  }
}

// The transform is run on each word apart: a run of letters, digits and
// non-ASCII characters. The ASCII punctuation and spaces between words are
// left as they are by the transform and read as a word's end to its rules
// (the spaces between Chinese syllables, say, come out the same; the tests
// hold such cases), while letters next to a word stay in it, as they may
// change its transliteration ("a中" is "a zhong"). So ASCII, most of a
// name, is never handed to ICU, whose rules cost microseconds a character.
void NameForm::transliterate(std::string_view stretch, std::string* out) const {
  thread_local ThreadCopy copy;
  if (copy.id != id_) {
    std::lock_guard<std::mutex> lock(clone_mutex_);
    copy.transliterator.reset(ascii_->prototype->clone());
    copy.words.clear();
    copy.id = id_;
  }
  for (size_t pos = 0; pos < stretch.size();) {
    if (!isAsciiWordByte(stretch[pos])) {
      out->push_back(stretch[pos++]);
      continue;
    }
    size_t end = pos;
    while (end < stretch.size() && isAsciiWordByte(stretch[end])) {
      ++end;
    }
    const std::string_view word = stretch.substr(pos, end - pos);
    pos = end;
    if (isAscii(word)) {
      out->append(word);
      continue;
    }
    std::string key(word);
    if (auto found = copy.words.find(key); found != copy.words.end()) {
      out->append(found->second);
      continue;
    }
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
    copy.transliterator->transliterate(text);
    std::string made;
    made.reserve(static_cast<size_t>(text.length()));
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
      const UChar32 c = text.char32At(i);
      made.push_back(c < 0x80 && c != '/' ? static_cast<char>(c) : '_');
    }
    out->append(made);
    if (copy.words.size() >= kMaxWordsKept) {
      copy.words.clear();
    }
    copy.words.emplace(std::move(key), std::move(made));
  }
}

void NameForm::applyToStretch(std::string_view stretch,
                              std::string* out) const {
  if (isAscii(stretch)) {
    out->append(stretch);
    return;
  }
  if (ascii_ != nullptr) {
    transliterate(stretch, out);
    return;
  }
  if (normalization_ == Normalization::kNone) {
    out->append(stretch);
    return;
  }
  const int options = UTF8PROC_STABLE | (normalization_ == Normalization::kNFC
                                             ? UTF8PROC_COMPOSE
                                             : UTF8PROC_DECOMPOSE);
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(stretch.data()),
                   static_cast<utf8proc_ssize_t>(stretch.size()), &mapped,
                   static_cast<utf8proc_option_t>(options));
  // Only memory can run out here: the stretch is valid UTF-8.
  if (n < 0) {
    out->append(stretch);
  } else {
    out->append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  }
  std::free(mapped);
}

}  // namespace tolvasp
