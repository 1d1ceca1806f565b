// The operation check: decides whether a candidate found by the path search
// takes part in the run, computes its new path and classifies the planned
// rename with a code. It advances the number, fills the seen sources and the
// planned targets of the SearchState on the walk's thread, without locks;
// checkCandidate checks on other threads without them.
#ifndef TOLVASP_APP_TOLVASP_SEARCH_CHECK_H_
#define TOLVASP_APP_TOLVASP_SEARCH_CHECK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rename/operation.h"
#include "app/tolvasp/search/listing.h"
#include "app/tolvasp/search/options.h"
#include "app/tolvasp/search/searchstate.h"
#include "base/status.h"

namespace tolvasp {

// Checks the candidate path. *ok false: the candidate takes no part (no
// match, already seen, or a key without value, which state counts and, at
// verbosity 0, lists); *op is then meaningless.
// *ok true: *op holds the normalized source, the target and the code, and
// for a move the directories of both ends as the keys resolved them (the
// target's missing when it is yet to be made) and source_is_file. A
// non-OK Status is fatal for the run (a path that cannot be normalized or
// keyed, {nr} overflow, a forbidden move, an undecidable target, a bad key
// capture index); the number, the seen sources and the planned targets of
// state may have grown by then. source_is_file: the walk has just read from
// the directory listing that path is there and no directory (the search
// moves nothing meanwhile). listing: that walk's complete listing of the
// directory holding path, which may answer for the target instead of a
// status query.
Status checkOperation(const Options& opts, SearchState& state, std::string path,
                      operation* op, bool* ok, bool source_is_file = false,
                      const DirectoryListing* listing = nullptr);

// Whether the run reads the entries' attributes: for its replacement or
// its order.
bool readsAttributes(const Options& opts);

// What the attribute variables of the run (opts.Attributes) and its sort
// key give for the file at path, the file read once: e->texts in the order
// of the variables, or e->missing, why one has no value; the sort key in
// e->key (e->has_key false when the entry has none). Touches nothing else, so
// any thread may call it.
void resolveAttributes(const Options& opts, const std::string& path,
                       SelectedEntry* e);

// Orders the entries a sorted run selected by its key (opts.SortKey), in a
// stable sort: ties keep the walk's order; reversed by opts.SortReverse.
// Entries without a value for the key come last, in the walk's order.
// The walk's order is that of SelectedEntry::walked, which "name" sorts by.
void sortSelected(const Options& opts, std::vector<SelectedEntry>* entries);

// The rest of the check of an entry that a sorted run selected, now that
// the whole search is in and the entries are in their order: the number,
// the new name, the target and its code, as checkOperation gives them.
Status checkSelected(const Options& opts, SearchState& state,
                     SelectedEntry&& entry, operation* op, bool* ok);

// The one step of a check that depends on the candidates checked before:
// whether the target's key is among the targets planned so far.
struct TargetClaim {
  bool needed = false;   // *op is OK unless the key is planned already
  std::string_view key;  // as the planned targets keep it
  uint64_t hash = 0;     // KeySet::hashOf(key)
};

// Shown only for a search whose checks depend on one another through
// nothing but the planned targets: it numbers nothing, looks no keys up
// (whose misses it counts), lists nothing, and no source can be reached
// twice (no seen sources). The checks of one directory's files may then run
// on several threads, with their claims made in the files' order.
class IndependentChecks {
 public:
  // Empty when a check of this search depends on those before it.
  static std::optional<IndependentChecks> of(const Options& opts,
                                             const SearchState& state);
  const Options& options() const { return *opts_; }

 private:
  explicit IndependentChecks(const Options& opts) : opts_(&opts) {}
  const Options* opts_;
};

// checkOperation of a listed file up to its claim, on any thread, with that
// thread's scratch in place of the search's state, which it never sees: an
// OK move sets *claim instead of entering the planned targets, and
// claim->key lies in scratch, valid until its next check.
Status checkCandidate(const IndependentChecks& checks, CheckScratch& scratch,
                      std::string path, operation* op, bool* ok,
                      const DirectoryListing* listing, TargetClaim* claim);

// The check of a move given as its two paths (an edited list of names, a
// rename list) in place of a found entry and a replacement, up to what
// depends on the moves before it: the same codes and target tests as
// checkOperation's, with kSourceMissing for a source that is not there. On
// any thread, with that thread's scratch. *op is always set; *source_key
// gets the source's key ("" for a missing source) and *target_key the
// claim's key, which claim->key then views. Fails as checkOperation does.
Status checkGivenMove(const Options& opts, CheckScratch& scratch,
                      std::string source, std::string target, operation* op,
                      std::string* source_key, std::string* target_key,
                      TargetClaim* claim);

// The rest of that check, in the order of the moves on one thread: a source
// planned before in state is refused ("source given twice: %s"; state's
// seenSources must be present), and a needed claim is entered.
Status settleGivenMove(SearchState& state, const std::string& source_key,
                       const TargetClaim& claim, operation* op);

// Enters a needed claim's key into the planned targets; a key there already
// makes *op a kOverwritingNewlyRenamed.
void claimTarget(SearchState& state, const TargetClaim& claim, operation* op);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_SEARCH_CHECK_H_
