// Names that other file systems take: memory cards and sticks (FAT, exFAT)
// and Windows shares refuse some characters, a few device names and names
// that end in a space or a period, all of which Linux takes. Plain string
// functions; reentrant.
#ifndef TOLVASP_APP_RENAME_IDENTITY_PORTABLE_H_
#define TOLVASP_APP_RENAME_IDENTITY_PORTABLE_H_

#include <string>
#include <string_view>

namespace tolvasp {

// \ : * ? " < > | and the control characters (below 0x20, and 0x7f).
bool unportableChar(unsigned char c);

// Whether the part of element before its first '.' is a reserved device
// name, in any case: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9
// ("con.tar.gz" is one).
bool reservedName(std::string_view element);

// Whether other file systems take element: no unportable character, no
// reserved name, and no space or period at its end.
bool portableElement(std::string_view element);

// Replaces every unportable character of element with '_'; the length stays.
void replaceUnportableChars(char* element, size_t size);

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_IDENTITY_PORTABLE_H_
