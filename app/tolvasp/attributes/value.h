// The value of a file attribute, what it becomes in a name, and how two
// values compare for ordering. A value comes from inside a file that anyone
// may have written, so what it contributes to a name is sanitised: it never
// adds a directory level, makes "." or "..", or hides a name. Only the
// literal text of a format, which the user wrote, is kept as written.
// Pure and thread-safe.
#ifndef TOLVASP_APP_TOLVASP_ATTRIBUTES_VALUE_H_
#define TOLVASP_APP_TOLVASP_ATTRIBUTES_VALUE_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "app/tolvasp/attributes/variable.h"

namespace tolvasp::attributes {

struct Value {
  ValueKind kind = ValueKind::kText;
  std::string text;    // kText as read; kDigest in lowercase hex
  int64_t number = 0;  // kNumber
  std::tm time{};      // kTime, as it is shown: local time or as written
};

Value textValue(std::string text);
Value numberValue(int64_t n);
Value timeValue(const std::tm& tm);

// The value made safe for a name: leading and trailing spaces and NUL
// padding trimmed; "/", NUL and other control characters (below 0x20, and
// 0x7f) become "_"; the leading dots, with a slash right after them, become
// one "_", so that "." and ".." and "../../etc/x" give "_" "_" and
// "_.._etc_x". Empty when nothing is left: a missing value.
std::string sanitizeValue(std::string_view raw);

// A conversion's output made safe the same way, without trimming (a
// conversion's padding is asked for); starts_component tells whether it
// begins a name or follows a "/" of the format, where a leading dot hides.
std::string sanitizeConversion(std::string_view raw, bool starts_component);

// What var makes of v in a name: its format's literal text as written and
// each conversion sanitised, or the sanitised value without a format. Empty
// when that leaves nothing, which is a missing value.
std::string formatValue(const Variable& var, const Value& v);

// Orders two values: numbers by size, times by the time shown, texts and
// digests by their bytes; a number before a time before a text before a
// digest when kinds differ. Negative, 0 or positive.
int compareValues(const Value& a, const Value& b);

// An EXIF time "YYYY:MM:DD HH:MM:SS" (blank or zero fields are no time), or
// an XMP one "YYYY-MM-DD[THH:MM[:SS]][zone]"; a zone or fraction is
// ignored: such times are used as written. False when it is none of them.
bool parseWrittenTime(std::string_view text, std::tm* tm);

// seconds since the epoch in local time (TZ honoured).
bool localTime(int64_t seconds, std::tm* tm);

}  // namespace tolvasp::attributes

#endif  // TOLVASP_APP_TOLVASP_ATTRIBUTES_VALUE_H_
