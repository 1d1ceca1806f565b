/*
 * Builds the options of one run from the parsed flags, and the search paths from the positional
 * arguments. getOptions settles quiet mode and the log level first, then tries undo, clearing and
 * version in that order, each returning a mostly empty record before any search flag is demanded.
 * Otherwise it reads and checks the search flags step by step, with later checks relying on
 * earlier values, such as the compiled pattern and the replacement symbols. The small flag getters
 * carry the error handling: a bad flag ends the process inside them, so their callers use the
 * results unchecked.
 */
#include "app/tolvasp/getoptions.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/rename/overwrite.h"
#include "app/rename/pathkey.h"
#include "app/tolvasp/cli.h"
#include "app/tolvasp/expand.h"
#include "app/tolvasp/fatal.h"
#include "app/tolvasp/kvfile.h"
#include "app/tolvasp/version.h"
#include "logging/level.h"

namespace tolvasp {
namespace {

const char* boolText(bool b) {
  return b ? "true" : "false";
}

std::string join(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += values[i];
  }
  return out;
}

void info(const std::string& text) {
  logger().Info(text);
}
void warning(const std::string& text) {
  logger().Warning(text);
}

// The record of an early-return mode: every field zero, false or empty, to
// be filled with the few the mode uses.
Options bareOptions() {
  Options o;
  o.Verbose = 0;
  o.ListPathSep.clear();
  o.StartNum = 0;
  o.NRWidth = 0;
  o.NRFormat.clear();
  o.KeyCaptIdx = 0;
  o.LastOpDetailFile.clear();
  return o;
}

// Null means the pattern is illegal. The compiler's own error text is dropped, and callers report
// the pattern as the user typed it.
std::shared_ptr<const Regex> compileOrNull(const std::string& pattern) {
  std::string error;
  return Regex::compile(pattern, &error);
}

// How one of the three filter flags is checked and named in messages.
struct FilterKind {
  const char* name;     // long flag name
  const char* display;  // "-f/--include-filters"
  const char* noun;     // "include filter"
  bool check_exists;    // warn when a value names an existing entry
};

constexpr FilterKind kIncludeFilters = {
    "include-filters", "-f/--include-filters", "include filter", true};
constexpr FilterKind kSkipFilters = {"skip-filters", "-S/--skip-filters",
                                     "skip filter", false};
constexpr FilterKind kExcludeFilters = {
    "exclude-filters", "-F/--exclude-filters", "exclude filter", true};

// Handles the three filter flags alike, with kind supplying the names and the existence check.
// Values and compiled expressions are appended in step, so entry i of one belongs to entry i of
// the other. The wildcard checks only warn; an empty value or one that does not compile is fatal.
void readFilters(const flags::ParsedCommand& cmd, const FilterKind& kind,
                 bool ignore_case, std::vector<std::string>* values,
                 std::vector<std::shared_ptr<const Regex>>* res) {
  // Matches a value with a leading star, such as "*.txt", which looks like a shell wildcard rather
  // than a regular expression.
  static const Regex kWildcard("^\\*");
  *values = getFlagStringSlice(cmd, kind.name);
  for (const std::string& value : *values) {
    if (value.empty()) {
      fatal(fmt::format("value of flag {} missing", kind.display));
    }
    if (kWildcard.search(value)) {
      warning(fmt::format(
          "Are you using wildcard for {}? It should be regular expression: {}",
          kind.display, value));
    }
    // An unquoted wildcard is expanded by the shell before the program sees it, so a value naming
    // an existing entry is suspicious. The three exempt values always name a directory but can
    // also be meant as expressions.
    if (kind.check_exists && value != "." && value != "./" && value != "..") {
      struct stat st;
      if (::stat(value.c_str(), &st) == 0) {
        warning(
            fmt::format("Seems you are using wildcard for {}? Make sure "
                        "using regular expression: {}",
                        kind.display, value));
      } else if (errno != ENOENT && errno != ENOTDIR) {
        // ENOTDIR too: a value with a file where a directory would be
        // names nothing, just as a missing entry does.
        warning(fmt::format(
            "something wrong when trying to check whether {} is a existed file",
            value));
      }
    }
    // The case prefix goes only into the compiled text. The stored value and the messages keep
    // what the user gave.
    auto re = compileOrNull((ignore_case ? "(?i)" : "") + value);
    if (re == nullptr) {
      fatal(fmt::format("illegal regular expression for {}: {}", kind.noun,
                        value));
    }
    res->push_back(std::move(re));
  }
}

// Prints only fields that are already filled when getOptions calls it. It dereferences PatternRe,
// so the pattern must have compiled before.
void printSummary(const Options& o) {
  info("---------------- main options ------------------------");
  info("");
  info("search mode:");
  info(fmt::format(" recursively rename: {}", boolText(o.Recursive)));
  info(fmt::format("      maximum depth: {} (0 for no limit)", o.MaxDepth));
  info(fmt::format("  include directory: {}", boolText(o.IncludingDir)));
  info(fmt::format("     only directory: {}", boolText(o.OnlyDir)));
  info("");
  info("path filters and search pattern:");
  info("   search pattern: " + o.PatternRe->pattern());
  info("      replacement: " + o.Replacement);
  info(fmt::format("      ignore case: {}", boolText(o.IgnoreCase)));
  info("");
  if (!o.SkipFilters.empty()) {
    info("     skip filters: " + join(o.SkipFilters));
  }
  if (!o.ExcludeFilters.empty()) {
    info("  exclude filters: " + join(o.ExcludeFilters));
  }
  if (!o.IncludeFilters.empty()) {
    info("  include filters: " + join(o.IncludeFilters));
  }
  info("");
  info("path overwrite checking:");
  info(fmt::format("  case-insensitive path: {}",
                   boolText(o.PathCaseInsensitive)));
  info(fmt::format("         overwrite mode: {} ({})",
                   static_cast<int>(o.OverwriteMode),
                   overwriteModeName(o.OverwriteMode)));
  info("");
  info("miscellaneous:");
  info(fmt::format("     disable undo: {}", boolText(o.DisableUndo)));
  info(fmt::format("  only list paths: {}", boolText(o.ListPath)));
  info(fmt::format("          dry run: {}", boolText(o.DryRun)));
  info("");
}

}  // namespace

// The initial value is never returned after a failed read, because checkError does not come back
// from an error. The other getters rely on the same rule.
bool getFlagBool(const flags::ParsedCommand& cmd, const std::string& name) {
  bool value = false;
  checkError(cmd.getBool(name, &value));
  return value;
}

std::string getFlagString(const flags::ParsedCommand& cmd,
                          const std::string& name) {
  std::string value;
  checkError(cmd.getString(name, &value));
  return value;
}

std::vector<std::string> getFlagStringSlice(const flags::ParsedCommand& cmd,
                                            const std::string& name) {
  std::vector<std::string> value;
  checkError(cmd.getStringList(name, &value));
  return value;
}

// Zero is refused here, unlike in getFlagNonNegativeInt, where it is a legal value: 0 for
// max-depth means no limit.
int64_t getFlagPositiveInt(const flags::ParsedCommand& cmd,
                           const std::string& name) {
  int64_t value = 0;
  checkError(cmd.getInt(name, &value));
  if (value <= 0) {
    fatal(fmt::format("value of flag --{} should be greater than 0", name));
  }
  return value;
}

int64_t getFlagNonNegativeInt(const flags::ParsedCommand& cmd,
                              const std::string& name) {
  int64_t value = 0;
  checkError(cmd.getInt(name, &value));
  if (value < 0) {
    fatal(fmt::format("value of flag --{} should be greater than or equal to 0",
                      name));
  }
  return value;
}

Options getOptions(const flags::ParsedCommand& cmd) {
  const bool dry_run = getFlagBool(cmd, "dry-run");
  // A dry run is never quiet: it exists to show what would happen.
  const bool quiet = getFlagBool(cmd, "quiet") && !dry_run;
  // Set before anything else is logged, so that in quiet mode information and warnings are dropped
  // from the start while fatal errors still appear.
  logging::SetLevel(quiet ? logging::ERROR : logging::DEBUG, kProgramName);

  const bool undo = getFlagBool(cmd, "undo");
  const bool force_undo = getFlagBool(cmd, "force-undo");
  // The force flag alone is enough to select undo. This mode comes before clearing and version, so
  // giving undo together with version undoes and prints no version.
  if (undo || force_undo) {
    Options o = bareOptions();
    o.Undo = true;
    o.DryRun = dry_run;
    o.Quiet = quiet;
    o.ForceUndo = force_undo;
    o.LastOpDetailFile = kHistoryFileName;
    return o;
  }

  // Clearing needs only the depth, the recursion flag and the history file name besides the common
  // flags, so no pattern is required.
  if (getFlagBool(cmd, "clear")) {
    Options o = bareOptions();
    o.ClearOpDetailFiles = true;
    o.DryRun = dry_run;
    o.MaxDepth = getFlagNonNegativeInt(cmd, "max-depth");
    o.Quiet = quiet;
    o.LastOpDetailFile = kHistoryFileName;
    o.Recursive = getFlagBool(cmd, "recursive");
    return o;
  }

  Options o;
  o.DryRun = dry_run;
  o.Quiet = quiet;
  o.DisableUndo = getFlagBool(cmd, "disable-undo");
  // The report is printed here, and the caller only has to stop when it sees the Version field.
  if (getFlagBool(cmd, "version")) {
    checkVersion();
    Options v = bareOptions();
    v.Version = true;
    return v;
  }

  o.Pattern = getFlagString(cmd, "pattern");
  if (o.Pattern.empty()) {
    fatal(
        "flag -p/--pattern needed. type \"tolvasp -h\" for usage and "
        "examples.");
  }
  o.IgnoreCase = getFlagBool(cmd, "ignore-case");
  // With ignore-case set, pattern "abc" is compiled as "(?i)abc", while o.Pattern stays "abc".
  const std::string prefix = o.IgnoreCase ? "(?i)" : "";
  o.PatternRe = compileOrNull(prefix + o.Pattern);
  if (o.PatternRe == nullptr) {
    fatal("illegal regular expression for search pattern: " + o.Pattern);
  }

  // The filters are read in the order include, skip, exclude, so with several bad values the first
  // in that order is the one reported.
  readFilters(cmd, kIncludeFilters, o.IgnoreCase, &o.IncludeFilters,
              &o.IncludeFilterRes);
  readFilters(cmd, kSkipFilters, o.IgnoreCase, &o.SkipFilters,
              &o.SkipFilterRes);
  readFilters(cmd, kExcludeFilters, o.IgnoreCase, &o.ExcludeFilters,
              &o.ExcludeFilterRes);

  o.Replacement = getFlagString(cmd, "replacement");
  o.KVFile = getFlagString(cmd, "kv-file");
  o.ListPath = getFlagBool(cmd, "list");
  // Must be at least 1, so group 0, the whole match, cannot be chosen as the key. The upper bound
  // is checked below, and only if the replacement uses a key.
  o.KeyCaptIdx = getFlagPositiveInt(cmd, "key-capt-idx");

  // The symbol and the file require each other: a file without the symbol fails in the next block,
  // a symbol without a file fails further down. List mode skips both checks, since it renames
  // nothing.
  const bool has_kv = kvSymbolRe().search(o.Replacement);
  if (!o.KVFile.empty() && !o.ListPath) {
    if (o.Replacement.empty()) {
      fatal("flag -r/--replacement needed when given flag -k/--kv-file");
    }
    if (!has_kv) {
      fatal(
          "replacement symbol \"{kv}\"/\"{KV}\" not found in value of flag "
          "-r/--replacement when flag -k/--kv-file given");
    }
  }

  o.ReplaceWithNR = nrSymbolRe().search(o.Replacement);
  o.NRWidth = getFlagPositiveInt(cmd, "nr-width");
  // The upper limit matters only if the replacement contains the number symbol, so an unused large
  // width is accepted.
  if (o.ReplaceWithNR && !o.ListPath && o.NRWidth > kMaxNRWidth) {
    fatal(fmt::format("value of flag --nr-width should not exceed {}",
                      kMaxNRWidth));
  }

  o.KeepKey = getFlagBool(cmd, "keep-key");
  o.KeyMissRepl = getFlagString(cmd, "key-miss-repl");

  if (has_kv && !o.ListPath) {
    const int groups = o.PatternRe->numberOfGroups();
    // With pattern "(a)(b)" there are 2 groups, so index 2 passes and index 3 is fatal. Checking
    // first avoids reading a file whose keys could not be looked up.
    if (o.KeyCaptIdx > groups) {
      fatal(
          fmt::format("value of flag -I/--key-capt-idx exceeds the {} "
                      "capturing group(s) in the pattern",
                      groups));
    }
    if (o.KVFile.empty()) {
      fatal(
          "since replacement symbol \"{kv}\"/\"{KV}\" found in value of flag "
          "-r/--replacement, tab-delimited key-value file should be given by "
          "flag -k/--kv-file");
    }
    if (o.KeepKey && !o.KeyMissRepl.empty() && !o.Quiet) {
      warning("flag -m/--key-miss-repl ignored when flag -K/--keep-key given");
    }
    if (!o.Quiet) {
      info("read key-value file: " + o.KVFile);
    }
    std::unordered_map<std::string, std::string> kvs;
    Status s = readKVs(o.KVFile, o.IgnoreCase, &kvs);
    if (!s.ok()) {
      fatal("read key-value file: " + s.message());
    }
    if (kvs.empty()) {
      fatal("no valid data in key-value file: " + o.KVFile);
    }
    if (!o.Quiet) {
      info(fmt::format("{} pairs of key-value loaded", kvs.size()));
    }
    o.ReplaceWithKV = true;
    o.KVs = std::move(kvs);
  }

  o.Verbose = getFlagNonNegativeInt(cmd, "verbose");
  // Levels are compared as thresholds: the banner and summary need 0, and the file system warning
  // below needs at most 1.
  if (o.Verbose > 2) {
    fatal(fmt::format("illegal value of flag --verbose: {}, only 0/1/2 allowed",
                      o.Verbose));
  }
  const int64_t overwrite_mode =
      getFlagNonNegativeInt(cmd, "overwrite-mode");
  // Checked before the conversion, so overwriteModeFromInt receives only 0, 1 or 2.
  if (overwrite_mode > 2) {
    fatal(fmt::format(
        "illegal value of flag -o/--overwrite-mode: {}, only 0/1/2 allowed",
        overwrite_mode));
  }
  o.OverwriteMode = overwriteModeFromInt(overwrite_mode);

  if (!o.Quiet && o.Verbose == 0) {
    info(fmt::format("tolvasp v{}", kVersion));
    info(kHomepage);
    info("");
  }

  o.PathCaseInsensitive = getFlagBool(cmd, "case-insensitive-path");
  // Not stored in the options: case-sensitive checking is what applies without -w, so this flag
  // only conflicts with -w or silences the warning below.
  const bool case_sensitive = getFlagBool(cmd, "case-sensitive-path");
  if (o.PathCaseInsensitive && case_sensitive) {
    fatal(
        "the flag -w/--case-insensitive-path and -W/--case-sensitive-path are "
        "incompatible");
  }
  if (!o.PathCaseInsensitive && !case_sensitive && !o.Quiet && o.Verbose <= 1) {
    warning("");
    warning(
        "If the file system where the search path locates is FAT32 or NTFS "
        "(most on Windows),");
    warning(
        "please use -w/--case-insensitive-path to correctly check file "
        "overwrites!");
    warning("");
  }

  o.Recursive = getFlagBool(cmd, "recursive");
  o.IncludingDir = getFlagBool(cmd, "including-dir");
  o.OnlyDir = getFlagBool(cmd, "only-dir");
  o.MaxDepth = getFlagNonNegativeInt(cmd, "max-depth");

  // Placed after the depth and directory flags because the summary prints them. The flags read
  // below do not appear in it.
  if (!o.Quiet && o.Verbose == 0) {
    printSummary(o);
  }

  o.IgnoreExt = getFlagBool(cmd, "ignore-ext");
  o.IgnoreErr = getFlagBool(cmd, "ignore-err");
  o.ListPathSep = getFlagString(cmd, "list-sep");
  o.ListAbsPath = getFlagBool(cmd, "list-abs");
  o.NatureSort = getFlagBool(cmd, "nature-sort");
  o.StartNum = getFlagNonNegativeInt(cmd, "start-num");

  // Builds a printf-style format from the width: width 3 gives "%03d", which turns 7 into 007.
  o.NRFormat = fmt::format("%0{}d", o.NRWidth);
  o.Version = false;
  o.Undo = false;
  o.LastOpDetailFile = kHistoryFileName;
  return o;
}

// The result is never empty, which runSearch relies on when it looks at the first path. The first
// bad argument ends the process, so no partial list is returned.
std::vector<std::string> getFileList(const std::vector<std::string>& args) {
  if (args.empty()) {
    return {"."};
  }
  std::vector<std::string> paths;
  paths.reserve(args.size());
  for (const std::string& arg : args) {
    if (arg.empty()) {
      fatal("empty search path; use . to select the current directory");
    }
    struct stat st;
    // lstat does not follow a final link, so a dangling link is accepted as a search path. The
    // check uses the argument as typed, and so does its error message.
    if (::lstat(arg.c_str(), &st) != 0) {
      checkError(Status::fromErrno("lstat " + arg, errno));
    }
    std::string normalized;
    checkError(normalizePath(arg, &normalized));
    paths.push_back(std::move(normalized));
  }
  return paths;
}

}  // namespace tolvasp
