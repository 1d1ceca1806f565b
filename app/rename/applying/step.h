// One move step of a rename run: the move checked again, the overwrite
// mode applied to a target that is taken now, missing parent directories
// made, and the rename in the directories planning found. It records and
// shows nothing: the drivers of execution write the log around it and tell
// the observer. Safe on several threads, each with its own MoveDirectories.
#ifndef TOLVASP_APP_RENAME_APPLYING_STEP_H_
#define TOLVASP_APP_RENAME_APPLYING_STEP_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/rename/applying/move.h"
#include "app/rename/applying/recorder.h"
#include "app/rename/operation.h"
#include "app/rename/overwrite.h"
#include "base/status.h"

namespace tolvasp {

// What a step found before its rename.
struct PreparedMove {
  // The report said the target would be overwritten, and the mode does.
  bool may_replace = false;
  bool replace = false;   // and an entry is at the target now
  bool left_out = false;  // the mode leaves the move out: nothing to make
  bool source_is_dir = false;
  struct stat source_st = {};  // when source_is_dir
  // The target's directory was taken as found for the move before: should
  // it fail to open, it is looked for (and made) as for any move.
  bool directory_unchecked = false;
};

// What a step's rename came to.
struct MoveOutcome {
  bool made = false;      // the move was made
  bool replaced = false;  // and replaced an entry
  // An entry appeared at the target after the checks and the mode leaves
  // the move out: nothing moved, a record written for it is to go.
  bool left_out = false;
};

// Makes the directory op's target goes into, and its missing ancestors, as
// the step's preparation would (the same checks of what planning found);
// an existing one is fine. Each directory made is reported to dirs, and
// written down by recorder first when there is one. With unchecked, the one
// found for the last move of dirs is not looked for again, and *unchecked
// tells whether it was.
Status makeTargetDirectory(const operation& op, MoveDirectories& dirs,
                           MoveRecorder* recorder, bool* unchecked = nullptr);

class MoveStep {
 public:
  // Each directory made for a target is written down by recorder first,
  // when there is one.
  explicit MoveStep(OverwriteMode mode, MoveRecorder* recorder = nullptr)
      : mode_(mode), recorder_(recorder) {}

  // The checks (examineMove), the mode's decision on a taken target and the
  // target's missing directories. On failure nothing is to be moved; with
  // ready->left_out the move is left out.
  Status prepare(const operation& op, MoveDirectories& dirs,
                 PreparedMove* ready) const;
  // The rename of a prepared move, made so that the kernel refuses to
  // replace an entry unless ready.replace; an entry that appeared at the
  // target meanwhile meets the mode as one the checks found (in mode 1 the
  // kernel's EEXIST). A directory moved is reported to dirs.
  Status make(const operation& op, const PreparedMove& ready,
              MoveDirectories& dirs, MoveOutcome* out) const;

 private:
  Status takenTarget(const operation& op, bool may_replace,
                     bool* leave_out) const;

  const OverwriteMode mode_;
  MoveRecorder* const recorder_;
};

// How the hidden name of an entry kept aside begins.
inline constexpr std::string_view kKeptName = ".tolvasp-replaced-";

// Moves the entry at op.target, which op is to replace, aside to a hidden
// name beside it ("<kKeptName><n>.<name>", the first n from *next on that
// is free, *next then past it), written down by recorder before the move:
// a no-replace rename in the directory planning found. *hidden is the path
// it is kept at. Fails with the recorder's errors or "keep <target>:
// <reason>", the record taken back; nothing is moved then.
Status setReplacedAside(const operation& op, MoveDirectories& dirs,
                        MoveRecorder& recorder, uint64_t* next,
                        std::string* hidden);

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_APPLYING_STEP_H_
