// The history log: the text file listing the moves of the last rename run so
// that undo can reverse them, in a plain and a quoted form, plus the exclusive
// temporary files every log is made from, and the checks that a log may be
// trusted and that no other run uses it. Its own record type keeps it below
// both the journal that execution writes through and undo. Not thread-safe:
// one caller (the main task) per file.
#ifndef TOLVASP_APP_HISTORY_LOG_HISTORYLOG_H_
#define TOLVASP_APP_HISTORY_LOG_HISTORYLOG_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace tolvasp {

// Stands between source and target in a plain record: TAB, 20 chars, TAB.
inline constexpr std::string_view kHistorySeparator =
    "\t_quarmodex4-tolvasp_\t";
// Line 1 of a quoted log, without its line feed.
inline constexpr std::string_view kHistoryHeader = "# tolvasp history v2";
// Line 1 of a tagged log, which also holds records other than moves (the
// directories a run made, the entries it replaced). Its records are quoted
// as in the quoted form; an older reader takes this line for a comment and
// then refuses the first record, which has no plain separator.
inline constexpr std::string_view kHistoryTaggedHeader = "# tolvasp history v3";
static_assert(kHistoryTaggedHeader.size() == kHistoryHeader.size());
// The words that begin the records of a tagged log that are no moves.
inline constexpr std::string_view kMadeDirectoryTag = "mkdir";
inline constexpr std::string_view kKeptReplacedTag = "kept";
inline constexpr std::string_view kLostReplacedTag = "replaced";
// Bytes the header line takes with its line feed: where records start.
inline constexpr int64_t kHistoryHeaderSize =
    static_cast<int64_t>(kHistoryHeader.size()) + 1;
// Between the log's base name and the number of a temporary history file.
inline constexpr std::string_view kHistoryTempInfix = ".tmp-";
// Between the name of the file undo works on and the number of its recovery
// file, so that a killed undo's file is never taken for a killed run's.
inline constexpr std::string_view kHistoryRecoveryInfix = ".undo-";
// Between the log's base name and the number of the file a run writes its
// log anew in (after moves written down were not made): a killed rewrite
// leaves the log it was to replace, which still lists every record.
inline constexpr std::string_view kHistoryRewriteInfix = ".rewrite-";
// Taken temporary names tried before createHistory gives up.
inline constexpr int kHistoryCreateAttempts = 10000;

// What a record of a log says. Only a tagged log holds others than moves.
enum class HistoryKind : unsigned char {
  kMove,           // source was moved to target
  kMadeDirectory,  // the directory source (= target) was made for a target
  kKeptReplaced,   // the entry at source, which a move replaced, was moved
                   // aside to target
  kLostReplaced,   // the entry at source (= target) was replaced, not kept
};

// One record of a log: a move from source to target, or in a tagged log
// one of the other kinds.
struct HistoryEntry {
  std::string source;
  std::string target;
  HistoryKind kind = HistoryKind::kMove;

  bool operator==(const HistoryEntry&) const = default;
};

// Source of the numbers in temporary history file names.
using HistoryRandom = std::function<uint32_t()>;

// An open history file (a temporary one, the log opened for appending, or the
// log held locked): the descriptor and the path it now stands at. Every open
// refuses a symbolic link at the path. A lock taken on the file goes with the
// descriptor. Move-only; the destructor closes it and ignores errors, and
// never removes the file.
class HistoryFile {
 public:
  HistoryFile() = default;
  ~HistoryFile();
  HistoryFile(HistoryFile&& other) noexcept;
  HistoryFile& operator=(HistoryFile&& other) noexcept;
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // Opens an existing file for appending (never creates it). Fails with the
  // system's error, *out untouched.
  static Status openAppend(const std::string& path, HistoryFile* out);

  bool isOpen() const { return fd_ >= 0; }
  // The path as given when the file was made or opened, or the one given to
  // renamed(); kept after close().
  const std::string& path() const { return path_; }
  // Tells the file that it was renamed to path, which messages then name.
  void renamed(std::string path) { path_ = std::move(path); }

  // Writes data in exactly one write call. A short write is an error too;
  // on failure part of data may be in the file, for the caller to cut off.
  Status write(std::string_view data);
  // Moves to the end and gives that offset (where the next record goes).
  Status seekEnd(int64_t* offset);
  // Moves to offset from the start.
  Status seekTo(int64_t offset);
  // The current offset.
  Status position(int64_t* offset);
  // Cuts the file to size bytes; the offset is not moved.
  Status truncate(int64_t size);
  // fdatasync(2): the records written so far survive a crash of the system.
  Status sync();
  // Notes on the file when its run was made (seconds since the epoch), in
  // an extended attribute, so that the log's lines stay as they are and
  // undo's cuts keep it. Where the file system keeps no such attribute the
  // time is not kept: the system's error.
  Status noteRunTime(int64_t seconds);
  // Closes the descriptor; later calls are no-ops returning OK. Fails with
  // the system's error, the descriptor being released all the same.
  Status close();

 private:
  HistoryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  friend Status createHistory(const std::string&, bool, HistoryFile*,
                              const HistoryRandom&, std::string_view);
  friend Status lockHistory(const std::string&, HistoryFile*);
  friend Status lockHistoryDirectory(const std::string&, HistoryFile*);

  int fd_ = -1;
  std::string path_;
};

// Whether a record needs the quoted form: a source beginning with "#" or a
// UTF-8 byte-order mark, a line feed or the separator in the source or the
// target, or a source ending with the separator less its last TAB (which
// would make the plain line split at the wrong place).
bool historyEntryNeedsQuoting(std::string_view source, std::string_view target);

// Whether any of records (anything with source and target strings) needs
// the quoted form, which then holds for the whole log.
template <typename Records>
bool historyNeedsQuoting(const Records& records) {
  for (const auto& record : records) {
    if (historyEntryNeedsQuoting(record.source, record.target)) {
      return true;
    }
  }
  return false;
}

// Creates "<dir>/<base><infix><n>" beside log_path exclusively with mode 0600
// (n an unsigned 32-bit number from random, or from a generator seeded by the
// system when empty; a taken name is retried, up to kHistoryCreateAttempts),
// takes flock(LOCK_EX) on it, which marks it as held by a live process, writes
// the header when quoted, and leaves it open at its end in *out. On
// failure nothing is left behind and *out is untouched: system errors as they
// come (kExists after too many taken names); a failed header write closes and
// removes the file.
Status createHistory(const std::string& log_path, bool quoted, HistoryFile* out,
                     const HistoryRandom& random = {},
                     std::string_view infix = kHistoryTempInfix);

// fsync(2) of the directory that holds log_path, so that the names made or
// replaced in it so far survive a crash of the system. Fails with "sync
// directory <dir>: <error>".
Status syncHistoryDirectory(const std::string& log_path);

// Appends one record to *out as writeHistoryRecord writes it.
void formatHistoryRecord(std::string* out, std::string_view source,
                         std::string_view target, bool quoted);
// Appends one record of a tagged log to *out: a move as in the quoted form,
// the other kinds as their word and their quoted paths, TAB between.
void formatTaggedRecord(std::string* out, HistoryKind kind,
                        std::string_view source, std::string_view target);
// Whether any of entries is no move, so that their log is a tagged one.
bool historyNeedsTags(const std::vector<HistoryEntry>& entries);

// Formats one record ("%q\t%q\n" when quoted, else source, separator, target,
// line feed) and writes it with one write call; *size, when asked for, is
// then its length in bytes. Fails with the write error, a short write
// included; then part of the record may be in the file.
Status writeHistoryRecord(HistoryFile& file, std::string_view source,
                          std::string_view target, bool quoted,
                          int64_t* size = nullptr);

// Closes file and removes it, ignoring errors: for a file that holds
// nothing worth keeping.
void discardHistory(HistoryFile* file);

// createHistory plus one record per element of records in order; *out is
// open after the last record. On any failure the file is closed and removed,
// *out untouched.
template <typename Records>
Status stageHistory(const std::string& log_path, const Records& records,
                    bool quoted, HistoryFile* out) {
  HistoryFile file;
  Status s = createHistory(log_path, quoted, &file);
  if (!s.ok()) {
    return s;
  }
  for (const auto& record : records) {
    s = writeHistoryRecord(file, record.source, record.target, quoted);
    if (!s.ok()) {
      discardHistory(&file);
      return s;
    }
  }
  *out = std::move(file);
  return Status();
}

// Reads the records of the log at log_path in file order, once the log,
// opened without following a link, proves to be trusted: a regular file owned
// by this user or by root that neither group nor others may write, and held
// by no other run. A last line that lacks its line feed and does not parse is
// a record whose write was cut short, and is passed over. Fails with
// "undo log must be a regular file: <log>", the errors of its lstat(2),
// "refusing to undo <log>: it is owned by uid <n>, not by you or root; ..."
// or "...: it is writable by group or others; ..." (kInvalidArgument),
// "another tolvasp run is using <log>" (kExists), the system's errors
// (kNotFound when the log is missing), or a malformed-record message with its
// line number (kind kCorruption); *out is then empty.
Status readHistory(const std::string& log_path, std::vector<HistoryEntry>* out);

// The last line of a log when it lacks its line feed. Every record is
// written whole, line feed and all, before its move is made, so such a line
// is the write of a record that a kill cut short, unless the log was written
// by hand or by an older build: its reader tells which by the entries.
struct CutRecord {
  bool present = false;  // the log ends in a line without a line feed
  bool parsed = false;   // and it reads as a record: the last one read
  int line = 0;          // its number
  int64_t start = 0;     // the byte offset where it begins
};

// "undo log must be a regular file: <log>" (kInvalidArgument): the refusal
// of a log that is a link, a directory or any other non-regular file.
Status logNotRegular(const std::string& log_path);

// The longest line a log may hold: two paths of PATH_MAX bytes and the
// separator, four times that in the quoted form, whose escapes take up to
// four bytes for one. Longer lines are refused before they are read whole.
size_t historyLineLimit(bool quoted);

// readHistory that also gives in *starts the byte offset where the line of
// each record begins, so that cutting the file there drops that record and
// all after it, and in *cut, when asked, what the last line is when it
// lacks its line feed (a record read from it is the last of *out). A line
// longer than historyLineLimit fails as "invalid undo record at line N of
// <log>: longer than M bytes". On failure all are empty.
Status readHistoryAt(const std::string& log_path,
                     std::vector<HistoryEntry>* out,
                     std::vector<int64_t>* starts, CutRecord* cut = nullptr);

// readHistory into any record type made from source and target (other
// members keep their defaults).
template <typename Record>
Status readHistory(const std::string& log_path, std::vector<Record>* out) {
  out->clear();
  std::vector<HistoryEntry> entries;
  Status s = readHistory(log_path, &entries);
  out->reserve(entries.size());
  for (HistoryEntry& entry : entries) {
    Record record;
    record.source = std::move(entry.source);
    record.target = std::move(entry.target);
    out->push_back(std::move(record));
  }
  return s;
}

// The time noted on the log at path by HistoryFile::noteRunTime, read
// without following a link; false when none is noted.
bool historyRunTime(const std::string& path, int64_t* seconds);

// The checks readHistory makes of a log before it reads it, for a file it
// is not about to read: a regular file, not a link, owned by this user or
// by root, that neither group nor others may write. The same errors
// (kNotFound when the file is missing).
Status checkHistoryTrusted(const std::string& path);

// Opens the existing log at log_path without following a link and holds
// flock(LOCK_EX) on it in *out, so that no other run or undo uses it while
// *out is open. A missing log, or one this user may not open, is not locked:
// OK with *out not open. Fails with "another tolvasp run is using <log>"
// (kExists) when another process holds it, "undo log must be a regular
// file: <log>" for a link or any other non-regular file, or other system
// errors of opening; *out is then untouched.
Status lockHistory(const std::string& log_path, HistoryFile* out);

// Holds flock(LOCK_EX) on the directory of log_path in *out, for as long as
// *out is open: the lock that keeps a run, or an undo, the only one at work
// on a log, its temporary files and its recovery files. The directory is
// never renamed by a run or an undo, so the lock stays where the other side
// looks for it while files are renamed onto the log. A directory this user
// may not read, or one on a file system without locks, is not locked: OK
// with *out not open. Fails with "another tolvasp run is using <log>"
// (kExists) when another process holds it.
Status lockHistoryDirectory(const std::string& log_path, HistoryFile* out);

// Whether a file owned by uid is this user's own: owned by the effective
// user or by root. Another user's file beside a log is never undone,
// removed or waited for.
bool ownHistoryFile(uid_t uid);

// Whether a live process (this one included, through another descriptor)
// holds the history file at path, a temporary one or a log: tried with
// flock(LOCK_SH|LOCK_NB) on an open that refuses a symbolic link, and
// released at once. A temporary file nobody holds is one a killed run left.
// Fails with the system's error of opening (kNotFound when the file is gone,
// ELOOP for a link), *held untouched.
Status historyFileHeld(const std::string& path, bool* held);
// historyFileHeld for a caller that passes over what it cannot look at: a
// file that cannot be opened counts as not held.
inline bool heldByAnother(const std::string& path) {
  bool held = false;
  return historyFileHeld(path, &held).ok() && held;
}

// The temporary history files beside log_path, "<dir>/<base>.tmp-<digits>"
// as createHistory names them, in directory order. Fails with the system's
// error of reading the directory; *out is then empty.
Status listHistoryTemporaries(const std::string& log_path,
                              std::vector<std::string>* out);

// Fails with "another tolvasp run is using <log_path>" (kExists) when a live
// process holds one of the temporary files beside log_path other than own;
// files gone or not readable by this user, another user's files
// (ownHistoryFile), and a directory it may not read, are passed over. Other
// errors are listHistoryTemporaries's.
Status checkNoOtherRun(const std::string& log_path, const std::string& own);

}  // namespace tolvasp

#endif  // TOLVASP_APP_HISTORY_LOG_HISTORYLOG_H_
