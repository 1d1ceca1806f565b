#include "base/fullcase.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringoptions.h>

namespace tolvasp {
namespace {

// The root locale: no Turkish or Lithuanian rules, whatever the user's.
constexpr char kRootLocale[] = "";

// A mapping that fails (ICU out of memory) leaves the text as it was.
template <typename Map>
void appendMapped(std::string_view text, std::string* out, Map map) {
  const size_t before = out->size();
  icu::StringByteSink<std::string> sink(out);
  UErrorCode error = U_ZERO_ERROR;
  map(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
      error);
  if (U_FAILURE(error)) {
    out->resize(before);
    out->append(text);
  }
}

}  // namespace

void appendUpper(std::string_view text, std::string* out) {
  appendMapped(
      text, out, [](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& e) {
        icu::CaseMap::utf8ToUpper(kRootLocale, 0, src, sink, nullptr, e);
      });
}

void appendLower(std::string_view text, std::string* out) {
  appendMapped(
      text, out, [](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& e) {
        icu::CaseMap::utf8ToLower(kRootLocale, 0, src, sink, nullptr, e);
      });
}

void appendTitle(std::string_view text, std::string* out) {
  // One word, its first character as it stands (no skipping to the first
  // letter), the rest not lowered: no break iterator is needed.
  constexpr uint32_t kOptions = U_TITLECASE_WHOLE_STRING |
                                U_TITLECASE_NO_BREAK_ADJUSTMENT |
                                U_TITLECASE_NO_LOWERCASE;
  appendMapped(text, out,
               [](icu::StringPiece src, icu::ByteSink& sink, UErrorCode& e) {
                 icu::CaseMap::utf8ToTitle(kRootLocale, kOptions, nullptr, src,
                                           sink, nullptr, e);
               });
}

}  // namespace tolvasp
