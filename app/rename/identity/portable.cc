/*
 * Judges a file name by its bytes alone, without asking any file system, and rewrites the bytes
 * that would be refused. portableElement joins the per-byte test, the device-name test and a check
 * of the last byte. The replacement shares only the per-byte test, so a rewritten name can still
 * fail: "con" and "a." come out unchanged.
 */
#include "app/rename/identity/portable.h"

#include <array>

namespace tolvasp {

bool unportableChar(unsigned char c) {
  switch (c) {
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      // Bytes from 0x80 up pass, so UTF-8 text stays whole.
      return c < 0x20 || c == 0x7f;
  }
}

bool reservedName(std::string_view element) {
  const std::string_view stem = element.substr(0, element.find('.'));
  auto upper = [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  };
  if (stem.size() == 3) {
    static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN",
                                                                 "AUX", "NUL"};
    for (std::string_view device : kDevices) {
      if (upper(stem[0]) == device[0] && upper(stem[1]) == device[1] &&
          upper(stem[2]) == device[2]) {
        return true;
      }
    }
    return false;
  }
  // The size is tested first so that stem[3] exists; "COM10" fails on size, "COM0" on its digit.
  if (stem.size() != 4 || stem[3] < '1' || stem[3] > '9') {
    return false;
  }
  const char a = upper(stem[0]);
  const char b = upper(stem[1]);
  const char c = upper(stem[2]);
  return (a == 'C' && b == 'O' && c == 'M') ||
         (a == 'L' && b == 'P' && c == 'T');
}

bool portableElement(std::string_view element) {
  for (unsigned char c : element) {
    if (unportableChar(c)) {
      return false;
    }
  }
  return !reservedName(element) &&
         (element.empty() || (element.back() != ' ' && element.back() != '.'));
}

void replaceUnportableChars(char* element, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (unportableChar(static_cast<unsigned char>(element[i]))) {
      element[i] = '_';
    }
  }
}

}  // namespace tolvasp
