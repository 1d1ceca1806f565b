#include "app/tolvasp/run/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "app/history/historylog.h"
#include "app/history/journal.h"
#include "app/history/undo.h"
#include "app/rename/execute.h"
#include "app/rename/order.h"
#include "app/rename/pathkey.h"
#include "app/tolvasp/cli/getoptions.h"
#include "app/tolvasp/run/clear.h"
#include "app/tolvasp/run/fatal.h"
#include "app/tolvasp/run/progress.h"
#include "app/tolvasp/run/version.h"
#include "app/tolvasp/search/searchstate.h"
#include "app/tolvasp/search/walk.h"
#include "base/color.h"
#include "base/elapsed.h"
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
  std::string path = op.source;
  if (opts.ListAbsPath) {
    if (Status s = absolutePath(op.source, &path); !s.ok()) {
      return s;
    }
  }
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

void report(const Options& opts, const operation& op, bool show,
            ConsumerResult* r) {
  const bool shown =
      static_cast<int64_t>(op.code) >= opts.Verbose || opts.DryRun;
  auto keep = [&] {
    r->kept.push_back(op);
    ++r->kept_count;
  };
  auto potential = [&] {
    r->error = true;
    ++r->potential_errors;
  };
  switch (op.code) {
    case code::kOK:
      if (shown && show) {
        log().Infof("  %s\n", op.String());
      }
      keep();
      return;
    case code::kUnchanged:
      if (shown && show) {
        log().Warningf("  %s\n", op.String());
      }
      return;
    case code::kNewPathExisted:
    case code::kOverwritingNewlyRenamed:
      switch (onTakenTarget(opts.OverwriteMode)) {
        case TakenTarget::kRefuse:
          if (shown) {
            log().Errorf("  %s\n", op.String());
          }
          potential();
          return;
        case TakenTarget::kReplace:
          if (shown && show) {
            log().Warningf("  %s (will be overwrited)\n", op.String());
          }
          keep();
          return;
        case TakenTarget::kLeaveOut:
          if (shown && show) {
            log().Warningf("  %s (will NOT be overwrited)\n", op.String());
          }
          return;
      }
      return;
    case code::kMissingTarget:
      if (shown) {
        log().Errorf("  %s\n", op.String());
      }
      potential();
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

bool isSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The tables of one search, handed out through RunOutcome::leftovers.
struct SearchTables {
  explicit SearchTables(int64_t start_num) : state(start_num) {}
  SearchState state;
  ConsumerResult result;
};

// Returns the exit status of the search; *leftovers gets its tables.
int runSearch(const Options& opts, const std::vector<std::string>& args,
              std::chrono::steady_clock::time_point start,
              std::shared_ptr<void>* leftovers) {
  std::vector<std::string> paths;
  if (Status s = getSearchPaths(opts, args, &paths); !s.ok()) {
    return reportError(s);
  }
  auto tables = std::make_shared<SearchTables>(opts.StartNum);
  *leftovers = tables;
  SearchState& state = tables->state;
  ConsumerResult& result = tables->result;
  result.kept.reserve(kOperationQueueCapacity);
  // Several search paths can reach one entry twice; so can a single one that
  // is a link into a directory holding that link (d/L -> ../d reaches L as
  // d/L/L and as the root d/L). Each entry is planned once.
  if (paths.size() > 1 || (!paths.empty() && isSymlink(paths.front()))) {
    state.seenSources.emplace();
  }
  OperationQueue queue(kOperationQueueCapacity);
  QueueSink sink(queue);
  DoneSignal done;
  // The planning's report lines go out in large writes; nothing is moved
  // before the hold ends, and each other writer to standard error flushes.
  logging::standardError().hold();
  std::thread consumer([&] { consumeOperations(opts, queue, &result, done); });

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
    log().Info(bold("Searching for paths to rename..."));
    log().Info();
  }
  Status walked;
  {
    // The search moves nothing, so each directory is resolved once for all
    // its entries; the cache ends with the walk, before anything is moved.
    ScopedDirectoryCache directories;
    for (const std::string& path : paths) {
      walked = walk(opts, state, sink, path, 1);
      if (!walked.ok()) {
        break;
      }
    }
  }
  if (!walked.ok()) {
    // The run ends at once: the consumer drops what it has not taken yet.
    queue.cancel();
    done.wait();
    consumer.join();
    logging::standardError().release();
    // A consumer that failed ended the walk; its failure explains.
    return reportError(result.status.ok() ? walked : result.status);
  }
  if (!opts.Quiet && !opts.DryRun && !opts.ListPath) {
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
  if (!result.status.ok()) {
    return reportError(result.status);
  }

  if (result.error) {
    log().Info();
    log().Errorf("%d potential error(s) detected, please check",
                 result.potential_errors);
    return 1;
  }
  if (opts.ListPath) {
    return 0;
  }
  if (orderingNeeded(paths, result.kept)) {
    if (Status s = orderOperations(&result.kept); !s.ok()) {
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
    if (opts.DisableUndo) {
      return 0;
    }
    // Where the real run could not make or replace the log, before or after
    // its first move, the dry run says so first, naming the directory.
    Status s = checkHistoryPlace(opts.LastOpDetailFile);
    if (s.ok()) {
      s = validateHistoryPath(opts.LastOpDetailFile, result.kept);
    }
    return reportError(s);
  }
  ExecuteSettings settings;
  settings.OverwriteMode = opts.OverwriteMode;
  settings.Quiet = opts.Quiet;
  HistoryRecorder history(opts.LastOpDetailFile);
  int64_t renamed = 0;
  if (Status s =
          executeOperations(settings, result.kept,
                            opts.DisableUndo ? nullptr : &history, &renamed);
      !s.ok()) {
    return reportError(s);
  }
  if (opts.Quiet) {
    return 0;
  }
  log().Info();
  log().Infof("%d path(s) renamed in %.3f seconds", renamed,
              secondsSince(start));
  return 0;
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

Status runUndo(const Options& opts) {
  UndoSettings settings;
  settings.LastOpDetailFile = opts.LastOpDetailFile;
  settings.DryRun = opts.DryRun;
  settings.Quiet = opts.Quiet;
  settings.ForceUndo = opts.ForceUndo;
  return undoOperations(settings);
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
    report(opts, *op, show, result);
  }
  if (failure.ok() && opts.ListPath && !queue.cancelled()) {
    failure = opts.ListPathNull ? Status() : writeOut(out, "\n");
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
                    const std::vector<operation>& kept) {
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
  for (const operation& op : kept) {
    if (directoryPart(op.source) != directoryPart(op.target)) {
      return true;
    }
  }
  return false;
}

RunOutcome runCommand(const flags::ParsedCommand& cmd,
                      const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  RunOutcome outcome;
  Options opts;
  if (Status s = getOptions(cmd, &opts); !s.ok()) {
    outcome.status = reportError(s);
    return outcome;
  }
  if (opts.Version) {
    outcome.status = reportError(checkVersion());
  } else if (opts.ClearOpDetailFiles) {
    outcome.status = reportError(runClear(opts, args));
  } else if (opts.Undo) {
    outcome.status = reportError(runUndo(opts));
  } else {
    outcome.status = runSearch(opts, args, start, &outcome.leftovers);
  }
  return outcome;
}

}  // namespace tolvasp
