// The forms a new name may be brought into once its replacement is expanded:
// Unicode normalization (NFC or NFD, through utf8proc) and transliteration to
// ASCII (ICU's "Any-Latin; Latin-ASCII", "Ağaç" to "Agac", "中文" to
// "zhong wen"). Names are byte strings: each stretch of valid UTF-8 is
// brought into the form, and bytes that are not UTF-8 stay as they are.
// Built once per run; apply may be called from any thread, each of which
// transliterates with a copy of its own (ICU's are not thread-safe).
#ifndef TOLVASP_APP_TOLVASP_SEARCH_NAMEFORM_H_
#define TOLVASP_APP_TOLVASP_SEARCH_NAMEFORM_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvasp {

enum class Normalization { kNone, kNFC, kNFD };

// "nfc", "nfd" or "" (none); false for any other text.
bool parseNormalization(std::string_view text, Normalization* out);

class NameForm {
 public:
  // Fails when ICU cannot build the transliteration.
  static Status make(Normalization normalization, bool ascii,
                     std::shared_ptr<const NameForm>* out);
  ~NameForm();
  NameForm(const NameForm&) = delete;
  NameForm& operator=(const NameForm&) = delete;

  // *name in the form, element by element ("/" separates them and is kept).
  // Under --ascii a character ICU leaves outside ASCII becomes "_", as does
  // a "/" it makes, and an element it would turn into nothing, "." or ".."
  // becomes "_": no name is led into another directory or lost.
  void apply(std::string* name) const;

 private:
  struct Transliteration;
  NameForm(Normalization normalization, std::unique_ptr<Transliteration> ascii);
  void applyToElement(std::string_view element, std::string* out) const;
  void applyToStretch(std::string_view stretch, std::string* out) const;
  void transliterate(std::string_view stretch, std::string* out) const;

  const Normalization normalization_;
  // The prototype that each thread copies, once, under clone_mutex_.
  const std::unique_ptr<Transliteration> ascii_;
  const uint64_t id_;
  mutable std::mutex clone_mutex_;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_NAMEFORM_H_
