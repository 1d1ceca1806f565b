/*
 * Takes one run from its parsed flags to its end. The version, clearing and undo modes finish
 * inside runCommand, while a search goes to runSearch, which does not return. There the main
 * thread walks the search paths into an operation queue, and a consumer thread lists or reports
 * what comes out and collects the operations to make. The ConsumerResult belongs to the consumer
 * until the queue is closed and the done signal has arrived; only then does the main thread read
 * it, order the kept operations if needed and execute them.
 */
#include "app/tolvasp/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/history/historylog.h"
#include "app/history/undo.h"
#include "app/rename/execute.h"
#include "app/rename/order.h"
#include "app/rename/pathkey.h"
#include "app/tolvasp/clear.h"
#include "app/tolvasp/fatal.h"
#include "app/tolvasp/getoptions.h"
#include "app/tolvasp/progress.h"
#include "base/color.h"
#include "base/elapsed.h"
#include "logging/logger.h"

namespace tolvasp {
namespace {

logging::Logger& log() {
  static logging::Logger logger = logging::MustGetLogger("tolvasp");
  return logger;
}

// A short write is fatal, so a full disk or a failed output ends the run with status 1 instead of
// leaving a truncated list that looks complete.
void writeStdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    checkError(Status::fromErrno("write standard output", errno));
  }
}

// Logging and bookkeeping are separate here: verbosity and quiet mode decide only what is printed,
// while keeping or counting an operation depends on its code and the overwrite mode. A hidden
// problem therefore still stops the run later.
void report(const Options& opts, const operation& op, bool show,
            ConsumerResult* r) {
  // The numeric order of the codes matters, because a code below the verbosity level is not
  // logged. A dry run overrides that threshold. Refused and missing targets are logged on this
  // flag alone; the other messages need show as well, so quiet mode drops them.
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
        // The operation is neither kept nor counted as an error, so the rest of the batch can
        // still go ahead without it.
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
  // A code with no case above is counted as a potential error without a message, so an operation
  // of unknown state is not carried out.
  potential();
}

bool isSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Never returns: a finished run ends the process with everything flushed
// but without tearing down its tables (the kept list, the planned targets),
// whose freeing would cost a large run a noticeable time.
[[noreturn]] void runSearch(const Options& opts,
                            const std::vector<std::string>& args,
                            std::chrono::steady_clock::time_point start) {
  ConsumerResult result;
  result.kept.reserve(kOperationQueueCapacity);
  OperationQueue queue(kOperationQueueCapacity);
  DoneSignal done;
  // The thread holds references to locals of this function, which stay alive because the function
  // never returns.
  std::thread consumer([&] { consumeOperations(opts, queue, &result, done); });
  // checkError ends the process without unwinding, so the consumer is never
  // joined on a fatal path: a walk error detaches it first.

  std::vector<std::string> paths = getFileList(args);
  // Several search paths can reach one entry twice; so can a single one that
  // is a link into a directory holding that link (d/L -> ../d reaches L as
  // d/L/L and as the root d/L). Each entry is planned once.
  SearchState state(opts.StartNum);
  // Reading the front element is valid because getFileList gives at least one path, "." when there
  // are no arguments.
  if (paths.size() > 1 || isSymlink(paths.front())) {
    state.seenSources.emplace();
  }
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
  {
    // The search moves nothing, so each directory is resolved once for all
    // its entries; the cache ends with the walk, before anything is moved.
    ScopedDirectoryCache directories;
    for (const std::string& path : paths) {
      Status s = walk(opts, state, queue, path, 1);
      if (!s.ok()) {
        // Closing the queue lets the consumer finish by itself, but nothing waits for it: reports
        // still queued may be lost when checkError ends the process.
        queue.close();
        consumer.detach();  // a finished, unjoined thread would be a leak
        checkError(s);
      }
    }
  }
  if (!opts.Quiet && !opts.DryRun && !opts.ListPath) {
    std::string line =
        progressEndLine(green("Done searching."), progressScreen());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // The order of these three calls matters. The consumer sends its signal only after its pop loop
  // ends, which needs a closed queue, so waiting first would block forever.
  queue.close();
  done.wait();
  consumer.join();

  // One potential error stops the whole batch before anything is moved, even if the other
  // operations are fine.
  if (result.error) {
    log().Info();
    log().Errorf("%d potential error(s) detected, please check",
                 result.potential_errors);
    exitNow(1);
  }
  // In list mode the consumer has already printed the paths and left the result untouched, so
  // there is nothing to order or execute.
  if (opts.ListPath) {
    exitNow(0);
  }
  if (orderingNeeded(paths, result.kept)) {
    checkError(orderOperations(&result.kept));
  }
  if (opts.DryRun || (!opts.Quiet && opts.Verbose == 0) ||
      result.kept_count == 0) {
    log().Info();
    log().Infof("%d path(s) to be renamed", result.kept_count);
  }
  if (result.kept_count == 0) {
    exitNow(0);
  }
  // With undo enabled, a dry run also checks the history path against the kept operations, so a
  // problem there shows up before a real run.
  if (opts.DryRun) {
    if (!opts.DisableUndo) {
      checkError(validateHistoryPath(opts.LastOpDetailFile, result.kept));
    }
    exitNow(0);
  }
  ExecuteSettings settings;
  settings.DisableUndo = opts.DisableUndo;
  settings.LastOpDetailFile = opts.LastOpDetailFile;
  settings.OverwriteMode = opts.OverwriteMode;
  settings.Quiet = opts.Quiet;
  int64_t renamed = 0;
  checkError(executeOperations(settings, result.kept, &renamed));
  if (opts.Quiet) {
    exitNow(0);
  }
  log().Info();
  log().Infof("%d path(s) renamed in %.3f seconds", renamed,
              secondsSince(start));
  exitNow(0);
}

}  // namespace

void consumeOperations(const Options& opts, OperationQueue& queue,
                       ConsumerResult* result, DoneSignal& done) {
  const bool show = !opts.Quiet;
  bool first = true;
  std::string cwd;
  while (std::optional<operation> op = queue.pop()) {
    if (opts.ListPath) {
      // The source is printed as found unless absolute paths are wanted; a path that cannot be
      // made absolute ends the process.
      std::string path = op->source;
      if (opts.ListAbsPath) {
        checkError(absolutePath(op->source, &path));
      }
      // The separator goes before each path except the first. Paths a and b with separator ", "
      // give "a, b", and the newline after the loop ends the list.
      if (!first) {
        writeStdout(opts.ListPathSep);
      }
      writeStdout(path);
      first = false;
      continue;
    }
    report(opts, *op, show, result);
  }
  if (opts.ListPath) {
    writeStdout("\n");
    // Output is buffered, so a write error may surface only at this flush; without the check a
    // failed list would exit with status 0.
    if (std::fflush(stdout) != 0) {
      checkError(Status::fromErrno("write standard output", errno));
    }
  }
  // This must stay last, since the main thread starts reading the result once it arrives.
  done.send(1);
}

bool orderingNeeded(const std::vector<std::string>& search_paths,
                    const std::vector<operation>& kept) {
  if (search_paths.size() > 1) {
    return true;
  }
  if (search_paths.size() == 1) {
    std::string resolved;
    // A path that cannot be resolved counts as unchanged here, and the decision falls to the
    // directory comparison below.
    if (evalSymlinks(search_paths[0], &resolved).ok() &&
        resolved != search_paths[0]) {
      return true;
    }
  }
  for (const operation& op : kept) {
    // Renaming a/x to a/y keeps the directory part and needs no ordering by itself, while a/x to
    // b/x changes it and does.
    if (directoryPart(op.source) != directoryPart(op.target)) {
      return true;
    }
  }
  return false;
}

void runCommand(const flags::ParsedCommand& cmd,
                const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  const Options opts = getOptions(cmd);
  // getOptions has already printed the version report, so returning is enough.
  if (opts.Version) {
    return;
  }
  if (opts.ClearOpDetailFiles) {
    for (const std::string& path : getFileList(args)) {
      checkError(clear(opts, path, 1));
    }
    return;
  }
  if (opts.Undo) {
    UndoSettings settings;
    settings.LastOpDetailFile = opts.LastOpDetailFile;
    settings.DryRun = opts.DryRun;
    settings.Quiet = opts.Quiet;
    settings.ForceUndo = opts.ForceUndo;
    checkError(undoOperations(settings));
    return;
  }
  runSearch(opts, args, start);
}

}  // namespace tolvasp
