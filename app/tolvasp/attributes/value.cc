/*
 * Makes attribute values, turns them into text for a name, orders them, and parses times.
 * formatValue is where the parts meet: texts and digests go through sanitizeValue, the output of
 * each conversion through sanitizeConversion, and both end in replaceUnsafe, while the literal
 * pieces of a format are appended untouched. parseWrittenTime and localTime fill the std::tm that
 * timeValue wraps. compareValues works on the stored values, not on their formatted text.
 */
#include "app/tolvasp/attributes/value.h"

#include <cstdio>
#include <cstring>
#include <tuple>

namespace tolvasp::attributes {
namespace {

// Takes an unsigned char so that bytes from 0x80 up, as in UTF-8 letters, are not negative and
// thus not below 0x20.
bool isUnsafe(unsigned char c) {
  return c == '/' || c < 0x20 || c == 0x7f;
}

// Each unsafe byte of s becomes "_", and its leading dots (with a slash
// right after them) one "_" when it begins a name.
std::string replaceUnsafe(std::string_view s, bool starts_component) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  if (starts_component && !s.empty() && s[0] == '.') {
    // For "../../etc/x" this skips two dots and one slash, and a single "_" stands for them; the
    // loop below then turns the remaining "../etc/x" into ".._etc_x", whose dots no longer lead.
    while (i < s.size() && s[i] == '.') {
      ++i;
    }
    if (i < s.size() && s[i] == '/') {
      ++i;
    }
    out.push_back('_');
  }
  for (; i < s.size(); ++i) {
    out.push_back(isUnsafe(static_cast<unsigned char>(s[i])) ? '_' : s[i]);
  }
  return out;
}

std::string formatTime(const std::string& conversion, const std::tm& tm) {
  char buf[512];
  // A conversion that gives nothing (an empty %p) and one too long for the
  // buffer both return 0; either way nothing is inserted.
  size_t n = std::strftime(buf, sizeof buf, conversion.c_str(), &tm);
  return std::string(buf, n);
}

// conversion must not be empty and must end in its letter, since the length goes in just before
// the last character.
std::string formatNumber(const std::string& conversion, int64_t n) {
  // The conversion letter with the ll length: "%02d" becomes "%02lld".
  std::string spec =
      conversion.substr(0, conversion.size() - 1) + "ll" + conversion.back();
  char buf[1100];
  int len =
      std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<long long>(n));
  if (len < 0) {
    return "";
  }
  // snprintf returns the length the full text would have had, so a width of 2000 gives 2000
  // although buf holds 1099 characters and a NUL; the minimum keeps the copy inside buf.
  return std::string(buf, std::min(static_cast<size_t>(len), sizeof buf - 1));
}

int sign(int64_t d) {
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

bool allDigits(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Expects digits only and checks neither that nor overflow: callers run allDigits first and pass
// at most four characters.
int toInt(std::string_view s) {
  int n = 0;
  for (char c : s) {
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

Value textValue(std::string text) {
  Value v;
  v.kind = ValueKind::kText;
  v.text = std::move(text);
  return v;
}

Value numberValue(int64_t n) {
  Value v;
  v.kind = ValueKind::kNumber;
  v.number = n;
  return v;
}

Value timeValue(const std::tm& tm) {
  Value v;
  v.kind = ValueKind::kTime;
  v.time = tm;
  return v;
}

std::string sanitizeValue(std::string_view raw) {
  auto padding = [](char c) { return c == ' ' || c == '\0'; };
  // Trimming comes before the replacement, or NUL padding would turn into a row of "_". It also
  // brings the dot of " . " to the front, where it is replaced.
  while (!raw.empty() && padding(raw.front())) {
    raw.remove_prefix(1);
  }
  while (!raw.empty() && padding(raw.back())) {
    raw.remove_suffix(1);
  }
  return replaceUnsafe(raw, true);
}

std::string sanitizeConversion(std::string_view raw, bool starts_component) {
  return replaceUnsafe(raw, starts_component);
}

std::string formatValue(const Variable& var, const Value& v) {
  if (v.kind == ValueKind::kText) {
    return sanitizeValue(v.text);
  }
  if (v.kind == ValueKind::kDigest) {
    std::string hex = sanitizeValue(v.text);
    // digits of 0 keeps the whole digest, and so does a count not below its length.
    if (var.digits > 0 && var.digits < hex.size()) {
      hex.resize(var.digits);
    }
    return hex;
  }
  if (var.pieces.empty()) {
    if (v.kind == ValueKind::kNumber) {
      return std::to_string(v.number);
    }
    return sanitizeConversion(formatTime("%Y-%m-%d", v.time), true);
  }
  std::string out;
  for (const FormatPiece& piece : var.pieces) {
    if (piece.literal) {
      out.append(piece.text);
      continue;
    }
    // Conversions have their slashes replaced, so a "/" at the end of out can only come from a
    // literal piece. Looking at out rather than at the previous piece also covers a conversion
    // that gave nothing: the next one still begins the name.
    const bool starts = out.empty() || out.back() == '/';
    out.append(sanitizeConversion(v.kind == ValueKind::kNumber
                                      ? formatNumber(piece.text, v.number)
                                      : formatTime(piece.text, v.time),
                                  starts));
  }
  return out;
}

int compareValues(const Value& a, const Value& b) {
  if (a.kind != b.kind) {
    auto rank = [](ValueKind k) {
      return k == ValueKind::kNumber ? 0
             : k == ValueKind::kTime ? 1
             : k == ValueKind::kText ? 2
                                     : 3;
    };
    return rank(a.kind) < rank(b.kind) ? -1 : 1;
  }
  switch (a.kind) {
    case ValueKind::kNumber:
      return a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
    case ValueKind::kTime: {
      auto key = [](const std::tm& t) {
        // The year comes first and the seconds last, so the tuple compares in calendar order;
        // weekday, day of the year and the daylight flag play no part.
        return std::make_tuple(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour,
                               t.tm_min, t.tm_sec);
      };
      auto ka = key(a.time);
      auto kb = key(b.time);
      return ka < kb ? -1 : (kb < ka ? 1 : 0);
    }
    default:
      return sign(a.text.compare(b.text));
  }
}

bool parseWrittenTime(std::string_view s, std::tm* tm) {
  // "YYYY:MM:DD HH:MM:SS" or "YYYY-MM-DD" with "THH:MM" or "THH:MM:SS".
  if (s.size() < 10) {
    return false;
  }
  const char dsep = s[4];
  if ((dsep != ':' && dsep != '-') || s[7] != dsep) {
    return false;
  }
  std::string_view y = s.substr(0, 4), mo = s.substr(5, 2), d = s.substr(8, 2);
  if (!allDigits(y) || !allDigits(mo) || !allDigits(d)) {
    return false;
  }
  int hour = 0, minute = 0, second = 0;
  std::string_view rest = s.substr(10);
  // The shortest clock is a separator and "HH:MM", six characters. In the dashed form anything
  // else after the date is ignored and the time stays 00:00:00.
  if (!rest.empty() && (rest[0] == ' ' || rest[0] == 'T') && rest.size() >= 6 &&
      rest[3] == ':') {
    std::string_view h = rest.substr(1, 2), mi = rest.substr(4, 2);
    if (!allDigits(h) || !allDigits(mi)) {
      return false;
    }
    hour = toInt(h);
    minute = toInt(mi);
    // Seconds are optional: "T09:10+02:00" has "+" at index 6, so second stays 0. What follows the
    // seconds, such as ".25Z", is never looked at.
    if (rest.size() >= 9 && rest[6] == ':') {
      std::string_view se = rest.substr(7, 2);
      if (!allDigits(se)) {
        return false;
      }
      second = toInt(se);
    }
  } else if (dsep == ':') {
    return false;  // an EXIF time always has its clock
  }
  const int year = toInt(y), month = toInt(mo), day = toInt(d);
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // The weekday and day of the year, for %a or %j, from the calendar alone:
  // timegm takes no zone into account.
  std::tm calendar = t;
  // timegm normalises its argument in place, hence the copy: 31 February 2023 becomes 3 March, and
  // the comparison below notices the changed day and month. Its result is no test for failure,
  // because -1 is also the valid time 1969-12-31 23:59:59.
  timegm(&calendar);
  if (calendar.tm_mday != day || calendar.tm_mon != month - 1) {
    return false;  // "2023:02:31"
  }
  t.tm_wday = calendar.tm_wday;
  t.tm_yday = calendar.tm_yday;
  t.tm_isdst = 0;
  *tm = t;
  return true;
}

bool localTime(int64_t seconds, std::tm* tm) {
  const time_t t = static_cast<time_t>(seconds);
  return localtime_r(&t, tm) != nullptr;
}

}  // namespace tolvasp::attributes
