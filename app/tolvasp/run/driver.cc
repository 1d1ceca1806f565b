#include "app/tolvasp/run/driver.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/history/log/historylog.h"
#include "app/history/log/historypath.h"
#include "app/history/log/journal.h"
#include "app/history/undo/undo.h"
#include "app/rename/applying/execute.h"
#include "app/rename/identity/pathkey.h"
#include "app/rename/planning/access.h"
#include "app/rename/planning/chains.h"
#include "app/rename/planning/order.h"
#include "app/tolvasp/cli/getoptions.h"
#include "app/tolvasp/run/clear.h"
#include "app/tolvasp/run/edit.h"
#include "app/tolvasp/run/fatal.h"
#include "app/tolvasp/run/movelines.h"
#include "app/tolvasp/run/moveprogress.h"
#include "app/tolvasp/run/plannedmoves.h"
#include "app/tolvasp/run/progress.h"
#include "app/tolvasp/run/renamelist.h"
#include "app/tolvasp/run/runstack.h"
#include "app/tolvasp/run/version.h"
#include "app/tolvasp/search/conflicts.h"
#include "app/tolvasp/search/searchstate.h"
#include "app/tolvasp/search/walk.h"
#include "base/color.h"
#include "base/elapsed.h"
#include "base/pathtext.h"
#include "base/quote.h"
#include "base/threads/batching.h"
#include "base/threads/lanes.h"
#include "base/threads/thread.h"
#include "base/unicode.h"
#include "logging/log.h"
#include "logging/logger.h"

namespace tolvasp {
namespace {

logging::Logger& log() {
  static logging::Logger logger = logging::MustGetLogger("tolvasp");
  return logger;
}

// out is standard output but for tests, so the message names it.
Status writeOut(std::FILE* out, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
    return Status::fromErrno("write standard output", errno);
  }
  return Status();
}

// Writes the source of op to out, after the separator unless first.
Status listPath(const Options& opts, const operation& op, bool first,
                std::FILE* out) {
  std::string absolute;
  if (opts.ListAbsPath) {
    if (Status s = absolutePath(op.source, &absolute); !s.ok()) {
      return s;
    }
  }
  const std::string& path = opts.ListAbsPath ? absolute : op.source;
  if (opts.ListPathNull) {
    if (Status s = writeOut(out, path); !s.ok()) {
      return s;
    }
    return writeOut(out, std::string_view("\0", 1));
  }
  if (!first) {
    if (Status s = writeOut(out, opts.ListPathSep); !s.ok()) {
      return s;
    }
  }
  return writeOut(out, path);
}

// The words after a move whose target the run vacates itself.
const char* roleText(ChainRole role) {
  return role == ChainRole::kCycle ? "(part of a cycle)" : "(part of a chain)";
}

// The report of a move onto a taken target, by what the overwrite mode
// does with it: refused (a potential error, kept for the hints), made once
// the occupant moves away, or left out.
void reportTaken(const Options& opts, operation&& op, bool show, bool shown,
                 ConsumerResult* r, ChainRole role,
                 const std::function<void(operation&&)>& keep,
                 const std::function<void()>& potential) {
  switch (onTakenTarget(opts.OverwriteMode)) {
    case TakenTarget::kRefuse:
      if (shown) {
        log().Errorf("  %s\n", op.String());
      }
      potential();
      if (r->refused.size() < kMaxRefusedKept) {
        r->refused.push_back(std::move(op));
      }
      return;
    case TakenTarget::kReplace:
      // Nothing is overwritten: the occupant moves away first.
      if (shown && show && role != ChainRole::kNone) {
        log().Warningf("  %s %s\n", op.String(), roleText(role));
      } else if (shown && show) {
        log().Warningf("  %s (will be overwrited)\n", op.String());
      }
      keep(std::move(op));
      return;
    case TakenTarget::kLeaveOut:
      if (shown && show) {
        log().Warningf("  %s (will NOT be overwrited)\n", op.String());
      }
      return;
  }
}

// The report of an entry without a value for one of its attribute
// variables: every such entry is listed, whatever the verbosity.
void reportMissingValue(const Options& opts, const operation& op, bool show,
                        ConsumerResult* r,
                        const std::function<void()>& potential) {
  if (onTakenTarget(opts.OverwriteMode) == TakenTarget::kLeaveOut) {
    if (show) {
      log().Warningf("  %s (will NOT be renamed)\n", op.String());
    }
    return;
  }
  log().Errorf("  %s\n", op.String());
  ++r->missing_values;
  potential();
}

// A kept op is moved into r->kept after its report, its only move on the
// consumer's way; any other is left as it was.
void report(const Options& opts, operation&& op, bool show, ConsumerResult* r,
            ChainRole role = ChainRole::kNone) {
  const bool shown =
      static_cast<int64_t>(op.code) >= opts.Verbose || opts.DryRun;
  auto keep = [r](operation&& kept) {
    // Asked here, while the paths are still in the cache.
    r->kept_leaving =
        r->kept_leaving || !sameDirectoryPart(kept.source, kept.target);
    r->kept.push_back(std::move(kept));
    ++r->kept_count;
  };
  auto potential = [r, &op] {
    r->error = true;
    ++r->potential_errors;
    if (r->keep_faults) {
      r->faults.push_back(op);
    }
  };
  switch (op.code) {
    case code::kOK:
      if (shown && show && role != ChainRole::kNone) {
        log().Infof("  %s %s\n", op.String(), roleText(role));
      } else if (shown && show) {
        log().Infof("  %s\n", op.String());
      }
      keep(std::move(op));
      return;
    case code::kUnchanged:
      if (shown && show) {
        log().Warningf("  %s\n", op.String());
      }
      return;
    case code::kNewPathExisted:
    case code::kOverwritingNewlyRenamed:
      reportTaken(opts, std::move(op), show, shown, r, role, keep, potential);
      return;
    case code::kMissingTarget:
    case code::kNameTooLong:
    case code::kValueLeavesSearchPath:
    case code::kPermissionDenied:
    case code::kTargetNotEmptyDirectory:
    case code::kFileOntoDirectory:
    case code::kDirectoryOntoFile:
    case code::kDirectoryOntoDirectory:
    case code::kNotPortable:
    case code::kSourceMissing:
      if (shown) {
        log().Errorf("  %s\n", op.String());
      }
      potential();
      return;
    case code::kMissingValue:
      reportMissingValue(opts, op, show, r, potential);
      return;
    case code::kEndingWithSpace:
    case code::kEndingWithPeriod:
      if (shown && show) {
        log().Errorf("  %s\n", op.String());
      }
      potential();
      return;
  }
  potential();
}

// Holds standard error off a terminal while alive, as the search does: the
// reports and lists made after it go out in large writes too, and so do the
// lines of the moves, which execution and undo flush after each move made
// alone and each batch.
class HeldStandardError {
 public:
  HeldStandardError() : held_(!progressScreen().terminal) {
    if (held_) {
      logging::standardError().hold();
    }
  }
  ~HeldStandardError() {
    if (held_) {
      logging::standardError().release();
    }
  }
  HeldStandardError(const HeldStandardError&) = delete;
  HeldStandardError& operator=(const HeldStandardError&) = delete;

 private:
  const bool held_;
};

// --fix-conflicts on the moves held back, all[first..]: the names that chains
// take are planned first, then each move onto a taken name gets the first
// free one, which no move vacates.
Status fixHeldBackConflicts(const Options& opts, SearchState& state,
                            size_t first, std::vector<operation>* all,
                            std::vector<size_t>* vacating) {
  for (size_t i = first; i < all->size(); ++i) {
    if ((*vacating)[i] != kNoVacator && (*all)[i].code == code::kOK) {
      if (Status s = claimVacatedTarget(opts, state, (*all)[i]); !s.ok()) {
        return s;
      }
    }
  }
  for (size_t i = first; i < all->size(); ++i) {
    if (conflictToFix((*all)[i])) {
      if (Status s = fixConflict(opts, state, &(*all)[i]); !s.ok()) {
        return s;
      }
      (*vacating)[i] = kNoVacator;  // its new name is free
    }
  }
  return Status();
}

// A move that replaces an entry that stays where it is must be one that
// rename(2) makes; the whole search is in, and nothing has moved yet. An
// entry kept aside first leaves the move a free name of any kind.
void refuseReplacementsRenameCannotMake(const Options& opts,
                                        const std::vector<ChainRole>& roles,
                                        size_t first,
                                        std::vector<operation>* all) {
  for (size_t i = first; i < all->size(); ++i) {
    operation& op = (*all)[i];
    if (roles[i] == ChainRole::kNone && op.code == code::kNewPathExisted) {
      op.code = opts.KeepReplaced ? keptAsideRefusal(op.source, op.target)
                                  : overwriteRefusal(op.source, op.target);
    }
  }
}

// Reports the operations the consumer held back, now that the whole search
// tells which targets the run vacates itself, and keeps them as report()
// does. *vacators gets, for each kept move, the kept move that vacates its
// target (kNoVacator for none); it is left empty when no move waits for
// another.
Status reportHeldBack(const Options& opts, SearchState& state,
                      ConsumerResult* r, std::vector<size_t>* vacators) {
  std::vector<operation> all = std::move(r->kept);
  const size_t first = all.size();
  all.insert(all.end(), std::make_move_iterator(r->held_back.begin()),
             std::make_move_iterator(r->held_back.end()));
  r->held_back = std::vector<operation>();
  std::vector<size_t> vacating;
  {
    ScopedDirectoryCache directories;  // nothing has moved yet
    if (Status s = findVacators(all, opts.PathCaseInsensitive, &vacating);
        !s.ok()) {
      return s;
    }
  }
  if (opts.Chains) {
    // Under --fix-conflicts every move onto a taken name goes ahead, so
    // each one vacates its source.
    settleChainCodes(
        &all, vacating,
        opts.FixConflicts ? OverwriteMode::kOverwrite : opts.OverwriteMode);
  }
  if (opts.FixConflicts) {
    if (Status s = fixHeldBackConflicts(opts, state, first, &all, &vacating);
        !s.ok()) {
      return s;
    }
  }
  const std::vector<ChainRole> roles =
      chainRoles(all, vacating, opts.OverwriteMode);
  if (onTakenTarget(opts.OverwriteMode) == TakenTarget::kReplace) {
    refuseReplacementsRenameCannotMake(opts, roles, first, &all);
  }
  std::vector<size_t> kept_at(all.size(), kNoVacator);
  bool any = false;
  r->kept = std::vector<operation>();
  r->kept.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (i < first || keptUnder(all[i], opts.OverwriteMode)) {
      kept_at[i] = r->kept.size();
    }
    any = any || roles[i] != ChainRole::kNone;
    if (i < first) {
      r->kept.push_back(std::move(all[i]));
    } else {
      report(opts, std::move(all[i]), !opts.Quiet, r, roles[i]);
    }
  }
  vacators->clear();
  if (!any) {
    return Status();
  }
  vacators->assign(r->kept.size(), kNoVacator);
  for (size_t i = 0; i < all.size(); ++i) {
    if (roles[i] != ChainRole::kNone) {
      (*vacators)[kept_at[i]] = kept_at[vacating[i]];
    }
  }
  return Status();
}

// After potential errors: the flags that would let the refused moves onto
// taken targets go ahead (-c, where the run vacates a target itself) or
// stay out of the run (-o 2).
void suggestFixes(const Options& opts, const ConsumerResult& r) {
  if (r.missing_values > 0) {
    log().Info(
        "use -o 2 to leave out the entries with a missing value and rename "
        "the rest, or a fallback such as {exif.date|mtime}");
  }
  if (r.refused.empty()) {
    return;
  }
  if (!opts.Chains) {
    // A move that vacates a target has the target's last element as its
    // source's, in any case: only such kept moves are asked about.
    auto lowerLastElement = [](const std::string& path) {
      return toLower(lastElement(path));
    };
    std::unordered_set<std::string> targets;
    for (const operation& op : r.refused) {
      targets.insert(lowerLastElement(op.target));
    }
    std::vector<operation> all = r.refused;
    for (const operation& op : r.kept) {
      if (targets.count(lowerLastElement(op.source)) > 0) {
        all.push_back(op);
      }
    }
    std::vector<size_t> vacators;
    ScopedDirectoryCache directories;
    // Only a hint: a path that has no key gets none.
    if (findVacators(all, opts.PathCaseInsensitive, &vacators).ok()) {
      // As -c would settle them: a move waits only for one that goes ahead.
      settleChainCodes(&all, vacators, opts.OverwriteMode);
      const auto vacated = std::count_if(
          all.begin(), all.begin() + r.refused.size(),
          [](const operation& op) { return op.code == code::kOK; });
      if (vacated > 0) {
        log().Infof(
            "use -c/--chains to make the %d move(s) onto a target that this "
            "run renames away wait for that rename",
            static_cast<int64_t>(vacated));
      }
    }
  }
  log().Info(
      "use -o 2 to leave out the entries whose new path is taken and rename "
      "the rest");
  log().Info(
      "use --fix-conflicts to give them the first free names such as "
      "\"a (2).jpg\"");
}

// Says how many candidates the search left out for a key without value,
// and at verbosity 0 which.
void reportKeysMissing(const Options& opts, const SearchState& state) {
  if (opts.Quiet || state.keysMissing == 0) {
    return;
  }
  log().Info();
  log().Warningf("%d path(s) left out: key not found in the key-value file",
                 state.keysMissing);
  for (const std::string& path : state.keyMissingPaths) {
    log().Warningf("  %s", shown(path));
  }
}

// Puts the kept moves in the order they are made: through temporary names
// where moves vacate targets in a ring, after what they wait for.
// Given moves are always ordered, and a dry run lists them in their order.
Status orderMoves(const std::vector<std::string>& paths, const Options& opts,
                  bool given, std::vector<size_t>* vacators,
                  ConsumerResult* r) {
  if (vacators->empty() && !given) {
    return orderingNeeded(paths, r->kept_leaving) ? orderOperations(&r->kept)
                                                  : Status();
  }
  ScopedDirectoryCache directories;  // nothing has moved yet
  std::vector<operation> search_order;
  if (opts.DryRun) {
    search_order = r->kept;
  }
  int64_t number = 1;
  if (!vacators->empty()) {
    if (Status s =
            breakCycles(&r->kept, vacators, opts.PathCaseInsensitive, &number);
        !s.ok()) {
      return s;
    }
  }
  if (Status s =
          orderOperations(&r->kept, vacators->empty() ? nullptr : vacators);
      !s.ok()) {
    return s;
  }
  if (!opts.DryRun || (search_order == r->kept && !given)) {
    return Status();
  }
  log().Info();
  log().Info(bold("Moves in the order they will be made:"));
  for (const operation& op : r->kept) {
    log().Infof("  %s -> %s", shown(op.source), shown(op.target));
  }
  return Status();
}

// validateHistoryPath over the kept moves, in slices on several threads: no
// path's check depends on another's, and the first failure of the first
// failing slice is the one a single pass would meet first.
Status validateKeptPaths(const std::string& log_path,
                         const std::vector<operation>& kept) {
  const size_t slices =
      std::min(threadBudget(), 2 * kept.size() / kPathsPerValidator);
  if (slices <= 1) {
    return validateHistoryPath(log_path, kept);
  }
  const size_t per_slice = (kept.size() + slices - 1) / slices;
  std::vector<Status> results(slices);
  runOnLanes(slices, slices, [&](size_t, size_t i) {
    const size_t begin = std::min(kept.size(), i * per_slice);
    const size_t end = std::min(kept.size(), begin + per_slice);
    results[i] =
        validateHistoryPaths(log_path, 2 * (end - begin),
                             [&kept, begin](size_t at) -> const std::string& {
                               const operation& op = kept[begin + at / 2];
                               return at % 2 == 0 ? op.source : op.target;
                             });
  });
  for (Status& s : results) {
    if (!s.ok()) {
      return std::move(s);
    }
  }
  return Status();
}

bool isSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The exit status of a run stopped by SIGINT or SIGTERM, as a shell
// reports a process that SIGINT ended.
constexpr int kInterruptedStatus = 130;

void askToStop(int) {
  setStopRequested(true);
}

// For the moving phase: SIGINT and SIGTERM stop the run after the current
// move instead of ending the process between a record and its move, so the
// log stays in place and the run can say how to undo it.
class StopOnSignals {
 public:
  StopOnSignals() {
    setStopRequested(false);
    struct sigaction action = {};
    action.sa_handler = askToStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a record's write is never cut short
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
  }
  ~StopOnSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  struct sigaction old_int_ = {};
  struct sigaction old_term_ = {};
};

// The tables of one search, handed out through RunOutcome::leftovers.
struct SearchTables {
  explicit SearchTables(int64_t start_num) : state(start_num) {}
  SearchState state;
  ConsumerResult result;
  // Moves given as pairs, checked in place of a walk; null for a search.
  const std::vector<MovePair>* given = nullptr;
  std::string failed_source;  // the given move whose check failed
};

// The lines that start a search: at verbosity 0 its paths, and what it
// does.
void announceSearch(const Options& opts, const std::vector<std::string>& paths,
                    bool given) {
  if (!opts.Quiet && opts.Verbose == 0) {
    log().Info(std::string(54, '-'));
    std::string joined;
    for (size_t i = 0; i < paths.size(); ++i) {
      joined += (i ? ", " : "") + paths[i];
    }
    log().Infof("search paths: %s", joined);
    log().Info();
  }
  if (!opts.Quiet && !opts.ListPath) {
    log().Info(bold(given ? "Checking the moves given..."
                          : "Searching for paths to rename..."));
    log().Info();
  }
}

// Walks every search path into sink, then hands on the moves given or the
// entries selected for a second pass.
Status walkAll(const Options& opts, const std::vector<std::string>& paths,
               SearchTables& tables, QueueSink& sink) {
  // The search moves nothing, so each directory is resolved once for all
  // its entries; the cache ends with the walk, before anything is moved.
  ScopedDirectoryCache directories;
  for (const std::string& path : paths) {
    if (Status s = walk(opts, tables.state, sink, path, 1); !s.ok()) {
      return s;
    }
  }
  if (tables.given != nullptr) {
    return sendPlannedMoves(opts, tables.state, sink, *tables.given,
                            &tables.failed_source);
  }
  return sendSelected(opts, tables.state, sink);
}

// Walks every search path while the consumer plans (or lists) what the
// walk finds, into tables. Fails with the walk's error, or the consumer's
// when it ended the walk or failed after it; then nothing is planned.
Status searchPaths(const Options& opts, const std::vector<std::string>& paths,
                   SearchTables& tables) {
  SearchState& state = tables.state;
  ConsumerResult& result = tables.result;
  result.kept.reserve(kOperationQueueCapacity);
  // A move onto a taken target may be part of a chain, which only the whole
  // search tells; from the first one on, the reports wait for it.
  result.hold_back =
      !opts.ListPath && (opts.Chains || onTakenTarget(opts.OverwriteMode) ==
                                            TakenTarget::kReplace);
  // Several search paths can reach one entry twice; so can a single one that
  // is a link into a directory holding that link (d/L -> ../d reaches L as
  // d/L/L and as the root d/L). Each entry is planned once.
  if (paths.size() > 1 || (!paths.empty() && isSymlink(paths.front())) ||
      tables.given != nullptr) {
    state.seenSources.emplace();
  }
  // A sorted run numbers its entries once the whole search is in, and one
  // that reads attributes reads them then, on threads.
  if (selectsFirst(opts)) {
    state.selected.emplace();
  }
  OperationQueue queue(kOperationQueueCapacity);
  QueueSink sink(queue);
  DoneSignal done;
  // Off a terminal the planning's report lines go out in large writes;
  // nothing is moved before the hold ends, and each other writer to standard
  // error flushes. On a terminal they show as they are found.
  if (!progressScreen().terminal) {
    logging::standardError().hold();
  }
  JoiningThread consumer(
      [&] { consumeOperations(opts, queue, &result, done); });

  announceSearch(opts, paths, tables.given != nullptr);
  Status walked = walkAll(opts, paths, tables, sink);
  if (!walked.ok()) {
    // The run ends at once: the consumer drops what it has not taken yet.
    queue.cancel();
    done.wait();
    consumer.join();
    logging::standardError().release();
    // A consumer that failed ended the walk; its failure explains.
    return result.status.ok() ? walked : result.status;
  }
  if (!opts.Quiet && !opts.DryRun && !opts.ListPath &&
      progressScreen().terminal) {
    std::string line =
        progressEndLine(green("Done searching."), progressScreen());
    logging::standardError().flush();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  queue.close();
  done.wait();
  consumer.join();
  logging::standardError().release();
  return result.status;
}

// Directories named at most in the message of a log that failed.
constexpr size_t kDirectoriesNamed = 10;

// The directories that the moves made touched (each one's source and target
// directory), sorted, as a list for a message: the first kDirectoriesNamed
// and how many more. A name that would not stay on one line, or not show as
// it is, is shown quoted.
std::string touchedDirectories(const std::vector<operation>& ops,
                               const std::vector<unsigned char>& made) {
  std::set<std::string> dirs;
  for (size_t i = 0; i < ops.size() && i < made.size(); ++i) {
    if (made[i] != 0) {
      dirs.insert(directoryPart(ops[i].source));
      dirs.insert(directoryPart(ops[i].target));
    }
  }
  std::string text;
  size_t named = 0;
  for (const std::string& dir : dirs) {
    if (named == kDirectoriesNamed) {
      break;
    }
    const std::string quoted = quote(dir);
    const bool plain = std::string_view(quoted).substr(1, dir.size()) == dir &&
                       quoted.size() == dir.size() + 2;
    text += (named++ == 0 ? "" : ", ") + (plain ? dir : quoted);
  }
  if (dirs.size() > named) {
    text += fmt::format(" and {} more directories", dirs.size() - named);
  }
  return text;
}

// What the moves made destroyed, for the run's last lines: "" when they
// replaced nothing.
std::string replacedText(const ExecuteReport& report) {
  if (report.replaced == 0) {
    return "";
  }
  return fmt::format(
      "{} existing path(s) overwritten: undo cannot bring their contents back",
      report.replaced);
}

// The entries that --keep-replaced moved aside: "" when there are none.
std::string keptText(const ExecuteReport& report) {
  if (report.kept == 0) {
    return "";
  }
  return fmt::format(
      "{} replaced path(s) kept under hidden names beside them: tolvasp -u "
      "brings them back, tolvasp --clear removes them",
      report.kept);
}

// The last line of a run that failed (when, " before the error") or was
// stopped after moves: how many were made and how to undo them, or, when
// the log failed, that it may lack some and where the moves went.
std::string movesMadeLine(const Options& opts, const ExecuteReport& report,
                          int64_t renamed, std::string_view when,
                          bool log_failed, const std::vector<operation>& ops) {
  std::string line;
  if (log_failed) {
    line = fmt::format(
        "history log {} may lack moves: {} path(s) renamed in {}; check "
        "them, as tolvasp -u undoes only the moves the log lists",
        opts.LastOpDetailFile, renamed, touchedDirectories(ops, report.made));
  } else {
    line = fmt::format("{} path(s) renamed{}", renamed, when);
    if (!opts.DisableUndo) {
      line += "; run tolvasp -u to undo them";
    }
  }
  if (const std::string replaced = replacedText(report); !replaced.empty()) {
    line += " (" + replaced + ")";
  }
  if (const std::string kept = keptText(report); !kept.empty()) {
    line += " (" + kept + ")";
  }
  return line;
}

// The logs of the oldest runs that the run's log pushed beyond --keep-runs,
// at -v 1 and 0.
void reportRemovedRuns(const Options& opts,
                       const std::vector<std::string>& removed,
                       std::string_view done) {
  if (opts.Quiet || opts.Verbose > 1) {
    return;
  }
  for (const std::string& path : removed) {
    log().Warningf("%s %s: the log of a run beyond --keep-runs %d", done,
                   shown(path), opts.KeepRuns);
  }
}

// Makes the planned moves of result, writing the history log unless it is
// disabled. Returns the exit status.
int executePlanned(const Options& opts, ConsumerResult& result,
                   std::chrono::steady_clock::time_point start) {
  ExecuteSettings settings;
  settings.OverwriteMode = opts.OverwriteMode;
  settings.Serial = opts.Serial;
  settings.KeepReplaced = opts.KeepReplaced;
  std::optional<MoveProgressLine> progress;
  if (progressScreen().terminal) {
    progress.emplace(progressScreen());
  }
  RunLines lines(opts.Quiet, progress ? &*progress : nullptr);
  settings.Observer = &lines;
  HistoryRecorder history(opts.LastOpDetailFile);
  history.syncEveryRecord(opts.Sync);
  history.keepRuns(opts.KeepRuns);
  history.replacing(opts.OverwriteMode == OverwriteMode::kOverwrite,
                    opts.KeepReplaced);
  int64_t renamed = 0;
  ExecuteReport report;
  Status executed;
  {
    StopOnSignals stop;
    // The [DONE] lines go out a batch of moves at a time.
    HeldStandardError held;
    executed = executeOperations(settings, result.kept,
                                 opts.DisableUndo ? nullptr : &history,
                                 &renamed, &report);
  }
  reportRemovedRuns(opts, history.removedRuns(), "removed");
  // A log that failed after moves may lack some of them, which no
  // message about undoing them may hide.
  const bool log_failed =
      !opts.DisableUndo && report.moves > 0 && history.logFailed();
  if (!executed.ok() && executed.sys_errno() == EINTR && stopRequested() &&
      !log_failed) {
    log().Errorf("interrupted: %s",
                 report.moves == 0 ? fmt::format("{} path(s) renamed", renamed)
                                   : movesMadeLine(opts, report, renamed, "",
                                                   false, result.kept));
    return kInterruptedStatus;
  }
  if (!executed.ok()) {
    reportError(executed);
    if (report.moves > 0) {
      log().Error(movesMadeLine(opts, report, renamed, " before the error",
                                log_failed, result.kept));
    }
    return 1;
  }
  if (opts.Quiet) {
    return 0;
  }
  log().Info();
  log().Infof("%d path(s) renamed in %.3f seconds", renamed,
              secondsSince(start));
  if (const std::string replaced = replacedText(report); !replaced.empty()) {
    log().Warning(replaced);
  }
  if (const std::string kept = keptText(report); !kept.empty()) {
    log().Info(kept);
  }
  return 0;
}

// A run that may move holds the lock from before it looks at anything an
// undo could move until its last move, so it never plans from a tree that
// an undo is changing, nor moves under one; with -x too, which writes no
// log. Where the directory cannot be locked, the log's own lock and the
// temporary files tell of an undo or run at work.
Status lockForRun(const Options& opts, HistoryFile* lock,
                  HistoryFile* log_lock) {
  if (opts.DryRun || opts.ListPath) {
    return Status();
  }
  Status s = lockHistoryDirectory(opts.LastOpDetailFile, lock);
  if (s.ok() && !lock->isOpen() && opts.DisableUndo) {
    s = lockHistory(opts.LastOpDetailFile, log_lock);
    if (s.ok()) {
      s = checkNoOtherRun(opts.LastOpDetailFile, "");
    }
    if (s.sys_errno() != EWOULDBLOCK) {
      s = Status();  // only a run at work stops a run that keeps no log
    }
  }
  return s;
}

// The end of a dry run with moves to make: where the real run could not
// make or replace the log, before or after its first move, the dry run says
// so, naming the directory.
int endDryRun(const Options& opts, const ConsumerResult& result) {
  if (opts.DisableUndo) {
    return 0;
  }
  Status s = checkHistoryPlace(opts.LastOpDetailFile);
  if (s.ok()) {
    s = validateKeptPaths(opts.LastOpDetailFile, result.kept);
  }
  if (s.ok()) {
    std::vector<std::string> removed;
    s = checkStackShift(opts.LastOpDetailFile, opts.KeepRuns, &removed);
    reportRemovedRuns(opts, removed, "would remove");
  }
  return reportError(s);
}

// Returns the exit status of the search, or of the given moves checked in
// its place (*outcome then tells why nothing moved); *leftovers gets its
// tables.
int runSearch(const Options& opts, const std::vector<std::string>& args,
              std::chrono::steady_clock::time_point start,
              std::shared_ptr<void>* leftovers,
              const std::vector<MovePair>* given = nullptr,
              PlannedOutcome* outcome = nullptr) {
  HistoryFile lock;
  HistoryFile log_lock;
  if (Status s = lockForRun(opts, &lock, &log_lock); !s.ok()) {
    return reportError(s);
  }
  std::vector<std::string> paths;
  if (given == nullptr) {
    if (Status s = getSearchPaths(opts, args, &paths); !s.ok()) {
      return reportError(s);
    }
  }
  auto tables = std::make_shared<SearchTables>(opts.StartNum);
  *leftovers = tables;
  ConsumerResult& result = tables->result;
  tables->given = given;
  result.keep_faults = outcome != nullptr;
  if (Status s = searchPaths(opts, paths, *tables); !s.ok()) {
    if (outcome != nullptr && !tables->failed_source.empty()) {
      outcome->refused = true;
      outcome->failed_source = tables->failed_source;
      outcome->failure = s.message();
    }
    return reportError(s);
  }
  std::vector<size_t> vacators;
  if (!result.held_back.empty()) {
    HeldStandardError held;  // the late reports, one line per move
    if (Status s = reportHeldBack(opts, tables->state, &result, &vacators);
        !s.ok()) {
      return reportError(s);
    }
  }

  reportKeysMissing(opts, tables->state);
  if (result.error) {
    log().Info();
    log().Errorf(
        "%d potential error(s) detected, please check; nothing was renamed",
        result.potential_errors);
    if (!opts.Quiet) {
      suggestFixes(opts, result);
    }
    if (outcome != nullptr) {
      outcome->refused = true;
      outcome->faults = std::move(result.faults);
    }
    return 1;
  }
  if (opts.ListPath) {
    return 0;
  }
  {
    HeldStandardError held;  // a dry run lists the moves in their order
    if (Status s =
            orderMoves(paths, opts, given != nullptr, &vacators, &result);
        !s.ok()) {
      return reportError(s);
    }
  }
  if (opts.DryRun || (!opts.Quiet && opts.Verbose == 0) ||
      result.kept_count == 0) {
    log().Info();
    log().Infof("%d path(s) to be renamed", result.kept_count);
  }
  if (result.kept_count == 0) {
    return 0;
  }
  if (opts.DryRun) {
    return endDryRun(opts, result);
  }
  return executePlanned(opts, result, start);
}

// --edit and --renames-from: their moves go through the search's checks,
// ordering and execution.
int runGivenMoves(const Options& opts, const std::vector<std::string>& args,
                  std::chrono::steady_clock::time_point start,
                  std::shared_ptr<void>* leftovers) {
  PlannedRunner run = [&](const std::vector<MovePair>& pairs) {
    PlannedOutcome outcome;
    outcome.status = runSearch(opts, args, start, leftovers, &pairs, &outcome);
    return outcome;
  };
  return opts.Edit ? runEdit(opts, args, run) : runRenameList(opts, run);
}

// Removes the history logs under every search path, in order.
Status runClear(const Options& opts, const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  if (Status s = getSearchPaths(opts, args, &paths); !s.ok()) {
    return s;
  }
  for (const std::string& path : paths) {
    if (Status s = clear(opts, path, 1); !s.ok()) {
      return s;
    }
  }
  return Status();
}

// The nearest directory above the working one that holds a log named
// log_name that undo could trust by its owner, "" when none does: a log
// planted by another user is never pointed to.
std::string parentWithLog(const std::string& log_name) {
  std::string dir;
  if (!absolutePath(".", &dir).ok()) {
    return "";
  }
  while (dir != "/") {
    dir.resize(rawDirectoryView(dir).size());
    struct stat st;
    if (::lstat(joinPath(dir, log_name).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && ownHistoryFile(st.st_uid)) {
      return dir;
    }
  }
  return "";
}

// Returns the exit status of the undo.
int runUndo(const Options& opts, bool directory_locked = false) {
  UndoSettings settings;
  settings.DirectoryLocked = directory_locked;
  settings.LastOpDetailFile = opts.LastOpDetailFile;
  settings.DryRun = opts.DryRun;
  settings.Quiet = opts.Quiet;
  settings.ForceUndo = opts.ForceUndo;
  settings.Serial = opts.Serial;
  UndoLines lines(opts.Quiet);
  settings.Observer = &lines;
  UndoOutcome outcome;
  settings.Outcome = &outcome;
  Status undone;
  {
    // A signal ends the undo between two moves back, with the log listing
    // what is still to do.
    std::optional<StopOnSignals> stop;
    if (!opts.DryRun) {
      stop.emplace();
    }
    HeldStandardError held;  // the lines of the moves back, a batch at a time
    undone = undoOperations(settings);
  }
  const char* again = opts.ForceUndo ? "-U" : "-u";
  if (!undone.ok() && undone.sys_errno() == EINTR && stopRequested()) {
    log().Errorf(
        "interrupted: %d path(s) renamed back; run tolvasp %s to "
        "finish the undo",
        outcome.moved_back, again);
    return kInterruptedStatus;
  }
  const int status = reportError(undone);
  if (opts.Quiet) {
    return status;
  }
  if (outcome.stopped_at_record) {
    log().Info(
        "undo stopped there; run tolvasp -U to undo the records that do not "
        "depend on it, or tolvasp --clear to drop the log");
  }
  if (outcome.no_log && opts.LastOpDetailFile.find('/') == std::string::npos) {
    if (const std::string dir = parentWithLog(opts.LastOpDetailFile);
        !dir.empty()) {
      log().Infof(
          "%s holds the log of a run made there; run tolvasp -C %s %s to "
          "undo it",
          shown(joinPath(dir, opts.LastOpDetailFile)), shown(dir), again);
    }
  }
  return status;
}

// -C DIR: the process works in DIR from before the options are read, so
// that every path and message is relative to it; the directory it was
// started in stays kept from renaming as the working directory is.
Status changeToDirectory(const flags::ParsedCommand& cmd) {
  std::string dir;
  if (Status s = getFlagString(cmd, "directory", &dir);
      !s.ok() || dir.empty()) {
    return s;
  }
  std::string started;
  if (Status s = pathKey(".", &started); !s.ok()) {
    return s;
  }
  if (::chdir(dir.c_str()) != 0) {
    return Status::fromErrno("cannot change to directory " + shown(dir), errno);
  }
  setStartingDirectoryKey(std::move(started));
  return Status();
}

// The undo of the newest run, the earlier runs' logs settled around it:
// after a complete undo the run before it is next. Before it, no log means
// that a kill came during a run's shift, whose temporary log is then
// undone, or after an undo removed its log: that undo was complete.
int runUndoOfNewest(const Options& opts) {
  if (opts.DryRun) {
    return runUndo(opts);
  }
  // One lock across settling the stack, the undo and bringing the run
  // before it down: no run starts in between, to find the log gone.
  HistoryFile lock;
  if (Status s = lockHistoryDirectory(opts.LastOpDetailFile, &lock); !s.ok()) {
    return reportError(s);
  }
  bool settled_only = false;
  if (Status s = bringDownOlderLog(opts.LastOpDetailFile, &settled_only);
      !s.ok()) {
    return reportError(s);
  }
  if (settled_only) {
    if (!opts.Quiet) {
      log().Info(
          "no tolvasp operation to undo: the last undo was complete; the run "
          "before it is next (tolvasp --history lists them)");
    }
    return 0;
  }
  const int status = runUndo(opts, lock.isOpen());
  return status == 0 ? reportError(bringDownOlderLog(opts.LastOpDetailFile))
                     : status;
}

// --history: the runs that can be undone, on standard output.
int runHistory(const Options& opts) {
  int64_t listed = 0;
  if (Status s = listRuns(opts.LastOpDetailFile, stdout, &listed); !s.ok()) {
    return reportError(s);
  }
  if (listed == 0 && !opts.Quiet) {
    log().Info("no tolvasp operation to undo");
  }
  return 0;
}

}  // namespace

void consumeOperations(const Options& opts, OperationQueue& queue,
                       ConsumerResult* result, DoneSignal& done,
                       std::FILE* out) {
  const bool show = !opts.Quiet;
  bool first = true;
  Status& failure = result->status;
  while (failure.ok()) {
    std::optional<operation> op = queue.pop();
    if (!op) {
      break;
    }
    if (opts.ListPath) {
      failure = listPath(opts, *op, first, out);
      first = false;
      continue;
    }
    // Under --fix-conflicts the suffixes are given out in the run's order
    // once the whole search tells which targets the run vacates.
    if (result->hold_back &&
        (!result->held_back.empty() || op->code == code::kNewPathExisted ||
         (opts.FixConflicts && op->code == code::kOverwritingNewlyRenamed))) {
      result->held_back.push_back(std::move(*op));
      continue;
    }
    report(opts, std::move(*op), show, result);
  }
  if (failure.ok() && opts.ListPath && !queue.cancelled()) {
    // No match, no line: an empty one would read as one empty path.
    failure = opts.ListPathNull || first ? Status() : writeOut(out, "\n");
    if (failure.ok() && std::fflush(out) != 0) {
      failure = Status::fromErrno("write standard output", errno);
    }
  }
  if (!failure.ok()) {
    queue.cancel();  // the walk's next push fails and ends the search
  }
  done.send(1);
}

bool orderingNeeded(const std::vector<std::string>& search_paths,
                    bool kept_leaving) {
  if (search_paths.size() > 1) {
    return true;
  }
  if (search_paths.size() == 1) {
    std::string resolved;
    if (evalSymlinks(search_paths[0], &resolved).ok() &&
        resolved != search_paths[0]) {
      return true;
    }
  }
  return kept_leaving;
}

RunOutcome runCommand(const flags::ParsedCommand& cmd,
                      const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  RunOutcome outcome;
  if (Status s = changeToDirectory(cmd); !s.ok()) {
    outcome.status = reportError(s);
    return outcome;
  }
  Options opts;
  if (Status s = getOptions(cmd, &opts); !s.ok()) {
    outcome.status = reportError(s);
    return outcome;
  }
  if (opts.ShowHistory) {
    outcome.status = runHistory(opts);
  } else if (opts.Version) {
    outcome.status = reportError(checkVersion());
  } else if (opts.ClearOpDetailFiles) {
    outcome.status = reportError(runClear(opts, args));
  } else if (opts.Edit || !opts.RenamesFrom.empty()) {
    outcome.status = runGivenMoves(opts, args, start, &outcome.leftovers);
  } else if (opts.Undo) {
    outcome.status = runUndoOfNewest(opts);
  } else {
    outcome.status = runSearch(opts, args, start, &outcome.leftovers);
  }
  return outcome;
}

}  // namespace tolvasp
