/*
 * Resolves moves whose new name is taken by numbering that name until a free one turns up.
 * conflictToFix picks the operations by code, and fixConflict then rewrites each one in place. A
 * candidate is checked against state.plannedTargets first and the file system second, and an
 * accepted one joins the set, so results depend on the order of calls. A name passed to
 * claimVacatedTarget is avoided only by fixConflict calls that come after it.
 */
#include "app/tolvasp/search/conflicts.h"

#include <string>
#include <string_view>

#include "app/rename/identity/movecheck.h"
#include "app/rename/identity/pathkey.h"
#include "app/rename/identity/portable.h"
#include "app/rename/identity/suffix.h"
#include "base/pathtext.h"
#include "base/unicode.h"

namespace tolvasp {
namespace {

// The name with the suffix for number, shortened to fit into dir, made
// portable when the run wants that; empty when no stem fits.
std::string fittingName(const Options& opts, NameLimits& limits,
                        std::string_view dir, std::string_view name,
                        int64_t number) {
  // Each pass cuts more from the stem. An empty result ends the loop too, so the caller must test
  // for it.
  for (size_t cut = 0;; ++cut) {
    std::string out = suffixedName(name, opts.ConflictSuffix, number, cut);
    if (opts.Portable) {
      // Done before the length check, so that the name measured is the one returned.
      replaceUnportableChars(out.data(), out.size());
    }
    if (out.empty() || !limits.tooLong(dir, out)) {
      return out;
    }
  }
}

}  // namespace

bool conflictToFix(const operation& op) {
  return op.code == code::kNewPathExisted ||
         op.code == code::kOverwritingNewlyRenamed;
}

Status claimVacatedTarget(const Options& opts, SearchState& state,
                          const operation& op) {
  std::string& key = state.scratch.targetKey;
  if (Status s = pathKey(op.target, &key); !s.ok()) {
    return s;
  }
  // Folded just as in fixConflict, since the set compares keys as plain strings.
  if (opts.PathCaseInsensitive) {
    key = toLower(key);
  }
  state.plannedTargets.insert(key);
  return Status();
}

Status fixConflict(const Options& opts, SearchState& state, operation* op) {
  const bool fold = opts.PathCaseInsensitive;
  const std::string_view dir = directoryPrefix(op->target);
  const std::string name(op->target.substr(dir.size()));
  // Every move onto one name counts on from where the last one stopped.
  int64_t& next = state.nextSuffix[fold ? toLower(op->target) : op->target];
  // A name seen for the first time gets a zero entry from the map, which marks the count as not
  // yet started.
  if (next == 0) {
    next = kFirstSuffixNumber;
  }
  CheckScratch& scratch = state.scratch;
  if (Status s = pathKey(op->source, &scratch.sourceKey); !s.ok()) {
    return s;
  }
  if (fold) {
    scratch.sourceKey = toLower(scratch.sourceKey);
  }
  for (;; ++next) {
    if (next < kFirstSuffixNumber) {
      return Status::error(ErrorKind::kInvalidArgument,
                           "no free suffix is left for " + op->target);
    }
    const std::string fitted =
        fittingName(opts, scratch.nameLimits, dir, name, next);
    if (fitted.empty()) {
      op->code = code::kNameTooLong;
      return Status();
    }
    // The empty case has returned above, so back() has a character to read. Target and planned set
    // stay as they were.
    if (fitted.back() == ' ' || fitted.back() == '.') {
      op->code = fitted.back() == ' ' ? code::kEndingWithSpace
                                      : code::kEndingWithPeriod;
      return Status();
    }
    // COM + 2 is a device name.
    if (opts.Portable && reservedName(fitted)) {
      continue;
    }
    std::string candidate(dir);
    candidate += fitted;
    DirectoryId target_dir;
    if (Status s = pathKey(candidate, &scratch.targetKey, &target_dir);
        !s.ok()) {
      return s;
    }
    if (fold) {
      scratch.targetKey = toLower(scratch.targetKey);
    }
    // Comes before the own-name test: an entry can't keep its name once another move has planned
    // it.
    if (state.plannedTargets.count(scratch.targetKey) > 0) {
      continue;
    }
    // The first free name is the one the entry has: it stays.
    if (scratch.targetKey == scratch.sourceKey) {
      op->target = op->source;
      op->code = code::kUnchanged;
      return Status();
    }
    MoveFindings found;
    if (Status s =
            examineMove(op->source, candidate, {.always_ask = true}, &found);
        !s.ok()) {
      return s;
    }
    if (found.target_taken) {
      continue;
    }
    state.plannedTargets.insert(scratch.targetKey);
    op->target = std::move(candidate);
    op->target_dir = target_dir;
    op->code = code::kOK;
    // With "b (2).txt" and "b (4).txt" present, the first move onto "b.txt" takes 3 and leaves 4
    // here; the second finds 4 taken and gets 5.
    ++next;
    return Status();
  }
}

}  // namespace tolvasp
