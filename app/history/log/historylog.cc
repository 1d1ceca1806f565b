#include "app/history/log/historylog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/dirreader.h"
#include "base/pathtext.h"
#include "base/quote.h"

namespace tolvasp {
namespace {

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";
// A source ending with this would let the separator be found one byte early,
// its first TAB taken from the source.
constexpr std::string_view kSeparatorHead =
    kHistorySeparator.substr(0, kHistorySeparator.size() - 1);
// Large enough that reading a log of a million records takes about a
// thousand reads.
constexpr size_t kReadBufferSize = 64 * 1024;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Where the one occurrence of sep in line begins; npos when it occurs
// never or more than once (scanning from the left, as a split would).
size_t soleSeparator(std::string_view line, std::string_view sep) {
  const size_t at = line.find(sep);
  if (at == std::string_view::npos ||
      line.find(sep, at + sep.size()) != std::string_view::npos) {
    return std::string_view::npos;
  }
  return at;
}

// unquote, with the common field (double quotes around text that needs no
// escape) copied in one go.
bool unquoteField(std::string_view in, std::string* out) {
  if (in.size() >= 2 && in.front() == '"' && in.back() == '"' &&
      in.find_first_of("\"\\\n", 1) == in.size() - 1) {
    out->assign(in.substr(1, in.size() - 2));
    return true;
  }
  out->reserve(in.size());
  return unquote(in, out);
}

Status recordError(std::string message) {
  return Status::error(ErrorKind::kCorruption, std::move(message));
}

// Lines of a file through a fixed buffer; a line may be of any length.
class LineReader {
 public:
  LineReader(int fd, const std::string& path) : fd_(fd), path_(path) {}

  // Whether the line last read ended at the end of the file, no line feed.
  bool cut() const { return cut_; }
  // Bytes of the file read as lines so far: where the next line begins.
  int64_t consumed() const { return consumed_; }

  // The next line without its line feed in *line; *got is false at the end.
  // A line longer than most bytes is not read on: *too_long is set, *line
  // holds its first bytes.
  Status next(std::string* line, bool* got, size_t most, bool* too_long) {
    line->clear();
    *got = false;
    *too_long = false;
    while (true) {
      if (line->size() > most) {
        *too_long = true;
        return Status();
      }
      if (pos_ == len_) {
        if (eof_) {
          cut_ = *got;
          return Status();
        }
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0) {
          if (errno == EINTR) {
            continue;
          }
          return Status::fromErrno("read " + path_, errno);
        }
        if (n == 0) {
          eof_ = true;
          continue;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      *got = true;
      const char* start = buf_ + pos_;
      const size_t avail = len_ - pos_;
      const void* nl = std::memchr(start, '\n', avail);
      if (nl != nullptr) {
        size_t k = static_cast<size_t>(static_cast<const char*>(nl) - start);
        line->append(start, k);
        pos_ += k + 1;
        consumed_ += static_cast<int64_t>(k) + 1;
        *too_long = line->size() > most;
        return Status();
      }
      line->append(start, avail);
      pos_ = len_;
      consumed_ += static_cast<int64_t>(avail);
    }
  }

 private:
  int fd_;
  const std::string& path_;
  char buf_[kReadBufferSize];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  bool cut_ = false;
  int64_t consumed_ = 0;
};

// The form of a log, told by its first line.
enum class Form { kPlain, kQuoted, kTagged };

// The kind a tagged record's first field names, with how many quoted paths
// follow it; false for a word that is no tag.
bool tagKind(std::string_view word, HistoryKind* kind, int* paths) {
  if (word == kMadeDirectoryTag) {
    *kind = HistoryKind::kMadeDirectory;
    *paths = 1;
  } else if (word == kKeptReplacedTag) {
    *kind = HistoryKind::kKeptReplaced;
    *paths = 2;
  } else if (word == kLostReplacedTag) {
    *kind = HistoryKind::kLostReplaced;
    *paths = 1;
  } else {
    return false;
  }
  return true;
}

// A line of a tagged log: a quoted move, or a tag and its quoted paths.
// false with *syntax false when the fields are not as a record has them.
bool parseTagged(std::string_view line, HistoryEntry* out, bool* syntax) {
  *syntax = false;
  std::vector<std::string_view> fields;
  for (size_t from = 0;;) {
    const size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab - from));
    if (tab == std::string_view::npos) {
      break;
    }
    from = tab + 1;
  }
  int paths = 2;
  size_t first = 0;
  if (tagKind(fields.front(), &out->kind, &paths)) {
    first = 1;
  } else {
    out->kind = HistoryKind::kMove;
  }
  if (fields.size() != first + static_cast<size_t>(paths)) {
    return false;
  }
  *syntax = true;
  if (!unquoteField(fields[first], &out->source)) {
    return false;
  }
  if (paths == 1) {
    out->target = out->source;
    return true;
  }
  return unquoteField(fields[first + 1], &out->target);
}

// Parses one line of the log at path into *out; *skip when the line is no
// record. Errors name the line and the log.
Status parseRecord(std::string_view line, int number, const std::string& path,
                   Form form, HistoryEntry* out, bool* skip) {
  *skip = false;
  if (line.empty()) {
    *skip = true;
    return Status();
  }
  if (form == Form::kTagged) {
    bool syntax = false;
    if (!parseTagged(line, out, &syntax)) {
      return recordError(
          syntax ? fmt::format(
                       "invalid undo record at line {} of {}: invalid syntax",
                       number, path)
                 : fmt::format("invalid undo record at line {} of {}", number,
                               path));
    }
  } else if (form == Form::kQuoted) {
    const size_t tab = soleSeparator(line, "\t");
    if (tab == std::string_view::npos) {
      return recordError(
          fmt::format("invalid undo record at line {} of {}", number, path));
    }
    if (!unquoteField(line.substr(0, tab), &out->source) ||
        !unquoteField(line.substr(tab + 1), &out->target)) {
      return recordError(
          fmt::format("invalid undo record at line {} of {}: invalid syntax",
                      number, path));
    }
  } else {
    const size_t at = soleSeparator(line, kHistorySeparator);
    if (at == std::string_view::npos) {
      if (line.front() == '#') {
        *skip = true;
        return Status();
      }
      return recordError(
          fmt::format("invalid undo record at line {} of {}", number, path));
    }
    out->source.assign(line.substr(0, at));
    out->target.assign(line.substr(at + kHistorySeparator.size()));
  }
  if (out->source.empty() || out->target.empty()) {
    return recordError(fmt::format("empty path in undo record at line {} of {}",
                                   number, path));
  }
  if (contains(out->source, std::string_view("\0", 1)) ||
      contains(out->target, std::string_view("\0", 1))) {
    return recordError(
        fmt::format("NUL byte in undo record at line {} of {}", number, path));
  }
  return Status();
}

Status parseLog(int fd, const std::string& path,
                std::vector<HistoryEntry>* records,
                std::vector<int64_t>* starts, CutRecord* cut) {
  LineReader reader(fd, path);
  std::string line;
  Form form = Form::kPlain;
  for (int number = 1;; ++number) {
    const bool quoted = form != Form::kPlain;
    bool got = false;
    bool too_long = false;
    const int64_t line_start = reader.consumed();
    Status s = reader.next(&line, &got, historyLineLimit(quoted), &too_long);
    if (!s.ok()) {
      return s;
    }
    if (too_long) {
      return recordError(fmt::format(
          "invalid undo record at line {} of {}: longer than {} bytes", number,
          path, historyLineLimit(quoted)));
    }
    if (!got) {
      return Status();
    }
    if (number == 1 && line == kHistoryHeader) {
      form = Form::kQuoted;
      continue;
    }
    if (number == 1 && line == kHistoryTaggedHeader) {
      form = Form::kTagged;
      continue;
    }
    HistoryEntry op;
    bool skip = false;
    s = parseRecord(line, number, path, form, &op, &skip);
    // A kill or crash in the middle of the write of the last record leaves
    // it cut, and its move was never made; the reader's caller tells it from
    // a log that merely lacks its last line feed.
    if (reader.cut() && !skip) {
      if (cut != nullptr) {
        *cut = CutRecord{true, s.ok(), number, line_start};
      }
      if (!s.ok()) {
        return Status();
      }
    }
    if (!s.ok()) {
      return s;
    }
    if (!skip) {
      records->push_back(std::move(op));
      if (starts != nullptr) {
        starts->push_back(line_start);
      }
    }
  }
}

uint32_t defaultRandom() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<uint32_t>(generator());
}

// The log's directory as the temporary names use it, with its "/".
std::string temporaryDirectory(const std::string& log_path) {
  std::string dir = directoryPart(log_path);
  if (!dir.ends_with('/')) {
    dir += '/';
  }
  return dir;
}

Status inUse(const std::string& log_path) {
  return Status::error(ErrorKind::kExists,
                       "another tolvasp run is using " + log_path, EWOULDBLOCK);
}

// Opens path for reading without following a link; O_NONBLOCK keeps a FIFO
// put at the name from stalling the open, and means nothing for a regular
// file. Returns the descriptor, or -1 with errno set.
int openNoFollow(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// flock(2) retried after a signal; 0 or the error number.
int lockFile(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Whether an flock error means that another process holds the file. Other
// errors (a file system without locks) leave the file unlocked, as every
// run was before locks were taken.
bool heldElsewhere(int err) {
  return err == EWOULDBLOCK;
}

// Whether the file system of fd keeps permission bits. FAT and exFAT (and
// the FUSE drivers that stand for them and for NTFS) give every file the mode
// of the mount, which chmod cannot change, so there the mode tells nothing
// about who may have written a log.
bool keepsModes(int fd) {
  constexpr long kMsdosMagic = 0x4d44;
  constexpr long kExfatMagic = 0x2011bab0;
  constexpr long kFuseMagic = 0x65735546;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) {
    return true;
  }
  const long type = static_cast<long>(fs.f_type);
  return type != kMsdosMagic && type != kExfatMagic && type != kFuseMagic;
}

// The refusal of a log that someone other than this user could have
// written, in the way ssh and sudo refuse such files.
Status checkTrusted(int fd, const std::string& log_path,
                    const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return logNotRegular(log_path);
  }
  if (!ownHistoryFile(st.st_uid)) {
    return Status::error(
        ErrorKind::kInvalidArgument,
        fmt::format("refusing to undo {}: it is owned by uid {}, not by you or "
                    "root; check it and remove it, or chown it",
                    log_path, static_cast<unsigned long>(st.st_uid)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && keepsModes(fd)) {
    return Status::error(
        ErrorKind::kInvalidArgument,
        fmt::format("refusing to undo {}: it is writable by group or others; "
                    "check it and remove it, or chmod go-w it",
                    log_path));
  }
  return Status();
}

}  // namespace

Status logNotRegular(const std::string& log_path) {
  return Status::error(
      ErrorKind::kInvalidArgument,
      fmt::format("undo log must be a regular file: {}", log_path));
}

namespace {

// Fine when log_path is missing or a regular file; never follows a link.
Status checkLogIsRegular(const std::string& log_path) {
  struct stat st;
  if (::lstat(log_path.c_str(), &st) != 0) {
    return errno == ENOENT ? Status()
                           : Status::fromErrno("lstat " + log_path, errno);
  }
  return S_ISREG(st.st_mode) ? Status() : logNotRegular(log_path);
}

}  // namespace

HistoryFile::~HistoryFile() {
  (void)close();
}

HistoryFile::HistoryFile(HistoryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

HistoryFile& HistoryFile::operator=(HistoryFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Status HistoryFile::openAppend(const std::string& path, HistoryFile* out) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Status::fromErrno("open " + path, errno);
  }
  *out = HistoryFile(fd, path);
  return Status();
}

Status HistoryFile::write(std::string_view data) {
  ssize_t n;
  do {
    n = ::write(fd_, data.data(), data.size());
  } while (n < 0 && errno == EINTR);  // nothing was written; still one write
  if (n < 0) {
    return Status::fromErrno("write " + path_, errno);
  }
  if (static_cast<size_t>(n) != data.size()) {
    return Status::error(ErrorKind::kIOError,
                         fmt::format("write {}: short write ({} of {} bytes)",
                                     path_, n, data.size()));
  }
  return Status();
}

Status HistoryFile::seekEnd(int64_t* offset) {
  off_t at = ::lseek(fd_, 0, SEEK_END);
  if (at < 0) {
    return Status::fromErrno("seek " + path_, errno);
  }
  *offset = static_cast<int64_t>(at);
  return Status();
}

Status HistoryFile::seekTo(int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Status::fromErrno("seek " + path_, errno);
  }
  return Status();
}

Status HistoryFile::position(int64_t* offset) {
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) {
    return Status::fromErrno("seek " + path_, errno);
  }
  *offset = static_cast<int64_t>(at);
  return Status();
}

Status HistoryFile::truncate(int64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Status::fromErrno("truncate " + path_, errno);
  }
  return Status();
}

Status HistoryFile::sync() {
  if (::fdatasync(fd_) != 0) {
    return Status::fromErrno("sync " + path_, errno);
  }
  return Status();
}

Status HistoryFile::close() {
  if (fd_ < 0) {
    return Status();
  }
  // The descriptor is gone after close(2) even when it fails, so no retry.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) {
    return Status::fromErrno("close " + path_, errno);
  }
  return Status();
}

bool historyEntryNeedsQuoting(std::string_view source,
                              std::string_view target) {
  return source.starts_with('#') || source.starts_with(kByteOrderMark) ||
         source.ends_with(kSeparatorHead) || contains(source, "\n") ||
         contains(target, "\n") || contains(source, kHistorySeparator) ||
         contains(target, kHistorySeparator);
}

void discardHistory(HistoryFile* file) {
  (void)file->close();
  ::unlink(file->path().c_str());
}

Status createHistory(const std::string& log_path, bool quoted, HistoryFile* out,
                     const HistoryRandom& random, std::string_view infix) {
  std::string prefix = temporaryDirectory(log_path);
  prefix += lastElement(trimTrailingSlashes(log_path));
  prefix += infix;
  for (int attempt = 0; attempt < kHistoryCreateAttempts; ++attempt) {
    const uint32_t number = random ? random() : defaultRandom();
    std::string path = prefix + std::to_string(number);
    // O_EXCL already refuses a symbolic link standing at the name.
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) {
        continue;
      }
      return Status::fromErrno("open " + path, errno);
    }
    HistoryFile file(fd, std::move(path));
    // Blocking: a new file can only be held by a check of whether it is
    // held, which lets go at once. A file system without locks leaves it
    // unlocked.
    (void)lockFile(fd, LOCK_EX);
    if (quoted) {
      Status s = file.write(std::string(kHistoryHeader) + "\n");
      if (!s.ok()) {
        discardHistory(&file);
        return s;
      }
    }
    *out = std::move(file);
    return Status();
  }
  return Status::error(
      ErrorKind::kExists,
      fmt::format("create temporary history file {}*: {} names taken", prefix,
                  kHistoryCreateAttempts),
      EEXIST);
}

Status syncHistoryDirectory(const std::string& log_path) {
  const std::string dir = temporaryDirectory(log_path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Status::fromErrno("sync directory " + dir, errno);
  }
  Status s;
  if (::fsync(fd) != 0) {
    s = Status::fromErrno("sync directory " + dir, errno);
  }
  ::close(fd);
  return s;
}

void formatHistoryRecord(std::string* out, std::string_view source,
                         std::string_view target, bool quoted) {
  if (quoted) {
    appendQuoted(out, source);
    out->push_back('\t');
    appendQuoted(out, target);
  } else {
    out->append(source);
    out->append(kHistorySeparator);
    out->append(target);
  }
  out->push_back('\n');
}

void formatTaggedRecord(std::string* out, HistoryKind kind,
                        std::string_view source, std::string_view target) {
  switch (kind) {
    case HistoryKind::kMove:
      formatHistoryRecord(out, source, target, true);
      return;
    case HistoryKind::kMadeDirectory:
      out->append(kMadeDirectoryTag);
      break;
    case HistoryKind::kKeptReplaced:
      out->append(kKeptReplacedTag);
      out->push_back('\t');
      appendQuoted(out, source);
      source = target;
      break;
    case HistoryKind::kLostReplaced:
      out->append(kLostReplacedTag);
      break;
  }
  out->push_back('\t');
  appendQuoted(out, source);
  out->push_back('\n');
}

bool historyNeedsTags(const std::vector<HistoryEntry>& entries) {
  for (const HistoryEntry& e : entries) {
    if (e.kind != HistoryKind::kMove) {
      return true;
    }
  }
  return false;
}

Status writeHistoryRecord(HistoryFile& file, std::string_view source,
                          std::string_view target, bool quoted, int64_t* size) {
  std::string record;
  record.reserve(source.size() + kHistorySeparator.size() + target.size() + 1);
  formatHistoryRecord(&record, source, target, quoted);
  Status s = file.write(record);
  if (s.ok() && size != nullptr) {
    *size = static_cast<int64_t>(record.size());
  }
  return s;
}

size_t historyLineLimit(bool quoted) {
  const size_t plain = 2 * PATH_MAX + kHistorySeparator.size();
  return quoted ? 4 * plain : plain;
}

Status readHistory(const std::string& log_path,
                   std::vector<HistoryEntry>* out) {
  return readHistoryAt(log_path, out, nullptr);
}

Status readHistoryAt(const std::string& log_path,
                     std::vector<HistoryEntry>* out,
                     std::vector<int64_t>* starts, CutRecord* cut) {
  out->clear();
  if (starts != nullptr) {
    starts->clear();
  }
  if (cut != nullptr) {
    *cut = CutRecord();
  }
  Status s = checkLogIsRegular(log_path);
  if (!s.ok()) {
    return s;
  }
  // The checks are made on the descriptor that is read, so the file judged
  // is the file undone, whatever is put at the name meanwhile.
  int fd = openNoFollow(log_path);
  if (fd < 0) {
    return errno == ELOOP ? logNotRegular(log_path)
                          : Status::fromErrno("open " + log_path, errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    s = Status::fromErrno("stat " + log_path, errno);
  } else {
    s = checkTrusted(fd, log_path, st);
  }
  // A shared lock lets another reader in but not a run or an undo at work,
  // which hold theirs exclusively.
  if (s.ok() && heldElsewhere(lockFile(fd, LOCK_SH | LOCK_NB))) {
    s = inUse(log_path);
  }
  if (!s.ok()) {
    ::close(fd);
    return s;
  }
  std::vector<HistoryEntry> records;
  std::vector<int64_t> offsets;
  CutRecord tail;
  s = parseLog(fd, log_path, &records, starts != nullptr ? &offsets : nullptr,
               &tail);
  if (::close(fd) != 0 && s.ok()) {
    s = Status::fromErrno("close " + log_path, errno);
  }
  if (s.ok()) {
    *out = std::move(records);
    if (starts != nullptr) {
      *starts = std::move(offsets);
    }
    if (cut != nullptr) {
      *cut = tail;
    }
  }
  return s;
}

namespace {

// The extended attribute that holds the time a run was made.
constexpr const char* kRunTimeAttribute = "user.tolvasp.run-time";

}  // namespace

Status HistoryFile::noteRunTime(int64_t seconds) {
  const std::string text = std::to_string(seconds);
  if (::fsetxattr(fd_, kRunTimeAttribute, text.data(), text.size(), 0) != 0) {
    return Status::fromErrno("note the time of the run on " + path_, errno);
  }
  return Status();
}

bool historyRunTime(const std::string& path, int64_t* seconds) {
  char text[24];
  const ssize_t n =
      ::lgetxattr(path.c_str(), kRunTimeAttribute, text, sizeof text - 1);
  if (n <= 0) {
    return false;
  }
  text[n] = '\0';
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end != text + n || value < 0) {
    return false;
  }
  *seconds = value;
  return true;
}

Status checkHistoryTrusted(const std::string& path) {
  if (Status s = checkLogIsRegular(path); !s.ok()) {
    return s;
  }
  int fd = openNoFollow(path);
  if (fd < 0) {
    return errno == ELOOP ? logNotRegular(path)
                          : Status::fromErrno("open " + path, errno);
  }
  struct stat st;
  Status s = ::fstat(fd, &st) != 0 ? Status::fromErrno("stat " + path, errno)
                                   : checkTrusted(fd, path, st);
  ::close(fd);
  return s;
}

Status lockHistory(const std::string& log_path, HistoryFile* out) {
  int fd = openNoFollow(log_path);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == EACCES) {
      return Status();
    }
    return err == ELOOP ? logNotRegular(log_path)
                        : Status::fromErrno("open " + log_path, err);
  }
  HistoryFile file(fd, log_path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return Status::fromErrno("stat " + log_path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return logNotRegular(log_path);
  }
  // A check of whether the log is held takes the lock for a moment only, so
  // a refusal is tried again a few times before it counts.
  constexpr int kTries = 50;
  for (int attempt = 1;; ++attempt) {
    const int err = lockFile(fd, LOCK_EX | LOCK_NB);
    if (!heldElsewhere(err)) {
      break;
    }
    if (attempt == kTries) {
      return inUse(log_path);
    }
    ::usleep(2000);
  }
  *out = std::move(file);
  return Status();
}

Status lockHistoryDirectory(const std::string& log_path, HistoryFile* out) {
  const std::string dir = rawDirectory(log_path);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Status();  // the runs there are kept apart by the files' locks
  }
  HistoryFile file(fd, dir);
  // No waiting: nothing takes this lock for a moment only.
  const int err = lockFile(fd, LOCK_EX | LOCK_NB);
  if (heldElsewhere(err)) {
    return inUse(log_path);
  }
  if (err == 0) {
    *out = std::move(file);
  }
  return Status();
}

bool ownHistoryFile(uid_t uid) {
  return uid == ::geteuid() || uid == 0;
}

Status historyFileHeld(const std::string& path, bool* held) {
  int fd = openNoFollow(path);
  if (fd < 0) {
    return Status::fromErrno("open " + path, errno);
  }
  *held = heldElsewhere(lockFile(fd, LOCK_SH | LOCK_NB));
  ::close(fd);  // releases the shared lock, if it was taken
  return Status();
}

Status listHistoryTemporaries(const std::string& log_path,
                              std::vector<std::string>* out) {
  out->clear();
  const std::string dir = temporaryDirectory(log_path);
  const std::string prefix =
      std::string(lastElement(trimTrailingSlashes(log_path))) +
      std::string(kHistoryTempInfix);
  std::vector<std::string> found;
  Status s = forEachEntry(dir, [&](const DirectoryEntry& e) {
    if (e.name.starts_with(prefix) && e.name.size() > prefix.size() &&
        e.name.find_first_not_of("0123456789", prefix.size()) ==
            std::string_view::npos) {
      found.push_back(dir + std::string(e.name));
    }
    return true;
  });
  if (!s.ok()) {
    return s;
  }
  *out = std::move(found);
  return Status();
}

Status checkNoOtherRun(const std::string& log_path, const std::string& own) {
  std::vector<std::string> temporaries;
  if (Status s = listHistoryTemporaries(log_path, &temporaries); !s.ok()) {
    // A directory this user may write but not read hides other runs' files;
    // the lock on the log still keeps two runs apart once it exists.
    return s.sys_errno() == EACCES ? Status() : s;
  }
  for (const std::string& path : temporaries) {
    if (path == own) {
      continue;
    }
    const int fd = openNoFollow(path);
    if (fd < 0) {
      continue;
    }
    // Judged on the descriptor that is tried: another user's file, held or
    // not, is no run of this user's.
    struct stat st;
    const bool held = ::fstat(fd, &st) == 0 && ownHistoryFile(st.st_uid) &&
                      heldElsewhere(lockFile(fd, LOCK_SH | LOCK_NB));
    ::close(fd);
    if (held) {
      return inUse(log_path);
    }
  }
  return Status();
}

}  // namespace tolvasp
