// The state of one search, in two parts. SearchState is what ties each check
// to those before it (the next {nr} number, the sources already planned, the
// targets planned so far): the run driver creates one for a search and passes
// it beside the read-only Options to the walk, the operation check and the
// {nr} expansion, and it is written on the walk's thread only. CheckScratch
// is what one checking thread keeps for itself from one check to the next;
// the walk's thread has the one in its SearchState, every other thread that
// checks has its own and never sees a SearchState. The consumer sees neither.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_SEARCHSTATE_H_
#define TOLVASP_APP_TOLVASP_SEARCH_SEARCHSTATE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/rename/identity/namelimit.h"
#include "app/rename/planning/access.h"
#include "app/tolvasp/attributes/value.h"
#include "app/tolvasp/search/keyset.h"

namespace tolvasp {

inline constexpr size_t kPlannedTargetsCapacity = 1024;

// A cache line: what one thread writes at every check must not share one
// with what another thread writes.
inline constexpr size_t kCacheLine = 64;

// Memos of the directories one thread's checks have met, and the room of
// the keys of the check under way, reused from one candidate to the next
// instead of allocated for each. Written at every check, so it has its
// cache lines to itself: the scratches of a directory's threads lie side by
// side, and the walk's lies next to what the consumer writes.
struct alignas(kCacheLine) CheckScratch {
  // The file systems' name-length limits met so far.
  NameLimits nameLimits;
  // What the user may change in the directories met so far.
  MoveAccess moveAccess;
  std::string sourceKey;
  std::string targetKey;
  // Where the last search of a directory listing ended.
  size_t listingFrom = 0;
};

// An entry the search selected for a sorted run, held until the whole
// search is in: the texts its attribute variables gave (or why one has no
// value), read once, and the value it is sorted by.
struct SelectedEntry {
  std::string path;
  size_t walked = 0;  // its place in the search's order
  std::vector<std::string> texts;
  std::string missing;  // why a variable has no value; empty when all have
  bool has_key = false;
  attributes::Value key;
};

struct SearchState {
  // Numbering starts at start_num (the -n value); no source is tracked.
  explicit SearchState(int64_t start_num) : NextNum(start_num) {
    plannedTargets.reserve(kPlannedTargetsCapacity);
  }

  // The next {nr}; past INT64_MAX it turns negative, which the next numbered
  // candidate refuses.
  int64_t NextNum;
  // Path keys of sources already planned; present only when the driver
  // expects an entry to be reached twice.
  std::optional<std::unordered_set<std::string>> seenSources;
  // The target keys of the renames that got code OK (lowercased when paths
  // are case-insensitive).
  KeySet plannedTargets;
  // Candidates left out for a key without value and without fallback, and
  // their paths when the run lists each one (verbosity 0).
  int64_t keysMissing = 0;
  std::vector<std::string> keyMissingPaths;
  // Present for a sorted run (--sort): the check stops once an entry is
  // selected and keeps it here; checkSelected finishes them in order.
  std::optional<std::vector<SelectedEntry>> selected;
  // The next {nr} of each source directory (--nr-per-dir).
  std::unordered_map<std::string, int64_t> dirNumbers;
  // --fix-conflicts: the next suffix number to try for each taken target.
  std::unordered_map<std::string, int64_t> nextSuffix;
  // The walk thread's own.
  CheckScratch scratch;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_SEARCHSTATE_H_
