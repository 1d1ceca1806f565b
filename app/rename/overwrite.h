// The overwrite mode of a run (-o) and the one decision it makes: what to do
// with a move whose target is taken. The consumer's report, execution and the
// option summary all ask it here. Plain values; thread-compatible.
#ifndef TOLVASP_APP_RENAME_OVERWRITE_H_
#define TOLVASP_APP_RENAME_OVERWRITE_H_

#include <cstdint>

namespace tolvasp {

// The values of -o, in the order the flag numbers them.
enum class OverwriteMode : int {
  kRefuse = 0,     // a taken target is an error
  kOverwrite = 1,  // a taken target is replaced
  kSkip = 2,       // a move onto a taken target is left out
};

// What happens to a move whose target is taken.
enum class TakenTarget {
  kRefuse,    // a potential error at planning, an error at execution
  kReplace,   // the move goes ahead and replaces the target
  kLeaveOut,  // the move is dropped and the run goes on
};

// The mode of a checked -o value (0, 1 or 2).
inline OverwriteMode overwriteModeFromInt(int64_t value) {
  return static_cast<OverwriteMode>(value);
}

inline TakenTarget onTakenTarget(OverwriteMode mode) {
  switch (mode) {
    case OverwriteMode::kRefuse:
      return TakenTarget::kRefuse;
    case OverwriteMode::kOverwrite:
      return TakenTarget::kReplace;
    case OverwriteMode::kSkip:
      break;
  }
  return TakenTarget::kLeaveOut;
}

// The option summary's words for the mode.
inline const char* overwriteModeName(OverwriteMode mode) {
  switch (onTakenTarget(mode)) {
    case TakenTarget::kRefuse:
      return "reporting error";
    case TakenTarget::kReplace:
      return "overwrite";
    case TakenTarget::kLeaveOut:
      break;
  }
  return "do not rename";
}

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_OVERWRITE_H_
