/*
 * Defines the fixed side of the command line: the flag table, the help and example texts, the
 * logging set-up and the reports for arguments that do not parse. rootCommand joins the texts and
 * the table into one flags::Command, which helpText, parseErrorText and refuseFlagNamingEntry then
 * read. startUp belongs at the beginning, while there is one thread; it installs logging and
 * builds the objects that are made once. printHelp and reportParseError write through writeAll,
 * past stdio. The shared state is the process-wide logging backend and the function-local statics,
 * which stay as first built.
 */
#include "app/tolvasp/cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/tolvasp/search/expand.h"
#include "app/tolvasp/search/options.h"
#include "logging/backend.h"
#include "logging/format.h"

namespace tolvasp {
namespace {

using flags::boolFlag;
using flags::intFlag;
using flags::listFlag;
using flags::optionalValueFlag;
using flags::stringFlag;

// {} stands for the version, {{ and }} for braces.
constexpr std::string_view kLongHelpFormat = R"txt(
tolvasp: a practical cross-platform command-line tool for safely batch renaming files/directories via regular expression

Version: {}
Homepage: {}

Warnings:
  1. For a case-insensitive file system, e.g., FAT32 or NTFS, switch on -w/--case-insensitive-path,
     so that overwrites are checked correctly.
  2. -w/--case-insensitive-path is on only when given; -W/--case-sensitive-path states that the file
     system is case-sensitive, as assumed anyway, and only silences the reminder about -w.
  3. After path normalization, new names ending with periods or spaces are not allowed,
     nor name elements longer than the file system takes (its NAME_MAX, in bytes).
  4. Undo refuses to overwrite existing paths; contents overwritten with -o 1 can be restored only
     when --keep-replaced kept them aside.
  5. Renaming the working directory or one of its ancestors, or moving a directory into itself, is not allowed.

Search paths:
  1. Overlapping search paths rename each source entry once, and {{nr}} follows the first encounter.
     Empty path arguments are invalid: omit the paths, or use . for the current directory.
  2. Moves finish before the directory or symbolic-link parents used by their paths are renamed,
     link chains included; a move whose target another move vacates comes after it, other moves
     touching the same entry keep their relative order, and cyclic dependencies are rejected.
     A ring of moves vacating each other's targets (a swap) goes through a temporary name
     .tolvasp-tmp-N; with -c/--chains such targets count as free under -o 0 and -o 2.
  3. -l/--list lists matching source paths without reading key-value inputs or applying replacements.

Taken names and portable names:
  1. --fix-conflicts gives a move whose new name is taken, or planned by an earlier move, the first
     free name with " (%d)" (or --fix-conflicts=PATTERN, e.g. =_%02d) before the extension, from 2 on;
     the first move keeps the plain name. The dry run shows the names; moves never replace.
  2. --portable refuses names that FAT, exFAT or Windows refuse (\ : * ? " < > |, control characters,
     CON, PRN, AUX, NUL, COM1-9, LPT1-9, a trailing space or period): worth using whenever the files
     will be copied to a memory card, a FAT or exFAT stick, or a Windows share.

Three path filters:
  filter                  list type     default   meaning of the default
  -S/--skip-filters       black list    ^\.       skip paths starting with "."
  -F/--exclude-filters    black list    none
  -f/--include-filters    white list    .         select anything

  1. Paths starting with "." are ignored by default; -S "" turns that off.
  2. The filter flags take several values, and every comma separates values:
     put patterns containing commas in double quotes, e.g., -f '"A{{2,}}"'.
  3. The filters apply in the order -S, -F, -f.
  4. Prefer -F for excluding: it has no default, while giving -S replaces its default ^\.
  5. Skip and exclude filters also keep the search out of matching subdirectories; include filters only
     select entries to rename and do not stop the descent. Explicit search paths are always searched.

Undo and history:
  1. Successful moves are recorded even when a later move fails; failed undo entries stay in the log
     for retry, and malformed records are rejected before any undo move.
  2. -U/--force-undo continues with independent undo operations after failures and ends with a non-zero
     status if any failed; it skips paths that depend on a failed restore, also through directory
     symbolic links.
  3. -d/--dry-run previews renaming, undo and --clear without changing files: a rename preview checks
     the undo log path, an undo preview lists the recorded operations.
  4. History stays in ".tolvasp_detail.txt" and existing logs stay readable: ordinary file names keep the
     old record format, logs with file names that need escaping need a current build, and moves that
     invalidate their own directory alias are logged with resolved paths.
  5. Undo prepares a temporary recovery log before moving files, so its directory must be writable.
  6. A run keeps the log it replaces as ".tolvasp_detail.txt.1" (that one becomes ".2", ...), up to
     --keep-runs logs: each -u undoes the newest run, the next -u the one before. --history lists them,
     and -C DIR works in DIR as if started there, e.g. tolvasp -C ~/photos -u.

Special replacement symbols:
  {{nr}}  ascending integer, from -n/--start-num, at least --nr-width digits.
  {{kv}}  the value of the key taken from capture variable $n (n set by -I/--key-capt-idx, default 1)
        in the key-value file given by -k/--kv-file. Each match uses its own key. If any key is missing,
        the whole file name is skipped unless -K/--keep-key or -m/--key-miss-repl supplies a fallback;
        -K keeps a missing key literally, '$' characters included.
  {{mtime}} {{btime}}  the file's modification or birth time in local time; a strftime format may
        follow a colon, e.g. {{mtime:%Y%m%d_%H%M%S}} (default %Y-%m-%d).
  {{size}}  the size in bytes.
  {{exif.date}}  when the picture was taken (DateTimeOriginal, DateTimeDigitized, XMP or QuickTime),
        with a format as above; {{exif.make}} {{exif.model}} {{exif.lens}} {{exif.width}} {{exif.height}}
        {{exif.iso}}, and {{exif:KEY}} for any key of the image library, e.g. {{exif:Exif.Photo.FNumber}}.
  {{tag.artist}} {{tag.album}} {{tag.title}} {{tag.track}} {{tag.year}} {{tag.genre}} {{tag.albumartist}}
        audio tags (MP3, FLAC, Ogg, MP4); numbers take a printf width, e.g. {{tag.track:%02d}}.
  {{hash.sha256}} {{hash.md5}} {{hash.xxh64}}  digests of the content, {{hash.sha256:8}} cuts to 8 digits.
  {{exif.date|mtime:%Y%m%d}}  the first of the chain that has a value; the format applies to each.
        Values are made safe: '/', control characters and a leading '.' become '_'. An entry without
        a value gets the code "missing value" and nothing is renamed; -o 2 leaves those out.
        --sort KEY numbers {{nr}} in the order of KEY (name, natural or a variable, -KEY reverses);
        --nr-per-dir restarts {{nr}} in each directory, --nr-step N counts in steps of N.

Special cases of replacement string:
  Capture variables are best written as ${{1}}. $1 followed by a space is fine, but $1abc names
  the variable 1abc and $2_$1 names the variable 2_. A literal '$' is written '$$', or '$$$$'
  when {{kv}} is used.
  A variable the pattern does not have expands to nothing, with a warning before the search.

Case conversion in the replacement:
  \U and \L convert to upper and lower case until \E or the end of the replacement; \u and \l
  convert the next character (\u to title case). They apply to what the capture variables, {{nr}} and
  {{kv}} expand to, never to escapes held by a file name or a value. \\U is a literal \U.
  They use Unicode's full mappings: \U turns "straße" into "STRASSE" and "ﬁ" into "FI", \u gives
  "Ss" for "ß"; a lowered Greek sigma at the end of a word is final. Bytes that are not UTF-8 stay.

Forms of the new names:
  --normalize=nfc|nfd and --ascii apply to each new name, its extension included, once the
  replacement is expanded; bytes that are not UTF-8 stay as they are. Names that they make equal
  collide as any two renames onto one target do.
)txt";

// A format for fmt, like the long help: the single {} takes the homepage, and every brace meant
// for the reader is doubled, so "{{kv}}" prints as "{kv}". The raw string keeps backslashes as
// typed, which the shell examples with \. and \L rely on. Its txt delimiter is needed because
// examples such as "(abc)" hold a parenthesis followed by a quote, which would end a plain raw
// string.
constexpr std::string_view kExampleFormat =
    R"txt(  1. dry run, showing potentially dangerous operations
      tolvasp -p abc -r xyz -d dir
  2. dry run, showing only operations that will cause errors
      tolvasp -p abc -r xyz -d -v 2 dir
  3. rename only paths selected by two include filters, replacing ":" with "-"
      tolvasp -f .txt -f .csv -p ":" -r "-" dir
  4. rename all .jpeg files to .jpg in all subdirectories of a directory
      tolvasp -R -p "\.jpeg$" -r ".jpg" dir
  5. use capture variables: "\$1\$1" in double quotes, or '$1$1' in single quotes on Linux and macOS
      tolvasp -p "(abc)" -r "\$1\$1" dir
  6. rename directories too
      tolvasp -R -D -p abc -r xyz dir
  7. replace whole names by their values in a key-value file
      tolvasp -p "(.+)" -r "{{kv}}" -k names.tsv dir
  8. number files while keeping their extensions
      tolvasp -p "^.+$" -r "{{nr}}" -f .jpg -f .png -e dir
  9. only list matching paths
      tolvasp -i -f .txt -p . -R -l dir
  10. undo the last rename
      tolvasp -u
  11. rename without creating the history file for undo
      tolvasp -x -p abc -r xyz dir
  12. remove all history files
      tolvasp --clear -R dir
  13. include hidden files by emptying the skip filters
      tolvasp -S "" -p abc -r xyz dir
  14. lower the case of upper-case extensions
      tolvasp -p '\.([A-Z]+)$' -r '.\L$1' dir
  15. capitalise the first character of every name
      tolvasp -p '^(.)' -r '\u$1' dir
  16. list matching paths for xargs -0, names with newlines included
      tolvasp -R -l -0 -p '\.tmp$' dir | xargs -0 ls -ld --
  17. rename the paths that another program selects, in one run with one undo
      tolvasp -p '\.JPG$' -r .jpg --files0-from paths.nul
  18. type the new names in an editor; swapping two lines swaps the two files
      tolvasp --edit -R dir
  19. rename the pairs of old and new paths that another program wrote, each ended by a NUL byte
      tolvasp --renames-from pairs.nul

  More examples: {})txt";

// Each entry gives the long name, the short letter, the default and the help; a short letter of 0
// means there is none, while '0' in the entry for null is the character, for -0. A short letter
// must stay unique in the table, because findShort turns it into a single index. The help strings
// are not passed through fmt here, so they write {nr} with single braces, where the long help and
// the examples double them.
std::vector<flags::Flag> flagTable() {
  // Several defaults are also spelled out in prose and have to be changed in both places. The long
  // help repeats the filter defaults ^\. and ".", the 1 of key-capt-idx and the " (%d)" of
  // fix-conflicts, which comes from kDefaultSuffixPattern here. The help of overwrite-mode carries
  // its own "(default 0)", and that of keep-runs describes the numbered logs that the long help
  // describes again.
  return {
      boolFlag("quiet", 'q', false,
               "be quiet, do not show any information and warning"),
      intFlag("verbose", 'v', 2,
              "verbose level (0 for all, 1 for warning, error and renamed "
              "files, 2 for only error and renamed files)"),
      boolFlag("version", 'V', false,
               "print version information and check for update"),
      boolFlag("dry-run", 'd', false,
               "preview rename, undo, or history removal without changing "
               "files"),
      stringFlag("pattern", 'p', "", "search pattern (regular expression)"),
      stringFlag("replacement", 'r', "",
                 "replacement. capture variables supported.  e.g. $1 or ${1} "
                 "(preferred) represents the first submatch. ATTENTION: for "
                 "*nix OS, use SINGLE quote NOT double quotes or use the \\ "
                 "escape character. Ascending integer is also supported by "
                 "\"{nr}\""),
      boolFlag("recursive", 'R', false, "rename recursively"),
      boolFlag("including-dir", 'D', false, "rename directories"),
      boolFlag("only-dir", 0, false, "only rename directories"),
      intFlag("max-depth", 0, 0,
              "maximum depth for recursive search or --clear (0 for no "
              "limit)"),
      boolFlag("ignore-case", 'i', false,
               "ignore case of -p/--pattern, -f/--include-filters and "
               "-F/--exclude-filters"),
      boolFlag("ignore-ext", 'e', false,
               "ignore file extension. i.e., replacement does not change file "
               "extension"),
      boolFlag("ignore-err", 'E', false, "ignore directory reading errors"),
      listFlag("include-filters", 'f', {"."},
               "include file filter(s) (regular expression, NOT wildcard). "
               "multiple values supported, e.g., -f \".html\" -f \".htm\", but "
               "ATTENTION: each comma in the filter is treated as the "
               "separator of multiple filters, please use double quotation "
               "marks for patterns containing comma, e.g., -f '\"A{2,}\"'"),
      listFlag("skip-filters", 'S', {"^\\."},
               "skip file filter(s) (regular expression, NOT wildcard). "
               "multiple values supported, e.g., -S \"^\\.\" for skipping "
               "files starting with a dot, but ATTENTION: each comma in the "
               "filter is treated as the separator of multiple filters, please "
               "use double quotation marks for patterns containing comma, "
               "e.g., -S '\"A{2,}\"'"),
      listFlag("exclude-filters", 'F', {},
               "exclude file filter(s) (regular expression, NOT wildcard). "
               "multiple values supported, e.g., -F \".html\" -F \".htm\", but "
               "ATTENTION: each comma in the filter is treated as the "
               "separator of multiple filters, please use double quotation "
               "marks for patterns containing comma, e.g., -F '\"A{2,}\"'"),
      boolFlag("list", 'l', false,
               "only list paths that match pattern, without planning renames"),
      stringFlag("list-sep", 's', "\n", "separator for list of found paths"),
      boolFlag("list-abs", 'a', false,
               "list absolute path, using along with -l/--list"),
      boolFlag("nature-sort", 'N', false,
               "sort paths in nature order for renaming or listing"),
      stringFlag("kv-file", 'k', "",
                 "tab-delimited key-value file for replacing key with value "
                 "when using \"{kv}\" in -r (--replacement)"),
      boolFlag("keep-key", 'K', false,
               "keep the key as value when no value found for the key"),
      intFlag("key-capt-idx", 'I', 1,
              "capture variable index of key (1-based)"),
      stringFlag("key-miss-repl", 'm', "",
                 "replacement for key with no corresponding value"),
      intFlag("start-num", 'n', 1,
              "starting number when using {nr} in replacement"),
      intFlag("nr-width", 0, 1,
              "minimum width for {nr} (1-1000000). e.g., format \"1\" as "
              "\"001\" with --nr-width 3"),
      intFlag("nr-step", 0, 1,
              "what {nr} counts up by from one entry to the next"),
      boolFlag("nr-per-dir", 0, false,
               "restart {nr} at -n/--start-num in each source directory"),
      stringFlag("sort", 0, "",
                 "order the selected entries of the whole run before {nr} is "
                 "given out: name (the search's order), natural (as "
                 "-N/--nature-sort) or an attribute variable such as "
                 "exif.date, mtime or tag.track; -KEY reverses, ties keep "
                 "the search's order"),
      intFlag("overwrite-mode", 'o', 0,
              "overwrite mode (0 for reporting error, 1 for overwrite, 2 for "
              "not renaming) (default 0)"),
      boolFlag("chains", 'c', false,
               "treat a target as free when its only occupant is renamed "
               "away by the same run, so that chains (a->b, b->c), swaps and "
               "rotations are planned and made in a safe order"),
      optionalValueFlag(
          "fix-conflicts", "", std::string(kDefaultSuffixPattern),
          "give a move whose new name is taken, or planned by an earlier "
          "move of the run, the first free name with PATTERN before the "
          "extension: PATTERN holds one %d or %0Nd, comes after = only "
          "(--fix-conflicts=_%02d gives _02) and is \" (%d)\" when left out, "
          "counting from 2; the first move keeps the plain name. Chosen "
          "when planning, shown by -d/--dry-run, never replacing. Implies "
          "-c/--chains; cannot be combined with -o 1"),
      boolFlag("portable", 0, false,
               "refuse new names that FAT, exFAT or Windows refuse: \\ : * "
               "? \" < > |, control characters, CON, PRN, AUX, NUL, COM1-9 "
               "and LPT1-9 (also before an extension), or a space or period "
               "at the end of any name element the run creates; with "
               "--fix-conflicts those characters become _. Worth using "
               "whenever the files will be copied to a memory card, a FAT "
               "or exFAT stick or a Windows share"),
      boolFlag("case-insensitive-path", 'w', false,
               "the file system (e.g., FAT32, exFAT or NTFS) is "
               "case-insensitive: overwrites are checked without regard to "
               "case. Nothing switches this on automatically"),
      boolFlag("case-sensitive-path", 'W', false,
               "the file system is case-sensitive, as is assumed anyway: this "
               "only silences the reminder about -w/--case-insensitive-path "
               "at -v 0 and 1. Cannot be combined with -w"),
      boolFlag("undo", 'u', false,
               "undo the last rename operation; retain failed entries for "
               "retry"),
      boolFlag("force-undo", 'U', false,
               "continue undo after failures without overwriting existing "
               "paths"),
      boolFlag("disable-undo", 'x', false,
               "do not create .tolvasp_detail.txt file for undo"),
      boolFlag("clear", 0, false,
               "remove .tolvasp_detail.txt files; use -R/--recursive to "
               "include subdirectories"),
      intFlag("keep-runs", 0, 20,
              "keep the logs of this many runs for undo, the newest as "
              ".tolvasp_detail.txt and the earlier ones as "
              ".tolvasp_detail.txt.1, .2, ... (1 keeps only the newest)"),
      boolFlag("history", 0, false,
               "list the runs that can be undone, newest first: number, "
               "time, renames and first move"),
      stringFlag("directory", 'C', "",
                 "run as if started in this directory: search paths, file "
                 "arguments, the history log and messages are relative to "
                 "it"),
      boolFlag("null", '0', false,
               "end each listed path with a NUL byte and write nothing else, "
               "for xargs -0; overrides -s/--list-sep"),
      stringFlag("files0-from", 0, "",
                 "read the search paths, each ended by a NUL byte, from this "
                 "file (- for standard input) instead of the arguments; for "
                 "a search or --clear"),
      boolFlag("edit", 0, false,
               "write the selected paths (-p optional, selecting all) to a "
               "file, open $VISUAL, $EDITOR or vi on it, and rename each "
               "entry whose line changed, with every check; chains implied"),
      stringFlag("renames-from", 0, "",
                 "read old and new paths as pairs, each path ended by a NUL "
                 "byte, from this file (- for standard input), and rename "
                 "them with every check; chains implied"),
      boolFlag("serial", 0, false,
               "make the moves one at a time (for network file systems)"),
      boolFlag("sync", 0, false,
               "flush each batch of history records to the disk before its "
               "moves, and the log's directory once the log is in place, so "
               "that no move survives a crash without its record (slower)"),
      stringFlag("normalize", 0, "",
                 "bring the new names into Unicode normalization form nfc "
                 "(composed, as most systems write names) or nfd "
                 "(decomposed, as macOS wrote them), once the replacement is "
                 "expanded"),
      boolFlag("ascii", 0, false,
               "transliterate the new names to ASCII once the replacement "
               "is expanded (Ağaç to Agac, Straße to Strasse, 中文 to zhong "
               "wen); what has no ASCII form becomes _"),
      boolFlag("keep-replaced", 0, false,
               "with -o 1, move each entry that a rename replaces to a "
               "hidden name beside it first (.tolvasp-replaced-N.NAME), so "
               "that -u brings it back; --clear removes the entries kept"),
  };
}

// Writes all of text to fd; output is best effort.
void writeAll(int fd, std::string_view text) {
  // write may take only part of the text, as with a pipe, so the loop goes on with what is left.
  // Of 5000 bytes, a first call that takes 4096 leaves 904 for the next. An empty text makes no
  // call at all.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // A signal that arrives before any byte is written gives -1 and EINTR; nothing was lost, so
    // the same bytes are tried again. errno means something only after a negative result, hence
    // the order of the two tests.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Any other failure, such as a closed pipe or a full disk, drops the rest without a report,
    // since the function returns nothing. Zero counts as a failure too, because a loop that makes
    // no progress would never end.
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Replaces the backend of the whole process, so the last call decides where records go. startUp
// calls it with standard error; CapturedLog calls it with a string writer and, in its destructor,
// with standard error again. Everything but the destination is the same for all callers, so
// captured text has the form that users see.
void setUpLogging(std::shared_ptr<logging::LineLogger> line_logger) {
  // The bare format prints a record as its message alone, so warnings and errors read as ordinary
  // program output.
  std::shared_ptr<logging::Formatter> format =
      logging::MustStringFormatter(logging::kBareMessageFormat);
  std::shared_ptr<logging::LogBackend> backend =
      logging::NewLogBackend(std::move(line_logger));
  // Colour is off whatever the destination, which keeps escape sequences out of redirected output
  // and of the text that tests compare.
  backend->Color = false;
  logging::SetBackend(logging::NewBackendFormatter(backend, format));
}

// Later calls do nothing, so it may be called at the head of each entry point and each test. The
// first call installs standard error over whatever setUpLogging installed before it. A CapturedLog
// made ahead of that first call would therefore lose its records, so startUp has to come first.
void startUp() {
  static std::once_flag once;
  // If the function throws, the flag stays unset and the exception reaches the caller, so the next
  // startUp tries everything again. Threads that call at the same time wait until the first one
  // has finished.
  std::call_once(once, [] {
    setUpLogging(logging::NewLineLogger(STDERR_FILENO, "", 0));
    // The result is dropped; the call only makes the static logger come into being now, after the
    // backend is installed.
    logger();
    // Compiled here, before any second thread exists.
    nrSymbolRe();
    kvSymbolRe();
    // Building the command also formats the help and example texts, so a stray brace in either
    // shows at every start and not only when somebody asks for help.
    rootCommand();
  });
}

// The logger is created by the first call and shared by all later ones, so the reference may be
// kept. It is registered under kProgramName, the same name whose level CapturedLog resets; the two
// must agree for that reset to have an effect.
const logging::Logger& logger() {
  static const logging::Logger log = logging::MustGetLogger(kProgramName);
  return log;
}

std::string longHelpText() {
  // The arguments fill the two {} in order, the version first and the homepage second, so moving
  // those lines in the text means swapping the arguments. fmt::runtime leaves the check of the
  // format to run time: a single brace left in the text compiles, and then throws
  // fmt::format_error here. The pattern "A{{2,}}" comes out as "A{2,}".
  return fmt::format(fmt::runtime(kLongHelpFormat), kVersion, kHomepage);
}

std::string exampleText() {
  // Only the homepage is passed, for the {} at the very end of the text. Example commands that
  // need braces must double them, as with the long help.
  return fmt::format(fmt::runtime(kExampleFormat), kHomepage);
}

// Built by the first caller, whether or not startUp has run, and the same object ever after. Its
// initialization is safe against concurrent first calls, as for any function-local static. The
// flags keep the order of flagTable, and an index from findShort is used directly on flags().
const flags::Command& rootCommand() {
  static const flags::Command cmd(
      kProgramName,
      "a cross-platform command-line tool for safely batch renaming "
      "files/directories via regular expression",
      longHelpText(), exampleText(), flagTable());
  return cmd;
}

// Only returns the text, so that it can be examined without catching output; printHelp is the one
// that writes it.
std::string helpText() {
  return rootCommand().help();
}

// Gives the message on a line of its own and the usage below it. Only the newline between the two
// is added here, so whether the output ends with one depends on the usage text.
std::string parseErrorText(const Status& error) {
  return "Error: " + error.message() + "\n" + rootCommand().usage();
}

// Guards against a shell glob that expands to an entry with a flag's name: in a directory holding
// a file called -d, the star passes "-d", which would silently switch on the dry run. The argument
// is taken to have been read as a flag already, and this is not checked; an ordinary path argument
// that exists would be refused as well. A successful status means that there is no clash.
Status refuseFlagNamingEntry(std::string_view arg) {
  // A glob names entries of the directory itself, never a path below it.
  struct stat st;
  // The slash test comes first, so a value such as --kv-file=a/b never touches the disk. lstat
  // looks at the entry itself, so a symbolic link with a missing target still counts as a clash.
  // Any failure of lstat, not just a missing entry, is taken as no clash. The copy into a string
  // supplies the terminating NUL that a string_view lacks.
  if (arg.find('/') != std::string_view::npos ||
      ::lstat(std::string(arg).c_str(), &st) != 0) {
    return Status();
  }
  std::string message =
      flags::quote(arg) +
      " is both a flag and a file here; put -- before the paths (tolvasp -p "
      "… -r … -- *)";
  // The long form of a short flag says the same without the clash.
  if (arg.size() == 2 && arg[1] != '-') {
    const flags::Command& cmd = rootCommand();
    // For "-d" the lookup finds dry-run, and the message goes on with ", or write --dry-run for
    // the flag". A negative index means that no flag has the letter, and the hint is left out.
    // Grouped letters such as "-Rd" and "--" itself never get here, because of the test above.
    if (int idx = cmd.findShort(arg[1]); idx >= 0) {
      message += ", or write --" + cmd.flags()[idx].name + " for the flag";
    }
  }
  return Status::error(ErrorKind::kInvalidArgument, std::move(message));
}

void printHelp() {
  // writeAll goes straight to the descriptor, so text still waiting in stdio's buffer would come
  // out after the help, although it was printed before. Flushing first keeps the order.
  std::fflush(stdout);
  writeAll(STDOUT_FILENO, helpText());
}

// The message goes out twice: once with the usage, written directly to standard error, and once as
// a log record. A CapturedLog catches only the record; the direct write goes past it. Nothing is
// flushed first, as stdio leaves standard error unbuffered by default.
void reportParseError(const Status& error) {
  writeAll(STDERR_FILENO, parseErrorText(error));
  // The record holds the message alone, without the "Error: " in front and without the usage, so a
  // test that reads the log should look for just that.
  logger().Error(error.message());
}

}  // namespace tolvasp
