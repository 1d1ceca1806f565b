/*
 * Turns a move and its outcome code into one line of report text. String puts the word from
 * codeString, colour included, in brackets and then adds the source and target through
 * appendShown.
 */
#include "app/rename/operation.h"

#include "base/color.h"
#include "base/quote.h"

namespace tolvasp {

std::string codeString(code c) {
  switch (c) {
    case code::kOK:
      return green("OK");
    case code::kUnchanged:
      return yellow("unchanged");
    case code::kNewPathExisted:
      return red("new path existed");
    case code::kOverwritingNewlyRenamed:
      return red("overwriting newly renamed path");
    case code::kMissingTarget:
      return red("missing target");
    case code::kEndingWithSpace:
      return red("new path ending with a space");
    case code::kEndingWithPeriod:
      return red("new path ending with a period");
    case code::kNameTooLong:
      return red("new name too long");
    case code::kValueLeavesSearchPath:
      return red("value leaves the search path");
    case code::kPermissionDenied:
      return red("permission denied");
    case code::kTargetNotEmptyDirectory:
      return red("new path is a non-empty directory");
    case code::kFileOntoDirectory:
      return red("file onto a directory");
    case code::kDirectoryOntoFile:
      return red("directory onto a file");
    case code::kDirectoryOntoDirectory:
      return red("directory onto a directory");
    case code::kMissingValue:
      return red("missing value");
    case code::kSourceMissing:
      return red("source missing");
    case code::kNotPortable:
      return red("not portable");
  }
  // Reached by a value outside the enum, such as 99 cast to code. The switch has no default label,
  // so a compiler that checks enum switches can point out a code added without a word.
  return "undefined code";
}

std::string operation::String() const {
  // One report line per planned move: built in place, not by temporaries.
  const std::string word = codeString(code);
  std::string out;
  // The 7 covers the fixed text "[", "] " and " -> ", 1 + 2 + 4 bytes. A path shown in quoted form
  // can need more, and the string then simply grows.
  out.reserve(word.size() + source.size() + target.size() + 7);
  out += '[';
  out += word;
  out += "] ";
  appendShown(&out, source);
  if (code == code::kMissingValue) {
    out += ": ";  // why, as the check wrote it
  } else {
    out += " -> ";
  }
  appendShown(&out, target);
  return out;
}

}  // namespace tolvasp
