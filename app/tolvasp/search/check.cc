#include "app/tolvasp/search/check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "app/rename/identity/movecheck.h"
#include "app/rename/identity/pathkey.h"
#include "app/rename/identity/portable.h"
#include "app/tolvasp/attributes/reader.h"
#include "app/tolvasp/search/expand.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "natorder/natorder.h"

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

// One candidate on its way through the check: what the steps below have
// found so far. The steps run in the order they are written; each either
// leaves the candidate to the next or settles it.
struct Candidate {
  Candidate(const Options& o, CheckScratch& thread_scratch, bool source_is_file,
            const DirectoryListing* listed)
      : opts(o), scratch(thread_scratch), listing(listed) {
    places.source_is_file = source_is_file;
  }

  const Options& opts;
  CheckScratch& scratch;
  // The listing of the directory holding the source, when the walk read
  // one; it may answer for the target instead of a status query.
  const DirectoryListing* listing;
  std::string source;  // normalized
  // Only the base name is replaced; the directory part is kept as found.
  std::string_view dir;
  std::string_view base;
  std::string_view stem;  // base, or without its extension (IgnoreExt)
  std::string_view ext;
  std::string new_name;
  std::string target;
  // new_name is one element, which goes right into dir.
  bool plain_name = false;
  Places places;
  uint64_t target_hash = 0;  // KeySet::hashOf(scratch.targetKey)
};

// A replacement that is neither numbered nor looked up, nor a listing: it
// is made while the stem is searched.
bool plainReplacement(const Options& opts) {
  return !opts.ListPath && !opts.ReplaceWithNR && !opts.ReplaceWithKV &&
         opts.Attributes.empty();
}

// The source normalized and its name taken apart, and whether its stem
// matches. A plain replacement is made here: its search also says whether
// the stem matches. The other forms ask first, as they count or look up.
Status readSource(Candidate& c, std::string path, bool* matches) {
  *matches = false;
  if (c.opts.PatternRe == nullptr) {
    return Status::error(ErrorKind::kInvalidArgument, "no search pattern");
  }
  Status s = normalized(std::move(path), &c.source);
  if (!s.ok()) {
    return s;
  }
  size_t slash = lastSlash(c.source);
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  c.dir = std::string_view(c.source).substr(0, name_start);
  c.base = std::string_view(c.source).substr(name_start);
  c.stem = c.base;
  if (c.opts.IgnoreExt) {
    size_t dot = c.base.rfind('.');
    if (dot != std::string_view::npos) {
      c.stem = c.base.substr(0, dot);
      c.ext = c.base.substr(dot);
    }
  }
  *matches = plainReplacement(c.opts)
                 ? replaceIfMatches(*c.opts.PatternRe, c.stem,
                                    c.opts.Replacement, &c.new_name)
                 : c.opts.PatternRe->search(c.stem);
  return Status();
}

Status keySource(Candidate& c) {
  return pathKey(c.source, &c.scratch.sourceKey, &c.places.source_dir);
}

// The steps below that only numbered, looked-up or overlapping searches take
// are kept out of line: inlined into checkOperation they crowd the plain
// replacement's path out of the instruction cache, which costs the planning
// of many small directories some 4%.

// False when the source was reached already through an earlier search path.
[[gnu::noinline]] bool firstReached(SearchState& state,
                                    const std::string& source_key) {
  return !state.seenSources.has_value() ||
         state.seenSources->insert(source_key).second;
}

// The new name of a numbered, looked-up or attribute replacement, which
// depend on the candidates before or on the file. *found false: a key
// without value and without fallback. *leaves: a value leads the new name
// out of the tree. texts: what the attribute variables gave.
[[gnu::noinline]] Status replaceInOrder(Candidate& c, SearchState& state,
                                        const std::vector<std::string>& texts,
                                        bool* found, bool* leaves) {
  const Options& opts = c.opts;
  *found = true;
  *leaves = false;
  std::string number;
  if (opts.ReplaceWithNR) {
    Status s = takeNR(opts, state, c.dir, &number);
    if (!s.ok()) {
      return s;
    }
  }
  std::string numbered;
  if (!opts.Attributes.empty()) {
    numbered =
        insertAttributes(opts, texts, opts.ReplaceWithNR ? &number : nullptr);
  } else if (opts.ReplaceWithNR) {
    // The number is expanded as a template against the symbol's match;
    // being digits only, it comes out unchanged.
    numbered = replaceAll(nrSymbolRe(), opts.Replacement, number);
  }
  const bool inserted = opts.ReplaceWithNR || !opts.Attributes.empty();
  const std::string& tmpl = inserted ? numbered : opts.Replacement;
  if (opts.ReplaceWithKV) {
    return replaceWithKVs(opts, c.stem, tmpl, &c.new_name, found, leaves);
  }
  if (!plainReplacement(opts)) {
    c.new_name = replaceAll(*opts.PatternRe, c.stem, tmpl);
  }
  return Status();
}

// A key without value and without fallback: left out, and counted.
[[gnu::noinline]] void countKeyMissing(SearchState& state, const Options& opts,
                                       std::string source) {
  ++state.keysMissing;
  if (opts.Verbose == 0) {
    state.keyMissingPaths.push_back(std::move(source));
  }
}

// The target: the directory part and the new name (which ext has joined).
Status joinTarget(Candidate& c) {
  const std::string& new_name = c.new_name;
  // Only a key-value file can bring one in; every system call would cut the
  // path there and rename something other than what was checked.
  if (new_name.find('\0') != std::string::npos) {
    return Status::error(
        ErrorKind::kInvalidArgument,
        fmt::format("new name of {} holds a NUL byte", c.source));
  }
  // Sized exactly: the target is kept as long as its operation.
  std::string joined;
  joined.reserve(c.dir.size() + new_name.size());
  joined.append(c.dir);
  joined.append(new_name);
  // The source is clean, so its directory part and one plain name make a
  // clean path without looking at the rest.
  c.plain_name = !new_name.empty() && new_name != "." && new_name != ".." &&
                 new_name.find('/') == std::string::npos;
  if (c.plain_name) {
    c.target = std::move(joined);
    return Status();
  }
  return normalized(joined.empty() ? std::string(".") : std::move(joined),
                    &c.target);
}

// What the new name alone settles.
std::optional<code> nameVerdict(Candidate& c, bool leaves) {
  if (c.new_name.empty()) {
    return code::kMissingTarget;
  }
  if (leaves) {
    return code::kValueLeavesSearchPath;
  }
  // The listing read the limit of the source's directory, which a name of
  // one element goes into, when the key found that same directory.
  const long dir_limit = c.plain_name && c.listing != nullptr
                             ? c.listing->nameMaxIf(c.places.source_dir)
                             : -1;
  if (c.scratch.nameLimits.tooLong(c.dir, c.new_name, dir_limit)) {
    return code::kNameTooLong;
  }
  return std::nullopt;
}

// The target's key. The planned targets, when given, are looked up last;
// their table's slot is loaded meanwhile.
Status keyTarget(Candidate& c, const KeySet* planned_targets) {
  Status s = pathKey(c.target, &c.scratch.targetKey, &c.places.target_dir);
  if (!s.ok()) {
    return s;
  }
  c.target_hash = KeySet::hashOf(c.scratch.targetKey);
  if (planned_targets != nullptr && !c.opts.PathCaseInsensitive) {
    planned_targets->prefetch(c.target_hash);
  }
  return Status();
}

// What the target's path and key settle.
std::optional<code> targetVerdict(const Candidate& c) {
  if (c.scratch.targetKey == c.scratch.sourceKey) {
    return code::kUnchanged;
  }
  if (!c.target.empty() && c.target.back() == '.') {
    return code::kEndingWithPeriod;
  }
  if (!c.target.empty() && c.target.back() == ' ') {
    return code::kEndingWithSpace;
  }
  return std::nullopt;
}

// Whether something is at the target. Case-insensitive runs always ask the
// full questions. For a listed file the listing may prove its target free,
// and the keys are known.
Status examineTarget(Candidate& c, bool* taken) {
  const Options& opts = c.opts;
  const bool source_is_file = c.places.source_is_file;
  const bool listed =
      source_is_file && !opts.PathCaseInsensitive && c.listing != nullptr;
  MoveFindings found;
  Status s = examineMove(
      c.source, c.target,
      {.listed_file = source_is_file,
       .listing_says_free =
           listed && c.listing->saysFree(c.target, &c.scratch.listingFrom),
       .target_directory_missing =
           listed && c.places.target_dir.state == DirectoryId::State::kMissing,
       .source_key = listed ? std::string_view(c.scratch.sourceKey) : "",
       .target_key = listed ? std::string_view(c.scratch.targetKey) : "",
       .always_ask = opts.PathCaseInsensitive},
      &found);
  *taken = found.target_taken;
  return s;
}

// What the user may do and what is at the target settle. A move onto a
// taken target that goes ahead (replacing it, or as part of a chain) must
// be one the user may make, as must every free one.
std::optional<code> moveVerdict(Candidate& c, bool taken) {
  const Options& opts = c.opts;
  const bool may_go_ahead =
      !taken || onTakenTarget(opts.OverwriteMode) == TakenTarget::kReplace ||
      opts.Chains;
  if (may_go_ahead &&
      c.scratch.moveAccess.denied(c.source, c.dir, c.target,
                                  c.places.source_is_file, taken)) {
    return code::kPermissionDenied;
  }
  if (taken) {
    return code::kNewPathExisted;
  }
  return std::nullopt;
}

// The claim of an OK move's target key. Bytes that are not valid UTF-8 keep
// their value under the lower-case mapping, so such keys compare exactly.
void stakeClaim(Candidate& c, TargetClaim* claim) {
  std::string& target_key = c.scratch.targetKey;
  claim->needed = true;
  if (c.opts.PathCaseInsensitive) {
    target_key = toLower(target_key);
    claim->hash = KeySet::hashOf(target_key);
  } else {
    claim->hash = c.target_hash;
  }
  claim->key = target_key;
}

// The name elements of the target that the move creates, as [begin, end)
// offsets into it: its last element and each missing directory above it.
// A plain name goes into the source's directory, which is there, as does a
// target whose directory the target's key found.
std::vector<std::pair<size_t, size_t>> createdElements(const Candidate& c) {
  const std::string& target = c.target;
  std::vector<std::pair<size_t, size_t>> out;
  size_t end = target.size();
  const bool dir_found =
      c.plain_name || c.places.target_dir.state == DirectoryId::State::kFound;
  while (end > 0) {
    const size_t slash = target.rfind('/', end - 1);
    const size_t begin = slash == std::string::npos ? 0 : slash + 1;
    out.emplace_back(begin, end);
    if (dir_found || slash == std::string::npos || slash == 0) {
      break;
    }
    struct stat st;
    if (::lstat(target.substr(0, slash).c_str(), &st) == 0) {
      break;
    }
    end = slash;
  }
  return out;
}

// --portable with --fix-conflicts: the characters other file systems refuse
// become '_' in what the move creates, before the target is keyed.
void makePortable(Candidate& c) {
  for (const auto& [begin, end] : createdElements(c)) {
    replaceUnportableChars(c.target.data() + begin, end - begin);
  }
  if (c.plain_name) {
    replaceUnportableChars(c.new_name.data(), c.new_name.size());
  }
}

// --portable: a name element the move creates that other file systems
// refuse.
std::optional<code> portableVerdict(const Candidate& c) {
  for (const auto& [begin, end] : createdElements(c)) {
    if (!portableElement(
            std::string_view(c.target).substr(begin, end - begin))) {
      return code::kNotPortable;
    }
  }
  return std::nullopt;
}

// The form brought to the last element of a given new path.
void applyToLastElement(const NameForm& form, std::string* path) {
  const size_t slash = lastSlash(*path);
  const size_t begin = slash == std::string::npos ? 0 : slash + 1;
  std::string name = path->substr(begin);
  form.apply(&name);
  path->replace(begin, std::string::npos, name);
}

// The check of a candidate whose new name is made, up to its claim.
Status checkMove(Candidate& c, bool leaves, const KeySet* planned_targets,
                 operation* op, bool* ok, TargetClaim* claim) {
  c.new_name.append(c.ext);
  // Before any verdict, so that names made equal by the form collide as
  // any two onto one target do.
  if (c.opts.NewNameForm != nullptr) {
    c.opts.NewNameForm->apply(&c.new_name);
  }
  if (c.new_name == c.base) {
    return plannedUnchanged(std::move(c.source), op, ok);
  }
  Status s = joinTarget(c);
  if (!s.ok()) {
    return s;
  }
  if (c.opts.Portable && c.opts.FixConflicts) {
    makePortable(c);
  }
  std::optional<code> verdict = nameVerdict(c, leaves);
  if (!verdict) {
    s = keyTarget(c, planned_targets);
    if (!s.ok()) {
      return s;
    }
    verdict = targetVerdict(c);
  }
  if (!verdict && c.opts.Portable) {
    verdict = portableVerdict(c);
  }
  if (verdict) {
    return planned(std::move(c.source), std::move(c.target), *verdict, op, ok);
  }
  bool taken = false;
  s = examineTarget(c, &taken);
  if (!s.ok()) {
    return s;
  }
  verdict = moveVerdict(c, taken);
  if (!verdict) {
    stakeClaim(c, claim);
  }
  return planned(std::move(c.source), std::move(c.target),
                 verdict.value_or(code::kOK), op, ok, c.places);
}

}  // namespace

namespace {

// The check of a candidate from its new name on, its attributes read.
Status finishCheck(Candidate& c, SearchState& state, const SelectedEntry& e,
                   operation* op, bool* ok) {
  if (!e.missing.empty()) {
    return planned(std::move(c.source), e.missing, code::kMissingValue, op, ok);
  }
  bool found = true;
  bool leaves = false;
  Status s = replaceInOrder(c, state, e.texts, &found, &leaves);
  if (!s.ok()) {
    return s;
  }
  if (!found) {
    countKeyMissing(state, c.opts, std::move(c.source));
    return Status();
  }
  TargetClaim claim;
  s = checkMove(c, leaves, &state.plannedTargets, op, ok, &claim);
  if (s.ok() && *ok && claim.needed) {
    claimTarget(state, claim, op);
  }
  return s;
}

}  // namespace

bool readsAttributes(const Options& opts) {
  return !opts.Attributes.empty() || opts.SortByAttribute;
}

void resolveAttributes(const Options& opts, const std::string& path,
                       SelectedEntry* e) {
  unsigned sources = opts.AttributeSources;
  if (opts.SortByAttribute) {
    sources |= opts.SortVariable.sources();
  }
  attributes::FileReader reader(path, sources);
  e->texts.clear();
  e->texts.reserve(opts.Attributes.size());
  for (const attributes::Found& f : opts.Attributes) {
    attributes::Resolution r = attributes::resolve(f.var, reader);
    if (!r.found) {
      e->missing = std::move(r.reason);
      e->texts.clear();
      return;
    }
    e->texts.push_back(std::move(r.text));
  }
  if (opts.SortByAttribute) {
    // An entry without a value for the key is not held up: it goes last.
    attributes::Resolution r = attributes::resolve(opts.SortVariable, reader);
    e->has_key = r.found;
    if (r.found) {
      e->key = std::move(r.value);
    }
  }
}

Status checkOperation(const Options& opts, SearchState& state, std::string path,
                      operation* op, bool* ok, bool source_is_file,
                      const DirectoryListing* listing) {
  *ok = false;
  Candidate c(opts, state.scratch, source_is_file, listing);
  bool matches = false;
  Status s = readSource(c, std::move(path), &matches);
  if (!s.ok() || !matches) {
    return s;
  }
  if (opts.ListPath) {
    return plannedUnchanged(std::move(c.source), op, ok);
  }
  s = keySource(c);
  if (!s.ok() || !firstReached(state, state.scratch.sourceKey)) {
    return s;
  }
  SelectedEntry entry;
  if (state.selected.has_value()) {
    // Its attributes are read with the others' once the search is in.
    entry.path = std::move(c.source);
    state.selected->push_back(std::move(entry));
    return Status();
  }
  if (readsAttributes(opts)) {
    resolveAttributes(opts, c.source, &entry);
  }
  return finishCheck(c, state, entry, op, ok);
}

void sortSelected(const Options& opts, std::vector<SelectedEntry>* entries) {
  auto compare = [&](const SelectedEntry& a, const SelectedEntry& b) -> int {
    if (opts.SortByAttribute) {
      if (a.has_key != b.has_key) {
        return a.has_key ? -1 : 1;
      }
      return a.has_key ? attributes::compareValues(a.key, b.key) : 0;
    }
    if (opts.SortKey == "natural") {
      if (natorder::Less(a.path, b.path, opts.IgnoreCase)) {
        return -1;
      }
      return natorder::Less(b.path, a.path, opts.IgnoreCase) ? 1 : 0;
    }
    // name: the search's order
    return a.walked < b.walked ? -1 : (a.walked > b.walked ? 1 : 0);
  };
  std::stable_sort(
      entries->begin(), entries->end(),
      [&](const SelectedEntry& a, const SelectedEntry& b) {
        const int order = compare(a, b);
        const bool keyless = opts.SortByAttribute && (!a.has_key || !b.has_key);
        return opts.SortReverse && !keyless ? order > 0 : order < 0;
      });
}

Status checkSelected(const Options& opts, SearchState& state,
                     SelectedEntry&& entry, operation* op, bool* ok) {
  *ok = false;
  Candidate c(opts, state.scratch, /*source_is_file=*/false, nullptr);
  bool matches = false;
  Status s = readSource(c, std::move(entry.path), &matches);
  if (!s.ok() || !matches) {
    return s;
  }
  s = keySource(c);
  if (!s.ok()) {
    return s;
  }
  return finishCheck(c, state, entry, op, ok);
}

std::optional<IndependentChecks> IndependentChecks::of(
    const Options& opts, const SearchState& state) {
  if (opts.ReplaceWithNR || opts.ReplaceWithKV || opts.ListPath ||
      !opts.Attributes.empty() || opts.SortByAttribute ||
      state.seenSources.has_value() || state.selected.has_value()) {
    return std::nullopt;
  }
  return IndependentChecks(opts);
}

Status checkCandidate(const IndependentChecks& checks, CheckScratch& scratch,
                      std::string path, operation* op, bool* ok,
                      const DirectoryListing* listing, TargetClaim* claim) {
  *ok = false;
  claim->needed = false;
  Candidate c(checks.options(), scratch, /*source_is_file=*/true, listing);
  bool matches = false;
  Status s = readSource(c, std::move(path), &matches);
  if (!s.ok() || !matches) {
    return s;
  }
  s = keySource(c);
  if (!s.ok()) {
    return s;
  }
  // The replacement is plain, made by readSource; no source is seen twice.
  return checkMove(c, /*leaves=*/false, /*planned_targets=*/nullptr, op, ok,
                   claim);
}

Status checkGivenMove(const Options& opts, CheckScratch& scratch,
                      std::string source, std::string target, operation* op,
                      std::string* source_key, std::string* target_key,
                      TargetClaim* claim) {
  claim->needed = false;
  source_key->clear();
  Candidate c(opts, scratch, /*source_is_file=*/false, nullptr);
  Status s = normalized(std::move(source), &c.source);
  if (!s.ok()) {
    return s;
  }
  const size_t slash = lastSlash(c.source);
  c.dir = std::string_view(c.source).substr(
      0, slash == std::string::npos ? 0 : slash + 1);
  bool ok = false;
  struct stat st;
  if (::lstat(c.source.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      return Status::fromErrno("lstat " + c.source, errno);
    }
    return planned(std::move(c.source), std::move(target), code::kSourceMissing,
                   op, &ok);
  }
  c.places.source_is_file = !S_ISDIR(st.st_mode);
  s = keySource(c);
  if (!s.ok()) {
    return s;
  }
  *source_key = scratch.sourceKey;
  if (target.empty()) {
    return planned(std::move(c.source), "", code::kMissingTarget, op, &ok);
  }
  s = normalized(std::move(target), &c.target);
  if (!s.ok()) {
    return s;
  }
  // The forms of new names and --portable apply to a given new path as to
  // one a replacement made.
  if (opts.NewNameForm != nullptr) {
    applyToLastElement(*opts.NewNameForm, &c.target);
  }
  if (opts.Portable && opts.FixConflicts) {
    makePortable(c);
  }
  if (scratch.nameLimits.tooLong("", c.target)) {
    return planned(std::move(c.source), std::move(c.target), code::kNameTooLong,
                   op, &ok);
  }
  s = keyTarget(c, nullptr);
  if (!s.ok()) {
    return s;
  }
  std::optional<code> refused = targetVerdict(c);
  if (!refused && opts.Portable) {
    refused = portableVerdict(c);
  }
  if (refused) {
    return planned(std::move(c.source), std::move(c.target), *refused, op, &ok);
  }
  bool taken = false;
  s = examineTarget(c, &taken);
  if (!s.ok()) {
    return s;
  }
  std::optional<code> verdict = moveVerdict(c, taken);
  if (!verdict) {
    stakeClaim(c, claim);
    *target_key = std::string(claim->key);
    claim->key = *target_key;
  }
  return planned(std::move(c.source), std::move(c.target),
                 verdict.value_or(code::kOK), op, &ok, c.places);
}

Status settleGivenMove(SearchState& state, const std::string& source_key,
                       const TargetClaim& claim, operation* op) {
  if (!source_key.empty() && state.seenSources.has_value() &&
      !state.seenSources->insert(source_key).second) {
    return Status::error(
        ErrorKind::kInvalidArgument,
        fmt::format("source given twice: {}", shown(op->source)));
  }
  if (claim.needed) {
    claimTarget(state, claim, op);
  }
  return Status();
}

void claimTarget(SearchState& state, const TargetClaim& claim, operation* op) {
  if (!state.plannedTargets.insert(claim.key, claim.hash).second) {
    op->code = code::kOverwritingNewlyRenamed;
  }
}

}  // namespace tolvasp
