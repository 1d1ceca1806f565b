/*
 * Turns the parsed command line into the one Options record a run works from, and the search
 * arguments into a list of normalized paths. getOptions settles dry run, quiet and the log level
 * first, leaves early for history, undo, clear and version, and otherwise passes one record
 * through the read helpers in a fixed order, because later helpers use what earlier ones stored. A
 * helper stops at its first failure, which the macro hands up, and the caller's record is assigned
 * only on success. Patterns are compiled and the key-value file is loaded along the way, so
 * mistakes in them surface before a search begins. getSearchPaths needs the finished record, since
 * --files0-from decides where the paths come from.
 */
#include "app/tolvasp/cli/getoptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/rename/identity/pathkey.h"
#include "app/rename/overwrite.h"
#include "app/tolvasp/attributes/reader.h"
#include "app/tolvasp/attributes/variable.h"
#include "app/tolvasp/cli/cli.h"
#include "app/tolvasp/search/expand.h"
#include "app/tolvasp/search/kvfile.h"
#include "logging/level.h"

// Returns the status of expr from the enclosing function unless it is OK.
#define TOLVASP_RETURN_IF_ERROR(expr)   \
  do {                                  \
    if (Status s_ = (expr); !s_.ok()) { \
      return s_;                        \
    }                                   \
  } while (0)

namespace tolvasp {
namespace {

// A value that the options refuse.
Status invalid(std::string message) {
  return Status::error(ErrorKind::kInvalidArgument, std::move(message));
}

const char* boolText(bool b) {
  return b ? "true" : "false";
}

// The separator goes before every value but the first, so an empty list gives "" and {"a", "b"}
// gives "a, b".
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
  // The early-return modes start from this fresh record instead of the one getOptions is filling,
  // so nothing read there, such as --edit, carries over into them.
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

// Drops the compiler's reason; readFilters words its own message. readPattern calls Regex::compile
// directly because it does report the reason.
std::shared_ptr<const Regex> compileOrNull(const std::string& pattern) {
  std::string error;
  return Regex::compile(pattern, &error);
}

// How one of the three filter flags is checked and named in messages.
struct FilterKind {
  // Stored without dashes, because it is also the key readFilters looks the flag up by.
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

// Fills two parallel lists: res[i] is the compiled form of values[i]. The values are replaced but
// res is only appended to, so it has to come in empty. Wildcard suspicions merely warn; an empty
// value or one that does not compile ends the run.
Status readFilters(const flags::ParsedCommand& cmd, const FilterKind& kind,
                   bool ignore_case, std::vector<std::string>* values,
                   std::vector<std::shared_ptr<const Regex>>* res) {
  // Matches a literal asterisk at the start, as in "*.txt". Being static, it is compiled once and
  // shared by the calls for all three flags.
  static const Regex kWildcard("^\\*");
  TOLVASP_RETURN_IF_ERROR(getFlagStringSlice(cmd, kind.name, values));
  for (const std::string& value : *values) {
    // An empty expression matches every path, so it is refused instead of quietly turning the
    // filter into a catch-all.
    if (value.empty()) {
      return invalid(fmt::format("value of flag {} missing", kind.display));
    }
    if (kWildcard.search(value)) {
      warning(fmt::format(
          "Are you using wildcard for {}? It should be regular expression: {}",
          kind.display, value));
    }
    // The three names left out exist in every directory, so the lookup would succeed and warn each
    // time, although "." and ".." are also ordinary expressions.
    if (kind.check_exists && value != "." && value != "./" && value != "..") {
      struct stat st;
      // A shell expands an unquoted *.txt to the names of existing files before the program sees
      // it, so a value that names an entry hints at a wildcard.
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
    // Only the compiled text gets the prefix: with ignore_case, "\.jpg$" compiles as "(?i)\.jpg$"
    // while the list and the messages keep what was typed.
    auto re = compileOrNull((ignore_case ? "(?i)" : "") + value);
    if (re == nullptr) {
      return invalid(fmt::format("illegal regular expression for {}: {}",
                                 kind.noun, value));
    }
    res->push_back(std::move(re));
  }
  return Status();
}

// One line for the capture groups the replacement refers to but the pattern
// lacks: they expand to nothing, which easily goes unnoticed.
void warnMissingGroups(const Options& o) {
  // Dereferences PatternRe, so readPattern must have succeeded before this is called.
  std::vector<std::string> missing =
      missingGroupReferences(*o.PatternRe, o.Replacement);
  if (missing.empty()) {
    return;
  }
  warning(fmt::format(
      "replacement refers to group{} {}, which the pattern does not have",
      missing.size() > 1 ? "s" : "", join(missing)));
}

// At most this many lines name values whose references expand.
constexpr size_t kMaxValueWarnings = 10;

// A key as a warning names it: bare, unless it is empty or holds a control
// character.
std::string shownKey(std::string_view key) {
  // An empty key starts out as not plain, since the loop would have no byte to reject and the
  // warning would show nothing at all.
  bool plain = !key.empty();
  // The bytes are taken as unsigned so that those of UTF-8 letters, 0x80 and up, pass the 0x20
  // test; as signed chars they would be negative and an accented key would be quoted.
  for (unsigned char c : key) {
    plain = plain && c >= 0x20 && c != 0x7f;
  }
  return plain ? std::string(key) : flags::quote(key);
}

// A "$" in a value or in the -m text is expanded once more than in the
// replacement, so "Price $5" loses its "$5": one line for each distinct value
// (the -m text first, then the values in the order of their keys) whose
// references the expansions replace, then a count of the rest.
void warnValueReferences(const Options& o) {
  // Without a key-value symbol in the replacement no value is ever inserted, so there is nothing
  // to warn about.
  std::vector<Match> symbols = kvSymbolRe().findAll(o.Replacement);
  if (symbols.empty()) {
    return;
  }
  // The symbol as first written stands for all of them when values are tested. It is a view into
  // o.Replacement, which must stay unchanged while check is in use.
  const std::string_view symbol = symbols[0].group(o.Replacement, 0);
  const Regex& re = *o.PatternRe;
  std::vector<std::string> lines;
  size_t more = 0;
  std::string shown;
  auto check = [&](std::string_view what, std::string_view value) {
    if (!valueReferences(re, value, symbol, &shown)) {
      return;
    }
    // The cap is tested after valueReferences, so the closing count covers only values that really
    // expand: with 13 such values, 10 get a line and 3 are counted.
    if (lines.size() == kMaxValueWarnings) {
      ++more;
      return;
    }
    // Four dollar signs survive the two expansions: the first leaves "$$", the second "$". The
    // format library passes them through as they are.
    lines.push_back(
        fmt::format("value of {} {} expands to {}; write $$$$ for a literal $",
                    what, flags::quote(value), flags::quote(shown)));
  };
  // With --keep-key the -m text is ignored, so its references do not matter.
  if (!o.KeepKey && !o.KeyMissRepl.empty()) {
    check("-m/--key-miss-repl", o.KeyMissRepl);
  }
  // Holds pointers into the map, valid because the map is not changed here. Values without "$"
  // cannot hold a reference and are left out before the sort.
  std::vector<const std::pair<const std::string, std::string>*> pairs;
  for (const auto& pair : *o.KVs) {
    if (pair.second.find('$') != std::string::npos) {
      pairs.push_back(&pair);
    }
  }
  // The map has no defined order; sorting by key makes the same input give the same warnings, and
  // the same ten of them, in each run.
  std::sort(pairs.begin(), pairs.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  // Remembers values, not keys: if keys a and b both map to "$1", only a is named. The -m text is
  // not entered here, so an equal value in the file still gets its own line.
  std::unordered_set<std::string_view> seen;
  for (const auto* pair : pairs) {
    if (seen.insert(pair->second).second) {
      check("key " + shownKey(pair->first), pair->second);
    }
  }
  for (const std::string& line : lines) {
    warning(line);
  }
  if (more > 0) {
    warning(fmt::format(
        "{} more value(s) hold $ references that expand; write $$$$ for a "
        "literal $",
        more));
  }
}

// --normalize and --ascii: the form of the new names, built once.
Status readNameForm(const flags::ParsedCommand& cmd, Options& o) {
  std::string normalize;
  TOLVASP_RETURN_IF_ERROR(getFlagString(cmd, "normalize", &normalize));
  // The second test refuses an empty value that was given explicitly, whatever the parser makes of
  // an empty string.
  if (!parseNormalization(normalize, &o.Normalization) ||
      (cmd.changed("normalize") && normalize.empty())) {
    return invalid(fmt::format(
        "illegal value of flag --normalize: {}, only nfc/nfd allowed",
        flags::quote(normalize)));
  }
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "ascii", &o.Ascii));
  // With neither flag in force no form is built and NewNameForm keeps its initial state.
  if (o.Normalization == Normalization::kNone && !o.Ascii) {
    return Status();
  }
  return NameForm::make(o.Normalization, o.Ascii, &o.NewNameForm);
}

// May print only what getOptions has stored before the call; an option read later would show its
// default here. Labels are padded on the left so that the colons line up within a block.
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
  // Shows the typed text, because the encoded Replacement can hold NUL bytes in place of case
  // escapes.
  info("      replacement: " + o.ReplacementText);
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

// Like the getters below, it resets the output before the lookup, so a failed lookup cannot leave
// the caller's earlier value in place.
Status getFlagBool(const flags::ParsedCommand& cmd, const std::string& name,
                   bool* out) {
  *out = false;
  return cmd.getBool(name, out);
}

Status getFlagString(const flags::ParsedCommand& cmd, const std::string& name,
                     std::string* out) {
  out->clear();
  return cmd.getString(name, out);
}

Status getFlagStringSlice(const flags::ParsedCommand& cmd,
                          const std::string& name,
                          std::vector<std::string>* out) {
  out->clear();
  return cmd.getStringList(name, out);
}

// Refuses 0 as well as negative numbers. The refused number is still in *out on return, so the
// status has to be checked before the value is used.
Status getFlagPositiveInt(const flags::ParsedCommand& cmd,
                          const std::string& name, int64_t* out) {
  *out = 0;
  TOLVASP_RETURN_IF_ERROR(cmd.getInt(name, out));
  if (*out <= 0) {
    return invalid(
        fmt::format("value of flag --{} should be greater than 0", name));
  }
  return Status();
}

// For flags where zero has a meaning, such as --max-depth, where it stands for no limit; -1 is
// refused.
Status getFlagNonNegativeInt(const flags::ParsedCommand& cmd,
                             const std::string& name, int64_t* out) {
  *out = 0;
  TOLVASP_RETURN_IF_ERROR(cmd.getInt(name, out));
  if (*out < 0) {
    return invalid(fmt::format(
        "value of flag --{} should be greater than or equal to 0", name));
  }
  return Status();
}

namespace {

// The flags that no run of given moves (--edit, --renames-from) takes: the
// new names come from the editor or the list, never from a replacement.
constexpr std::string_view kNotWithGivenMoves[] = {
    "replacement", "list",     "undo",     "force-undo",   "clear",
    "version",     "kv-file",  "keep-key", "key-capt-idx", "key-miss-repl",
    "start-num",   "nr-width", "nr-step",  "nr-per-dir",   "list-sep",
    "list-abs",    "null",
};
// What --renames-from refuses besides: its paths come from the list, so
// nothing selects entries.
constexpr std::string_view kNotWithRenamesFrom[] = {
    "pattern",     "recursive",       "including-dir", "only-dir",
    "max-depth",   "ignore-case",     "ignore-ext",    "ignore-err",
    "nature-sort", "include-filters", "skip-filters",  "exclude-filters",
    "sort",        "files0-from",
};

// The flag as the user may have typed it: "-r/--replacement" or "--sort".
std::string flagName(std::string_view name) {
  // Looks the short letter up in the flag table instead of repeating it, so messages follow the
  // table. A flag without a letter, or one not found, falls through to the long form alone.
  const flags::Command& root = rootCommand();
  for (const flags::Flag& f : root.flags()) {
    if (f.name == name && f.shorthand != 0) {
      return fmt::format("-{}/--{}", f.shorthand, name);
    }
  }
  return fmt::format("--{}", name);
}

// --edit and --renames-from: what they cannot be combined with.
Status readGivenMoves(const flags::ParsedCommand& cmd, Options& o) {
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "edit", &o.Edit));
  TOLVASP_RETURN_IF_ERROR(getFlagString(cmd, "renames-from", &o.RenamesFrom));
  // Asks whether the flag was given, not whether its value is non-empty; otherwise an empty
  // --renames-from would pass as if the flag were absent.
  const bool from_list = cmd.changed("renames-from");
  if (from_list && o.RenamesFrom.empty()) {
    return invalid("flag --renames-from needs a file, or - for standard input");
  }
  if (o.Edit && from_list) {
    return invalid("flags --edit and --renames-from cannot be used together");
  }
  if (!o.Edit && !from_list) {
    return Status();
  }
  const char* mode = o.Edit ? "--edit" : "--renames-from";
  // Only flags that were given count, so the default of, say, --nr-width causes no conflict. The
  // first hit in table order is the one reported.
  for (std::string_view name : kNotWithGivenMoves) {
    if (cmd.changed(name)) {
      return invalid(fmt::format(
          "flag {} cannot be used together with {}, which takes the new "
          "names from {}",
          flagName(name), mode, o.Edit ? "the editor" : "the list"));
    }
  }
  if (from_list) {
    for (std::string_view name : kNotWithRenamesFrom) {
      if (cmd.changed(name)) {
        return invalid(fmt::format(
            "flag {} cannot be used together with --renames-from, which "
            "takes its paths from the list",
            flagName(name)));
      }
    }
    if (!cmd.positional().empty()) {
      return invalid(
          "search paths cannot be given with --renames-from, which takes its "
          "paths from the list");
    }
  }
  return Status();
}

// The pattern and the three filter lists, compiled. --edit selects every
// entry without -p, --renames-from has none.
Status readPattern(const flags::ParsedCommand& cmd, Options& o) {
  // Leaves PatternRe non-null on success; readReplacement, the group warning and the summary
  // dereference it without a test.
  TOLVASP_RETURN_IF_ERROR(getFlagString(cmd, "pattern", &o.Pattern));
  // An empty pattern goes through for given moves and is compiled like any other, as "" or "(?i)",
  // which matches every name.
  if (o.Pattern.empty() && !o.Edit && o.RenamesFrom.empty()) {
    return invalid(
        "flag -p/--pattern needed. type \"tolvasp -h\" for usage and "
        "examples.");
  }
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "ignore-case", &o.IgnoreCase));
  const std::string prefix = o.IgnoreCase ? "(?i)" : "";
  // Only a hint: whether a leading asterisk is an error is left to the compile below.
  if (!o.Pattern.empty() && o.Pattern[0] == '*') {
    warning(
        "Are you using wildcard for -p/--pattern? It should be regular "
        "expression: " +
        o.Pattern);
  }
  std::string why;
  o.PatternRe = Regex::compile(prefix + o.Pattern, &why);
  if (o.PatternRe == nullptr) {
    if (o.IgnoreCase) {
      // The reason as the user wrote the pattern, without the prefix.
      Regex::compile(o.Pattern, &why);
    }
    return invalid("illegal regular expression for search pattern: " +
                   o.Pattern + ": " + why);
  }

  // Case folding applies to the filters too, so --ignore-case must have been read by now.
  TOLVASP_RETURN_IF_ERROR(readFilters(cmd, kIncludeFilters, o.IgnoreCase,
                                      &o.IncludeFilters, &o.IncludeFilterRes));
  TOLVASP_RETURN_IF_ERROR(readFilters(cmd, kSkipFilters, o.IgnoreCase,
                                      &o.SkipFilters, &o.SkipFilterRes));
  TOLVASP_RETURN_IF_ERROR(readFilters(cmd, kExcludeFilters, o.IgnoreCase,
                                      &o.ExcludeFilters, &o.ExcludeFilterRes));
  // Keeps whether the user gave the flag, which the list cannot tell, as values from a default
  // would look the same.
  o.SkipFiltersGiven = cmd.changed("skip-filters");
  return Status();
}

// The replacement and what its symbols need: the {nr} width and the
// key-value file for {kv}, which is read here.
Status readReplacement(const flags::ParsedCommand& cmd, Options& o) {
  // Keeps two forms: ReplacementText as typed, for display, and Replacement with its case escapes
  // encoded, which all symbol searches from here on use. Needs PatternRe and IgnoreCase from
  // readPattern.
  TOLVASP_RETURN_IF_ERROR(
      getFlagString(cmd, "replacement", &o.ReplacementText));
  o.Replacement = encodeCaseEscapes(o.ReplacementText);
  TOLVASP_RETURN_IF_ERROR(getFlagString(cmd, "kv-file", &o.KVFile));
  TOLVASP_RETURN_IF_ERROR(getFlagString(cmd, "files0-from", &o.FilesFrom));
  // Both would read standard input; a list from a file gets the same rule.
  if (!o.FilesFrom.empty() && o.KVFile == "-") {
    return invalid(
        "flag --files0-from cannot be used together with -k/--kv-file -");
  }
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "list", &o.ListPath));
  TOLVASP_RETURN_IF_ERROR(
      getFlagPositiveInt(cmd, "key-capt-idx", &o.KeyCaptIdx));

  const bool has_kv = kvSymbolRe().search(o.Replacement);
  // A key-value file that nothing would use is treated as a mistake, except with --list, where
  // these checks and the loading of the file are skipped.
  if (!o.KVFile.empty() && !o.ListPath) {
    if (o.Replacement.empty()) {
      return invalid(
          "flag -r/--replacement needed when given flag -k/--kv-file");
    }
    if (!has_kv) {
      return invalid(
          "replacement symbol \"{kv}\"/\"{KV}\" not found in value of flag "
          "-r/--replacement when flag -k/--kv-file given");
    }
  }

  o.ReplaceWithNR = nrSymbolRe().search(o.Replacement);
  TOLVASP_RETURN_IF_ERROR(getFlagPositiveInt(cmd, "nr-width", &o.NRWidth));
  // The upper limit counts only if {nr} is used and the run is not a listing; the test for a
  // positive width above applies in every case.
  if (o.ReplaceWithNR && !o.ListPath && o.NRWidth > kMaxNRWidth) {
    return invalid(fmt::format("value of flag --nr-width should not exceed {}",
                               kMaxNRWidth));
  }

  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "keep-key", &o.KeepKey));
  TOLVASP_RETURN_IF_ERROR(getFlagString(cmd, "key-miss-repl", &o.KeyMissRepl));

  if (has_kv && !o.ListPath) {
    // The index is checked before the file is read. For "(a)(b)" there are 2 groups, so -I 2
    // passes and -I 3 is refused; 0 was already refused as not positive.
    const int groups = o.PatternRe->numberOfGroups();
    if (o.KeyCaptIdx > groups) {
      return invalid(
          fmt::format("value of flag -I/--key-capt-idx exceeds the {} "
                      "capturing group(s) in the pattern",
                      groups));
    }
    if (o.KVFile.empty()) {
      return invalid(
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
      return Status::wrap(s, "read key-value file");
    }
    // A file that was read but gave no pair is an error, since no key could ever be found in it.
    if (kvs.empty()) {
      return invalid("no valid data in key-value file: " + o.KVFile);
    }
    if (!o.Quiet) {
      info(fmt::format("{} pairs of key-value loaded", kvs.size()));
    }
    // The map is moved, so its size is logged above and kvs must not be used afterwards.
    // warnValueReferences reads o.KVs and therefore has to follow.
    o.ReplaceWithKV = true;
    o.KVs = std::move(kvs);
    if (!o.Quiet) {
      warnValueReferences(o);
    }
  }
  if (!o.ListPath) {
    warnMissingGroups(o);
  }
  return Status();
}

// The attribute variables of the replacement, and the order and steps of
// {nr}. A variable that does not parse is an error of the options, before
// anything is searched.
Status readAttributes(const flags::ParsedCommand& cmd, Options& o) {
  // In a listing Attributes stays empty, so only the sort key can still call for attribute
  // reading.
  if (!o.ListPath) {
    TOLVASP_RETURN_IF_ERROR(
        attributes::findVariables(o.Replacement, &o.Attributes));
    for (const attributes::Found& f : o.Attributes) {
      // The escapes are read from the typed text: one inside a variable
      // would be taken apart from it.
      if (f.var.written.find('\0') != std::string::npos) {
        return invalid(
            "case escapes (\\U, \\L, \\E, \\u, \\l) cannot stand inside an "
            "attribute variable; put them before it");
      }
    }
    o.AttributeSources = attributes::sourcesOf(o.Attributes);
  }
  TOLVASP_RETURN_IF_ERROR(getFlagString(cmd, "sort", &o.SortKey));
  // A leading minus reverses the order and is cut off: "-mtime" becomes the key "mtime" with
  // SortReverse set. A lone "-" leaves an empty key, which the next test refuses.
  if (!o.SortKey.empty() && o.SortKey.front() == '-') {
    o.SortReverse = true;
    o.SortKey.erase(0, 1);
  }
  // An empty key is fine when --sort is absent, hence the test for whether it was given.
  if (cmd.changed("sort") && o.SortKey.empty()) {
    return invalid("flag --sort needs a key: name, natural or an attribute");
  }
  // Any key but the two built-in ones is put in braces so that the parser for replacement
  // variables can read it: "mtime" is parsed as "{mtime}".
  if (!o.SortKey.empty() && o.SortKey != "name" && o.SortKey != "natural") {
    const std::string braced = "{" + o.SortKey + "}";
    size_t length = 0;
    TOLVASP_RETURN_IF_ERROR(
        attributes::parseVariableAt(braced, 0, &o.SortVariable, &length));
    // The variable has to span the whole text. For "{mtime}" that is 7 characters; a key "mtime}x"
    // makes "{mtime}x}", 9 long, and a variable ending after 7 is refused for what trails it.
    if (length != braced.size()) {
      return invalid(fmt::format(
          "unknown sort key {}: give name, natural or an attribute variable "
          "such as exif.date, mtime or tag.track",
          o.SortKey));
    }
    o.SortByAttribute = true;
  }
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "nr-per-dir", &o.NRPerDir));
  TOLVASP_RETURN_IF_ERROR(getFlagPositiveInt(cmd, "nr-step", &o.NRStep));
  // The preparation is skipped when neither the replacement nor the sort key uses an attribute.
  if (!o.Attributes.empty() || o.SortByAttribute) {
    attributes::initAttributeReading();
  }
  return Status();
}

// --fix-conflicts and --portable. A suffix is a way to go ahead without
// replacing, which -o 1 contradicts; the chains it implies let a move take
// a name that the run vacates.
Status readNameFixes(const flags::ParsedCommand& cmd, Options& o) {
  // Read ahead of the early return, because --portable also works without --fix-conflicts.
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "portable", &o.Portable));
  if (!cmd.changed("fix-conflicts")) {
    return Status();
  }
  std::string pattern;
  TOLVASP_RETURN_IF_ERROR(getFlagString(cmd, "fix-conflicts", &pattern));
  TOLVASP_RETURN_IF_ERROR(parseSuffixPattern(pattern, &o.ConflictSuffix));
  // Needs OverwriteMode, so readChecks has to store the mode before calling this.
  if (onTakenTarget(o.OverwriteMode) == TakenTarget::kReplace) {
    return invalid(
        "the flag --fix-conflicts and -o/--overwrite-mode 1 are "
        "incompatible");
  }
  o.FixConflicts = true;
  o.Chains = true;
  return Status();
}

// --keep-replaced, which only means something where moves replace and a
// log names what they kept.
Status readKeepReplaced(const flags::ParsedCommand& cmd, Options& o) {
  // Depends on OverwriteMode from readChecks and DisableUndo from getOptions; called any earlier,
  // it would test defaults.
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "keep-replaced", &o.KeepReplaced));
  if (!o.KeepReplaced) {
    return Status();
  }
  if (o.OverwriteMode != OverwriteMode::kOverwrite) {
    return invalid("the flag --keep-replaced needs -o/--overwrite-mode 1");
  }
  if (o.DisableUndo) {
    return invalid(
        "the flag --keep-replaced and -x/--disable-undo are incompatible: "
        "the entries kept are found through the history log");
  }
  return Status();
}

// The verbosity, the overwrite mode, the banner and the path case checks.
Status readChecks(const flags::ParsedCommand& cmd, Options& o) {
  TOLVASP_RETURN_IF_ERROR(getFlagNonNegativeInt(cmd, "verbose", &o.Verbose));
  if (o.Verbose > 2) {
    return invalid(fmt::format(
        "illegal value of flag --verbose: {}, only 0/1/2 allowed", o.Verbose));
  }
  // Held as a plain integer until its range is known, so that only 0, 1 or 2 is converted to the
  // enum.
  int64_t overwrite_mode = 0;
  TOLVASP_RETURN_IF_ERROR(
      getFlagNonNegativeInt(cmd, "overwrite-mode", &overwrite_mode));
  if (overwrite_mode > 2) {
    return invalid(fmt::format(
        "illegal value of flag -o/--overwrite-mode: {}, only 0/1/2 allowed",
        overwrite_mode));
  }
  o.OverwriteMode = overwriteModeFromInt(overwrite_mode);
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "chains", &o.Chains));
  // Must come after --chains is read: a suffix turns Chains on, and reading the flag later would
  // reset it to false.
  TOLVASP_RETURN_IF_ERROR(readNameFixes(cmd, o));
  // Swaps and rotations are what edited names and rename lists hold.
  o.Chains = o.Chains || o.Edit || !o.RenamesFrom.empty();
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "serial", &o.Serial));

  // Verbosity runs backwards here: 0 prints the banner and the summary, 0 and 1 print the file
  // system notice below, and 2 prints none of them.
  if (!o.Quiet && o.Verbose == 0) {
    info(fmt::format("tolvasp v{}", kVersion));
    info(kHomepage);
    info("");
  }

  TOLVASP_RETURN_IF_ERROR(
      getFlagBool(cmd, "case-insensitive-path", &o.PathCaseInsensitive));
  bool case_sensitive = false;
  TOLVASP_RETURN_IF_ERROR(
      getFlagBool(cmd, "case-sensitive-path", &case_sensitive));
  // Giving neither flag is allowed: paths are then compared with case, and the notice below points
  // out the risk. Giving -W makes the same choice without the notice.
  if (o.PathCaseInsensitive && case_sensitive) {
    return invalid(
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
  return Status();
}

// The options of an undo: none but these apply to it.
Status undoOptions(const flags::ParsedCommand& cmd, bool dry_run, bool quiet,
                   bool force_undo, Options* out) {
  Options o = bareOptions();
  // Set for --force-undo alone as well, so that flag needs no --undo beside it.
  o.Undo = true;
  o.DryRun = dry_run;
  o.Quiet = quiet;
  o.ForceUndo = force_undo;
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "serial", &o.Serial));
  o.LastOpDetailFile = kHistoryFileName;
  *out = std::move(o);
  return Status();
}

// The options of a listing of the runs that can be undone.
Status historyOptions(bool quiet, Options* out) {
  Options o = bareOptions();
  o.ShowHistory = true;
  o.Quiet = quiet;
  o.LastOpDetailFile = kHistoryFileName;
  *out = std::move(o);
  return Status();
}

// The options of a clearing of history logs.
Status clearOptions(const flags::ParsedCommand& cmd, bool dry_run, bool quiet,
                    Options* out) {
  // Besides dry run and quiet, only the flags that choose where to look for logs are read: the
  // depth, the recursion and the list of paths.
  Options o = bareOptions();
  o.ClearOpDetailFiles = true;
  o.DryRun = dry_run;
  TOLVASP_RETURN_IF_ERROR(getFlagNonNegativeInt(cmd, "max-depth", &o.MaxDepth));
  o.Quiet = quiet;
  o.LastOpDetailFile = kHistoryFileName;
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "recursive", &o.Recursive));
  TOLVASP_RETURN_IF_ERROR(getFlagString(cmd, "files0-from", &o.FilesFrom));
  *out = std::move(o);
  return Status();
}

}  // namespace

// The order of the modes is their precedence: history, undo, clear, version, then a normal run. On
// an error *out is left as it was.
Status getOptions(const flags::ParsedCommand& cmd, Options* out) {
  bool dry_run = false;
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "dry-run", &dry_run));
  bool quiet = false;
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "quiet", &quiet));
  // A dry run is never quiet: it exists to show what would happen.
  quiet = quiet && !dry_run;
  // Set before any helper runs, since they log warnings as they go. With --quiet and --dry-run
  // together quiet is already false, so the level is DEBUG.
  logging::SetLevel(quiet ? logging::ERROR : logging::DEBUG, kProgramName);

  bool history = false;
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "history", &history));
  // Returns before the conflict checks, so --history wins over --edit, --undo and the rest without
  // complaint.
  if (history) {
    return historyOptions(quiet, out);
  }
  Options o;
  // Has to run before the undo, clear and version branches: they return a fresh record, so --edit
  // with --undo would otherwise drop --edit silently instead of being refused.
  TOLVASP_RETURN_IF_ERROR(readGivenMoves(cmd, o));

  bool undo = false;
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "undo", &undo));
  bool force_undo = false;
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "force-undo", &force_undo));
  if (undo || force_undo) {
    return undoOptions(cmd, dry_run, quiet, force_undo, out);
  }

  bool clear = false;
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "clear", &clear));
  if (clear) {
    return clearOptions(cmd, dry_run, quiet, out);
  }

  o.DryRun = dry_run;
  o.Quiet = quiet;
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "disable-undo", &o.DisableUndo));
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "sync", &o.Sync));
  // Read ahead of the version branch, so a value of 0 is an error even together with --version.
  TOLVASP_RETURN_IF_ERROR(getFlagPositiveInt(cmd, "keep-runs", &o.KeepRuns));
  bool version = false;
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "version", &version));
  if (version) {
    Options v = bareOptions();
    v.Version = true;
    *out = std::move(v);
    return Status();
  }

  // The order of these five calls matters: the replacement is checked against the compiled
  // pattern, the attributes are found in the encoded replacement, and readKeepReplaced tests the
  // overwrite mode that readChecks stores.
  TOLVASP_RETURN_IF_ERROR(readPattern(cmd, o));
  TOLVASP_RETURN_IF_ERROR(readReplacement(cmd, o));
  TOLVASP_RETURN_IF_ERROR(readAttributes(cmd, o));
  TOLVASP_RETURN_IF_ERROR(readChecks(cmd, o));
  TOLVASP_RETURN_IF_ERROR(readKeepReplaced(cmd, o));

  // These four are read here because the summary just below prints them.
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "recursive", &o.Recursive));
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "including-dir", &o.IncludingDir));
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "only-dir", &o.OnlyDir));
  TOLVASP_RETURN_IF_ERROR(getFlagNonNegativeInt(cmd, "max-depth", &o.MaxDepth));

  if (!o.Quiet && o.Verbose == 0) {
    printSummary(o);
  }

  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "ignore-ext", &o.IgnoreExt));
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "ignore-err", &o.IgnoreErr));
  TOLVASP_RETURN_IF_ERROR(getFlagString(cmd, "list-sep", &o.ListPathSep));
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "null", &o.ListPathNull));
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "list-abs", &o.ListAbsPath));
  TOLVASP_RETURN_IF_ERROR(getFlagBool(cmd, "nature-sort", &o.NatureSort));
  TOLVASP_RETURN_IF_ERROR(getFlagNonNegativeInt(cmd, "start-num", &o.StartNum));
  TOLVASP_RETURN_IF_ERROR(readNameForm(cmd, o));

  // The outer "%0" and "d" are literal to the format library, so a width of 3 gives "%03d", which
  // prints 7 as 007.
  o.NRFormat = fmt::format("%0{}d", o.NRWidth);
  o.Version = false;
  o.Undo = false;
  o.LastOpDetailFile = kHistoryFileName;
  *out = std::move(o);
  return Status();
}

namespace {

// The names in the file name ("-" for standard input), each ended by a NUL
// byte; the last one may lack it.
Status readNames(const std::string& name, std::vector<std::string>* out) {
  // The name "-" is reserved for standard input; a file really called that can be given as "./-".
  const bool is_stdin = name == "-";
  const std::string context = "read --files0-from " + name;
  int fd = is_stdin ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Status::fromErrno(context, errno);
  }
  std::string data;
  char buf[65536];
  Status status;
  while (true) {
    // One read may return less than the buffer holds, so the loop goes on until read returns 0,
    // and a call interrupted by a signal is repeated.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Stored instead of returned so that the descriptor is closed first, and taken at once
      // because close may change errno.
      status = Status::fromErrno(context, errno);
      break;
    }
    if (n == 0) {
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  // Standard input was not opened here and stays open for the rest of the process.
  if (!is_stdin) {
    ::close(fd);
  }
  if (!status.ok()) {
    return status;
  }
  out->clear();
  // For "a\0b\0" the ends are 1 and 3 and pos reaches 4, the size, so the final NUL adds no empty
  // name. "a\0b" gives the same two, its last end being the size. Two NULs in a row do yield an
  // empty name, which getFileList refuses.
  for (size_t pos = 0; pos < data.size();) {
    size_t end = data.find('\0', pos);
    if (end == std::string::npos) {
      end = data.size();
    }
    out->push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  return Status();
}

}  // namespace

Status getSearchPaths(const Options& opts, const std::vector<std::string>& args,
                      std::vector<std::string>* out) {
  if (opts.FilesFrom.empty()) {
    return getFileList(args, out);
  }
  // Paths come from one source only; merging the two would leave their order unclear.
  if (!args.empty()) {
    return invalid(
        "flag --files0-from cannot be used together with search paths on the "
        "command line");
  }
  std::vector<std::string> names;
  TOLVASP_RETURN_IF_ERROR(readNames(opts.FilesFrom, &names));
  out->clear();
  // No names, no search: "." stands only for an empty command line.
  if (names.empty()) {
    return Status();
  }
  // An empty list must not get this far, since getFileList would turn it into "." and search the
  // current directory.
  Status s = getFileList(names, out);
  // One missing "name" holding line feeds is a list of lines.
  if (s.isNotFound() && names.size() == 1 &&
      names[0].find('\n') != std::string::npos) {
    // Builds the error anew from the saved errno, with the name quoted so that its line feeds do
    // not break up the message, and adds the likely cause.
    return Status::fromErrno("lstat " + flags::quote(names[0]), s.sys_errno())
        .withSuffix(
            "the names in --files0-from end with NUL bytes, not line feeds "
            "(find … -print0)");
  }
  return s;
}

// Keeps the order of the arguments and any duplicates. Since out is cleared first, it must not be
// the same vector as args. After an error it may hold the paths before the failing one.
Status getFileList(const std::vector<std::string>& args,
                   std::vector<std::string>* out) {
  out->clear();
  if (args.empty()) {
    out->push_back(".");
    return Status();
  }
  out->reserve(args.size());
  for (const std::string& arg : args) {
    if (arg.empty()) {
      return invalid(
          "empty search path; use . to select the current directory");
    }
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link whose target is gone is still accepted
    // as a search path.
    if (::lstat(arg.c_str(), &st) != 0) {
      return Status::fromErrno("lstat " + arg, errno);
    }
    std::string normalized;
    TOLVASP_RETURN_IF_ERROR(normalizePath(arg, &normalized));
    out->push_back(std::move(normalized));
  }
  return Status();
}

}  // namespace tolvasp
