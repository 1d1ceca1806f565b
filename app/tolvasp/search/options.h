// The settings of one run, built once by getOptions from the parsed command
// line and read-only afterwards, so any thread may read them. What a search
// changes while it runs is its SearchState (searchstate.h).
#ifndef TOLVASP_APP_TOLVASP_SEARCH_OPTIONS_H_
#define TOLVASP_APP_TOLVASP_SEARCH_OPTIONS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/rename/identity/suffix.h"
#include "app/rename/overwrite.h"
#include "app/tolvasp/attributes/variable.h"
#include "app/tolvasp/search/nameform.h"
#include "app/tolvasp/search/regex.h"

namespace tolvasp {

inline constexpr char kVersion[] = "2.15.0";
inline constexpr char kHistoryFileName[] = ".tolvasp_detail.txt";
inline constexpr int64_t kMaxNRWidth = 1000000;

struct Options {
  bool Quiet = false;
  int64_t Verbose = 2;
  bool Version = false;
  bool DryRun = false;
  std::string Pattern;
  std::shared_ptr<const Regex> PatternRe;
  // The -r text as the expansion reads it (see encodeCaseEscapes);
  // ReplacementText is the text as typed, for messages.
  std::string Replacement;
  std::string ReplacementText;
  bool Recursive = false;
  bool IncludingDir = false;
  bool OnlyDir = false;
  int64_t MaxDepth = 0;
  bool IgnoreCase = false;
  bool IgnoreExt = false;
  bool IgnoreErr = false;
  std::vector<std::string> IncludeFilters;
  std::vector<std::string> SkipFilters;
  std::vector<std::string> ExcludeFilters;
  std::vector<std::shared_ptr<const Regex>> IncludeFilterRes;
  std::vector<std::shared_ptr<const Regex>> SkipFilterRes;
  std::vector<std::shared_ptr<const Regex>> ExcludeFilterRes;
  // -S was given: the skip filters are the user's, not the default, and
  // apply to the search paths listed too.
  bool SkipFiltersGiven = false;
  bool ListPath = false;
  std::string ListPathSep = "\n";
  // -0: each listed path ends with a NUL byte, and nothing else is written.
  bool ListPathNull = false;
  bool ListAbsPath = false;
  bool NatureSort = false;
  bool ReplaceWithNR = false;
  // The first {nr}; the search counts on in its own state.
  int64_t StartNum = 1;
  // The zero-padding width of {nr}; NRFormat is its printf form "%0<w>d".
  int64_t NRWidth = 1;
  std::string NRFormat = "%01d";
  // --nr-step: what {nr} advances by; --nr-per-dir: {nr} restarts at
  // StartNum in each source directory.
  int64_t NRStep = 1;
  bool NRPerDir = false;
  // The attribute variables of the replacement, where they stand in
  // Replacement, and the sources they read (attributes::Source).
  std::vector<attributes::Found> Attributes;
  unsigned AttributeSources = 0;
  // --sort: the key the selected entries are ordered by before {nr} is
  // given out; empty for the walk's order. SortVariable is the key as an
  // attribute variable (SortByAttribute), SortReverse a leading "-".
  std::string SortKey;
  bool SortReverse = false;
  bool SortByAttribute = false;
  attributes::Variable SortVariable;
  bool ReplaceWithKV = false;
  std::optional<std::unordered_map<std::string, std::string>> KVs;
  std::string KVFile;
  bool KeepKey = false;
  int64_t KeyCaptIdx = 1;
  std::string KeyMissRepl;
  ::tolvasp::OverwriteMode OverwriteMode = ::tolvasp::OverwriteMode::kRefuse;
  // A target vacated by the run counts as free (-c).
  bool Chains = false;
  // --fix-conflicts: a move onto a taken name, or onto one an earlier move
  // of the run takes, gets the first free name with ConflictSuffix before
  // its extension. Sets Chains.
  bool FixConflicts = false;
  SuffixPattern ConflictSuffix;
  // --portable: every name element a move creates must be one that FAT,
  // exFAT and Windows take.
  bool Portable = false;
  bool PathCaseInsensitive = false;
  bool Undo = false;
  bool ForceUndo = false;
  std::string LastOpDetailFile = kHistoryFileName;
  bool DisableUndo = false;
  bool ClearOpDetailFiles = false;
  // --serial: every move on one thread, one at a time.
  bool Serial = false;
  // --sync: each record reaches the disk before its move.
  bool Sync = false;
  // --keep-runs: the logs kept, this run's included.
  int64_t KeepRuns = 20;
  // --history: list the runs that can be undone.
  bool ShowHistory = false;
  // --keep-replaced: with -o 1, each entry a move replaces is moved aside
  // to a hidden name first, so that undo brings it back.
  bool KeepReplaced = false;
  // --files0-from: the file ("-" for standard input) whose NUL-separated
  // names are the search paths.
  std::string FilesFrom;
  // --normalize and --ascii: the form the new names are brought into once
  // expanded; NewNameForm is present when either is given.
  ::tolvasp::Normalization Normalization = ::tolvasp::Normalization::kNone;
  bool Ascii = false;
  std::shared_ptr<const NameForm> NewNameForm;
  // --edit: the selected entries' new names come from an editor.
  // --renames-from: the file ("-" for standard input) of NUL-separated old
  // and new paths. Either implies Chains.
  bool Edit = false;
  std::string RenamesFrom;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_OPTIONS_H_
