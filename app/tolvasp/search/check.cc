#include "app/tolvasp/search/check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "app/rename/identity/movecheck.h"
#include "app/rename/identity/pathkey.h"
#include "app/tolvasp/search/expand.h"
#include "base/unicode.h"

namespace tolvasp {
namespace {

// What planning found where a move is to be made (see operation).
struct Places {
  DirectoryId source_dir;
  DirectoryId target_dir;
  bool source_is_file = false;
};

// Takes the paths by value: every caller hands them over as its last use.
Status planned(std::string source, std::string target, code c, operation* op,
               bool* ok, const Places& places = Places()) {
  op->source = std::move(source);
  op->target = std::move(target);
  op->code = c;
  op->source_dir = places.source_dir;
  op->target_dir = places.target_dir;
  op->source_is_file = places.source_is_file;
  *ok = true;
  return Status();
}

// The source stays where it is: it is its own target.
Status plannedUnchanged(std::string source, operation* op, bool* ok) {
  std::string target = source;
  return planned(std::move(source), std::move(target), code::kUnchanged, op,
                 ok);
}

// normalizePath, taking over a path that is clean already (as the walk's
// paths are) instead of copying it.
Status normalized(std::string path, std::string* out) {
  if (isCleanPath(path)) {
    *out = std::move(path);
    return Status();
  }
  return normalizePath(path, out);
}

}  // namespace

Status checkOperation(const Options& opts, SearchState& state, std::string path,
                      operation* op, bool* ok, bool source_is_file,
                      const DirectoryListing* listing) {
  TargetClaim claim;
  Status s = checkCandidate(opts, state, std::move(path), op, ok,
                            source_is_file, listing, &claim);
  if (s.ok() && *ok && claim.needed) {
    claimTarget(state, claim, op);
  }
  return s;
}

void claimTarget(SearchState& state, const TargetClaim& claim, operation* op) {
  if (!state.plannedTargets.insert(claim.key, claim.hash).second) {
    op->code = code::kOverwritingNewlyRenamed;
  }
}

Status checkCandidate(const Options& opts, SearchState& state, std::string path,
                      operation* op, bool* ok, bool source_is_file,
                      const DirectoryListing* listing, TargetClaim* claim) {
  *ok = false;
  claim->needed = false;
  if (opts.PatternRe == nullptr) {
    return Status::error(ErrorKind::kInvalidArgument, "no search pattern");
  }
  std::string source;
  Status s = normalized(std::move(path), &source);
  if (!s.ok()) {
    return s;
  }

  // Only the base name is replaced; the directory part is kept as found.
  size_t slash = lastSlash(source);
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string_view dir = std::string_view(source).substr(0, name_start);
  std::string_view base = std::string_view(source).substr(name_start);
  std::string_view stem = base;
  std::string_view ext;
  if (opts.IgnoreExt) {
    size_t dot = base.rfind('.');
    if (dot != std::string_view::npos) {
      stem = base.substr(0, dot);
      ext = base.substr(dot);
    }
  }

  // A plain replacement is made here: its search also says whether the
  // stem matches. The other forms ask first, as they count or look up.
  std::string new_name;
  const bool plain =
      !opts.ListPath && !opts.ReplaceWithNR && !opts.ReplaceWithKV;
  if (plain ? !replaceIfMatches(*opts.PatternRe, stem, opts.Replacement,
                                &new_name)
            : !opts.PatternRe->search(stem)) {
    return Status();
  }
  if (opts.ListPath) {
    return plannedUnchanged(std::move(source), op, ok);
  }

  std::string& source_key = state.sourceKeyRoom;
  Places places;
  places.source_is_file = source_is_file;
  s = pathKey(source, &source_key, &places.source_dir);
  if (!s.ok()) {
    return s;
  }
  if (state.seenSources.has_value() &&
      !state.seenSources->insert(source_key).second) {
    return Status();  // reached again through an earlier search path
  }

  std::string numbered;
  if (opts.ReplaceWithNR) {
    s = replaceNR(opts, state, opts.Replacement, &numbered);
    if (!s.ok()) {
      return s;
    }
  }
  const std::string& tmpl = opts.ReplaceWithNR ? numbered : opts.Replacement;
  bool leaves = false;  // a value leads the new name out of the tree
  if (opts.ReplaceWithKV) {
    bool found = false;
    s = replaceWithKVs(opts, stem, tmpl, &new_name, &found, &leaves);
    if (!s.ok()) {
      return s;
    }
    if (!found) {
      // A key without value and without fallback: left out, and counted.
      ++state.keysMissing;
      if (opts.Verbose == 0) {
        state.keyMissingPaths.push_back(std::move(source));
      }
      return Status();
    }
  } else if (!plain) {
    new_name = replaceAll(*opts.PatternRe, stem, tmpl);
  }
  new_name.append(ext);

  if (new_name == base) {
    return plannedUnchanged(std::move(source), op, ok);
  }
  // Only a key-value file can bring one in; every system call would cut the
  // path there and rename something other than what was checked.
  if (new_name.find('\0') != std::string::npos) {
    return Status::error(
        ErrorKind::kInvalidArgument,
        fmt::format("new name of {} holds a NUL byte", source));
  }

  // Sized exactly: the target is kept as long as its operation.
  std::string joined;
  joined.reserve(dir.size() + new_name.size());
  joined.append(dir);
  joined.append(new_name);
  std::string target;
  // The source is clean, so its directory part and one plain name make a
  // clean path without looking at the rest.
  const bool plain_name = !new_name.empty() && new_name != "." &&
                          new_name != ".." &&
                          new_name.find('/') == std::string::npos;
  if (plain_name) {
    target = std::move(joined);
  } else {
    s = normalized(joined.empty() ? std::string(".") : std::move(joined),
                   &target);
    if (!s.ok()) {
      return s;
    }
  }
  if (new_name.empty()) {
    return planned(std::move(source), std::move(target), code::kMissingTarget,
                   op, ok);
  }
  if (leaves) {
    return planned(std::move(source), std::move(target),
                   code::kValueLeavesSearchPath, op, ok);
  }
  // The listing read the limit of the source's directory, which a name of
  // one element goes into, when the key found that same directory.
  const long dir_limit = plain_name && listing != nullptr
                             ? listing->nameMaxIf(places.source_dir)
                             : -1;
  if (state.nameLimits.tooLong(dir, new_name, dir_limit)) {
    return planned(std::move(source), std::move(target), code::kNameTooLong, op,
                   ok);
  }

  std::string& target_key = state.targetKeyRoom;
  s = pathKey(target, &target_key, &places.target_dir);
  if (!s.ok()) {
    return s;
  }
  // The planned targets are looked up last; their table's slot is loaded
  // meanwhile.
  const uint64_t target_hash = KeySet::hashOf(target_key);
  if (!opts.PathCaseInsensitive) {
    state.plannedTargets.prefetch(target_hash);
  }
  if (target_key == source_key) {
    return planned(std::move(source), std::move(target), code::kUnchanged, op,
                   ok);
  }
  if (!target.empty() && target.back() == '.') {
    return planned(std::move(source), std::move(target),
                   code::kEndingWithPeriod, op, ok);
  }
  if (!target.empty() && target.back() == ' ') {
    return planned(std::move(source), std::move(target), code::kEndingWithSpace,
                   op, ok);
  }

  // Case-insensitive runs always ask the full questions. For a listed file
  // the listing may prove its target free, and the keys are known.
  const bool listed =
      source_is_file && !opts.PathCaseInsensitive && listing != nullptr;
  MoveFindings found;
  s = examineMove(source, target,
                  {.listed_file = source_is_file,
                   .listing_says_free =
                       listed && listing->saysFree(target, &state.listingFrom),
                   .source_key = listed ? std::string_view(source_key) : "",
                   .target_key = listed ? std::string_view(target_key) : "",
                   .always_ask = opts.PathCaseInsensitive},
                  &found);
  const bool taken = found.target_taken;
  if (!s.ok()) {
    return s;
  }
  // A move onto a taken target that goes ahead (replacing it, or as part
  // of a chain) must be one the user may make, as must every free one.
  const bool may_go_ahead =
      !taken || onTakenTarget(opts.OverwriteMode) == TakenTarget::kReplace ||
      opts.Chains;
  if (may_go_ahead &&
      state.moveAccess.denied(source, dir, target, source_is_file, taken)) {
    return planned(std::move(source), std::move(target),
                   code::kPermissionDenied, op, ok, places);
  }
  if (taken) {
    return planned(std::move(source), std::move(target), code::kNewPathExisted,
                   op, ok, places);
  }

  // Bytes that are not valid UTF-8 keep their value under the lower-case
  // mapping, so such keys compare exactly.
  claim->needed = true;
  if (opts.PathCaseInsensitive) {
    target_key = toLower(target_key);
    claim->hash = KeySet::hashOf(target_key);
  } else {
    claim->hash = target_hash;
  }
  claim->key = target_key;
  return planned(std::move(source), std::move(target), code::kOK, op, ok,
                 places);
}

}  // namespace tolvasp
