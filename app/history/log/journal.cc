#include "app/history/log/journal.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <unordered_set>
#include <utility>

#include "app/history/log/historypath.h"
#include "base/pathtext.h"

namespace tolvasp {

Status JournalFiles::create(const std::string& log_path, bool quoted,
                            HistoryFile* out) {
  return createHistory(log_path, quoted, out);
}

Status JournalFiles::createRecovery(const std::string& log_path, bool quoted,
                                    HistoryFile* out) {
  return createHistory(log_path, quoted, out, {}, kHistoryRecoveryInfix);
}

Status JournalFiles::createRewrite(const std::string& log_path, bool quoted,
                                   HistoryFile* out) {
  return createHistory(log_path, quoted, out, {}, kHistoryRewriteInfix);
}

Status JournalFiles::sync(HistoryFile& file) {
  return file.sync();
}

Status JournalFiles::syncDirectory(const std::string& log_path) {
  return syncHistoryDirectory(log_path);
}

Status JournalFiles::openAppend(const std::string& path, HistoryFile* out) {
  return HistoryFile::openAppend(path, out);
}

Status JournalFiles::append(HistoryFile& file, std::string_view source,
                            std::string_view target, bool quoted,
                            int64_t* size) {
  return writeHistoryRecord(file, source, target, quoted, size);
}

Status JournalFiles::appendRecords(HistoryFile& file,
                                   std::string_view records) {
  return file.write(records);
}

Status JournalFiles::seekEnd(HistoryFile& file, int64_t* offset) {
  return file.seekEnd(offset);
}

Status JournalFiles::seekTo(HistoryFile& file, int64_t offset) {
  return file.seekTo(offset);
}

Status JournalFiles::truncate(HistoryFile& file, int64_t size) {
  return file.truncate(size);
}

Status JournalFiles::close(HistoryFile& file) {
  return file.close();
}

int JournalFiles::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int JournalFiles::remove(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

JournalFiles& realJournalFiles() {
  static JournalFiles files;
  return files;
}

HistoryJournal::HistoryJournal(std::string log_path, JournalFiles& files)
    : log_path_(std::move(log_path)), files_(files) {}

HistoryJournal::~HistoryJournal() {
  (void)files_.close(file_);
  if (!pending_.empty() && !kept_) {
    (void)files_.remove(pending_);
  }
}

namespace {

std::string taggedHeader() {
  return std::string(kHistoryTaggedHeader) + "\n";
}

}  // namespace

Status HistoryJournal::start(bool quoted) {
  return started(files_.create(log_path_, quoted && !tagged_, &file_), quoted);
}

Status HistoryJournal::startRecovery(bool quoted) {
  return started(files_.createRecovery(log_path_, quoted && !tagged_, &file_),
                 quoted);
}

Status HistoryJournal::started(Status created, bool quoted) {
  if (!created.ok()) {
    return created;
  }
  // A tagged file is made bare and given its header here, so that every
  // way of making a file stays the same for the other forms.
  if (tagged_) {
    if (Status s = files_.appendRecords(file_, taggedHeader()); !s.ok()) {
      const std::string path = file_.path();
      (void)files_.close(file_);
      (void)files_.remove(path);
      return s;
    }
  }
  quoted_ = quoted || tagged_;
  pending_ = file_.path();
  // A new file ends after its header, so its end need not be asked.
  end_ = quoted_ ? kHistoryHeaderSize : 0;
  // Every check comes after this journal's file is held, so of two runs
  // starting together one sees the other. A run at work holds the log once
  // there is one; without a log, the temporary files tell, and the log is
  // asked again after them, as a run may have installed its file meanwhile.
  // The directory is read only then, which matters where it is large.
  Status s = lockHistory(log_path_, &log_lock_);
  if (s.ok() && !log_lock_.isOpen()) {
    s = checkNoOtherRun(log_path_, pending_);
    if (s.ok()) {
      s = lockHistory(log_path_, &log_lock_);
    }
  }
  // The file's name must outlast a crash before the first move does.
  if (s.ok() && sync_names_) {
    s = files_.syncDirectory(log_path_);
  }
  if (!s.ok()) {
    (void)files_.close(file_);
    (void)files_.remove(pending_);
    pending_.clear();
  }
  return s;
}

Status HistoryJournal::sync() {
  if (!file_.isOpen()) {
    return Status();
  }
  return files_.sync(file_);
}

Status HistoryJournal::findEnd() {
  if (end_ >= 0) {
    return Status();
  }
  // The journal is the file's only writer, so its end is asked once per
  // opening and then counted.
  return files_.seekEnd(file_, &end_);
}

Status HistoryJournal::append(std::string_view source,
                              std::string_view target) {
  if (Status s = findEnd(); !s.ok()) {
    end_ = -1;
    return s;
  }
  last_record_ = end_;
  end_ = -1;  // unknown until the record is whole
  int64_t size = 0;
  if (Status s = files_.append(file_, source, target, quoted_, &size);
      !s.ok()) {
    return s;
  }
  end_ = last_record_ + size;
  return Status();
}

Status HistoryJournal::appendBatch(const std::vector<MoveRecord>& records) {
  if (Status s = findEnd(); !s.ok()) {
    end_ = -1;
    return s;
  }
  std::string text;
  for (const MoveRecord& r : records) {
    formatHistoryRecord(&text, r.source, r.target, quoted_);
  }
  return appendFormatted(text);
}

Status HistoryJournal::appendFormatted(std::string_view text) {
  if (Status s = findEnd(); !s.ok()) {
    end_ = -1;
    return s;
  }
  last_record_ = end_;
  end_ = -1;  // unknown until the batch is whole
  if (Status s = files_.appendRecords(file_, text); !s.ok()) {
    return s;
  }
  end_ = last_record_ + static_cast<int64_t>(text.size());
  return Status();
}

Status HistoryJournal::takeBack(const Status& err, bool* cut) {
  // Truncation leaves the offset of a file not opened for appending past
  // the end, so the next append asks for the end again, which seeks there.
  end_ = -1;
  if (Status s = files_.truncate(file_, last_record_); !s.ok()) {
    if (cut != nullptr) {
      *cut = false;
    }
    return err.withSuffix("removing pending history record: " + s.message());
  }
  if (cut != nullptr) {
    *cut = true;
  }
  return err;
}

Status HistoryJournal::replaceLog(const std::vector<MoveRecord>& records,
                                  std::string_view head) {
  // Written in place, the file would hold half of each list while it is
  // written; a file of its own replaces it whole or not at all.
  const std::string replaced = pending_.empty() ? log_path_ : pending_;
  HistoryFile fresh;
  if (Status s = files_.createRewrite(log_path_, quoted_ && !tagged_, &fresh);
      !s.ok()) {
    return s;
  }
  keepRunTime(fresh, replaced);
  std::string text = tagged_ ? taggedHeader() : std::string();
  text += head;
  for (const MoveRecord& r : records) {
    formatHistoryRecord(&text, r.source, r.target, quoted_);
  }
  Status s = files_.appendRecords(fresh, text);
  if (s.ok()) {
    s = files_.sync(fresh);
  }
  if (s.ok()) {
    if (int err = files_.rename(fresh.path(), replaced); err != 0) {
      s = Status::fromErrno("rename " + fresh.path() + " " + replaced, err);
    }
  }
  if (!s.ok()) {
    const std::string path = fresh.path();
    (void)files_.close(fresh);
    (void)files_.remove(path);
    return s;
  }
  // The new file holds the lock from its creation on, so the log was never
  // without one.
  (void)files_.close(file_);
  file_ = std::move(fresh);
  file_.renamed(replaced);
  end_ = (quoted_ && !tagged_ ? kHistoryHeaderSize : 0) +
         static_cast<int64_t>(text.size());
  return sync_names_ ? files_.syncDirectory(log_path_) : Status();
}

Status HistoryJournal::rewrite(const std::vector<HistoryEntry>& entries) {
  end_ = quoted_ ? kHistoryHeaderSize : 0;
  Status s = files_.seekTo(file_, end_);
  for (size_t i = 0; s.ok() && i < entries.size(); ++i) {
    const HistoryEntry& e = entries[i];
    if (e.kind == HistoryKind::kMove) {
      s = append(e.source, e.target);
    } else {
      std::string text;
      formatTaggedRecord(&text, e.kind, e.source, e.target);
      s = appendFormatted(text);
    }
  }
  if (s.ok()) {
    s = files_.truncate(file_, end_);
  }
  if (!s.ok()) {
    end_ = -1;
  }
  return s;
}

void HistoryJournal::noteRunTime() {
  (void)file_.noteRunTime(static_cast<int64_t>(std::time(nullptr)));
}

void HistoryJournal::keepRunTime(HistoryFile& file, const std::string& from) {
  int64_t seconds = 0;
  if (historyRunTime(from, &seconds)) {
    (void)file.noteRunTime(seconds);
  }
}

Status HistoryJournal::install(std::string_view between, bool keep_open) {
  // A file that replaces a log (an undo's recovery file) keeps the time
  // its run was made; a run's own file has its time already.
  int64_t noted = 0;
  if (file_.isOpen() && !historyRunTime(pending_, &noted)) {
    keepRunTime(file_, log_path_);
  }
  if (!keep_open) {
    if (Status s = files_.close(file_); !s.ok()) {
      return s;
    }
  }
  if (int err = files_.rename(pending_, log_path_); err != 0) {
    return Status::fromErrno(
        "rename " + pending_ + std::string(between) + log_path_, err);
  }
  pending_.clear();
  // The file that was the log is no longer reachable by its name; this
  // journal's own file, now the log, is what stays held.
  (void)log_lock_.close();
  if (keep_open) {
    file_.renamed(log_path_);
  } else {
    end_ = -1;
  }
  return sync_names_ ? files_.syncDirectory(log_path_) : Status();
}

Status HistoryJournal::finish(Status err, bool keep) {
  if (file_.isOpen()) {
    Status s = files_.close(file_);
    if (err.ok()) {
      err = s;
    }
  }
  if (pending_.empty()) {
    return err;
  }
  if (!keep) {
    const int e = files_.remove(pending_);
    if (e != 0 && err.ok()) {
      err = Status::fromErrno("remove " + pending_, e);
    }
    pending_.clear();
    return err;
  }
  kept_ = true;
  if (!err.ok()) {
    err = err.withSuffix("recovery log: " + pending_);
  }
  return err;
}

void HistoryRecorder::syncEveryRecord(bool on) {
  MutexLock hold(&mu_);
  sync_all_ = on;
  journal_.syncNames(on);
}

void HistoryRecorder::replacing(bool overwrite, bool keep) {
  MutexLock hold(&mu_);
  overwrite_ = overwrite;
  keep_ = keep;
}

namespace {

// Whether a move of ops may make a directory: its target's directory,
// written otherwise than its source's, is missing now. Each directory is
// looked at once.
bool makesDirectories(const std::vector<operation>& ops) {
  std::unordered_set<std::string> seen;
  for (const operation& op : ops) {
    // The common move within one directory is told without building either.
    if (sameDirectoryPart(op.source, op.target)) {
      continue;
    }
    std::string dir = directoryPart(op.target);
    if (dir == "." || !seen.insert(dir).second) {
      continue;
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      return true;
    }
  }
  return false;
}

bool mayReplace(const std::vector<operation>& ops) {
  for (const operation& op : ops) {
    if (op.code == code::kNewPathExisted ||
        op.code == code::kOverwritingNewlyRenamed) {
      return true;
    }
  }
  return false;
}

}  // namespace

Status HistoryRecorder::failed(Status s) {
  log_failed_.store(true);
  return s;
}

Status HistoryRecorder::begin(const std::vector<operation>& ops) {
  MutexLock hold(&mu_);
  if (Status s = validateHistoryPath(journal_.logPath(), ops); !s.ok()) {
    return s;
  }
  // A shift that cannot be made is refused before anything moves.
  if (Status s = planStackShift(journal_.logPath(), keep_runs_, &shift_);
      !s.ok()) {
    return s;
  }
  journal_.tagged((keep_ && overwrite_ && mayReplace(ops)) ||
                  makesDirectories(ops));
  return journal_.start(historyNeedsQuoting(ops));
}

bool HistoryRecorder::recordsPlaces() const {
  MutexLock hold(&mu_);
  return journal_.isTagged();
}

Status HistoryRecorder::appendPlace(const std::string& text, bool sync,
                                    const std::string& what) {
  auto fail = [&](const Status& s) {
    mu_.assertHeld();
    return failed(journal_.takeBack(Status::wrap(s, "record " + what)));
  };
  if (Status s = journal_.findEnd(); !s.ok()) {
    return failed(s);
  }
  if (Status s = journal_.appendFormatted(text); !s.ok()) {
    return fail(s);
  }
  if (records_++ == 0 || sync_all_ || sync) {
    if (Status s = journal_.sync(); !s.ok()) {
      return fail(s);
    }
  }
  return Status();
}

Status HistoryRecorder::recordDirectory(
    const std::string& dir, const std::function<Status(bool*)>& make) {
  MutexLock hold(&mu_);
  bool made = false;
  if (!journal_.isTagged()) {
    return make(&made);
  }
  std::string text;
  formatTaggedRecord(&text, HistoryKind::kMadeDirectory, dir, dir);
  if (Status s = appendPlace(text, false, "mkdir " + dir); !s.ok()) {
    return s;
  }
  // Made under the lock, so that the record to take back is the last one
  // written, whatever other threads record.
  Status s = make(&made);
  if (!made) {
    bool cut = false;
    s = journal_.takeBack(s, &cut);
    return cut ? s : failed(s);
  }
  made_dirs_ += text;
  return s;
}

Status HistoryRecorder::recordKept(const std::string& path,
                                   const std::string& hidden) {
  MutexLock hold(&mu_);
  std::string text;
  formatTaggedRecord(&text, HistoryKind::kKeptReplaced, path, hidden);
  // Without it a crash of the system could leave the entry at its hidden
  // name with no record to bring it back by.
  return appendPlace(text, true, "kept " + path + " -> " + hidden);
}

Status HistoryRecorder::recordReplacing(const std::string& source,
                                        const std::string& target) {
  {
    MutexLock hold(&mu_);
    if (journal_.isTagged()) {
      // One write for both, so that taking the move back takes the note too.
      std::string text;
      formatTaggedRecord(&text, HistoryKind::kLostReplaced, target, target);
      formatTaggedRecord(&text, HistoryKind::kMove, source, target);
      struct stat st;
      return appendPlace(
          text, ::lstat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode),
          source + " -> " + target);
    }
  }
  return record(source, target);
}

Status HistoryRecorder::record(const std::string& source,
                               const std::string& target) {
  MutexLock hold(&mu_);
  // Nothing is written when the end cannot be found, so nothing is cut off.
  if (Status s = journal_.findEnd(); !s.ok()) {
    return failed(s);
  }
  if (Status s = journal_.append(source, target); !s.ok()) {
    return failed(journal_.takeBack(
        Status::wrap(s, "record " + source + " -> " + target)));
  }
  // After a crash of the system no move made may be missing from the log:
  // the first record and that of each directory reach the disk before their
  // move, the rest at the end, unless every record is to.
  struct stat st;
  if (records_++ == 0 || sync_all_ ||
      (::lstat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    if (Status s = journal_.sync(); !s.ok()) {
      return failed(journal_.takeBack(
          Status::wrap(s, "record " + source + " -> " + target)));
    }
  }
  return Status();
}

Status HistoryRecorder::takeBack(const Status& err, bool* cut) {
  MutexLock hold(&mu_);
  bool taken = false;
  Status s = journal_.takeBack(err, &taken);
  if (cut != nullptr) {
    *cut = taken;
  }
  return taken ? s : failed(s);
}

Status HistoryRecorder::recordBatch(const std::vector<MoveRecord>& records) {
  if (records.empty()) {
    return Status();
  }
  MutexLock hold(&mu_);
  // Nothing is written when the end cannot be found, so nothing is cut off.
  if (Status s = journal_.findEnd(); !s.ok()) {
    return failed(s);
  }
  auto fail = [&](const Status& s) {
    mu_.assertHeld();  // called only under the lock taken above
    return failed(journal_.takeBack(
        Status::wrap(s, "record " + std::string(records.front().source) +
                            " -> " + std::string(records.front().target))));
  };
  if (Status s = journal_.appendBatch(records); !s.ok()) {
    return fail(s);
  }
  if (sync_all_) {
    if (Status s = journal_.sync(); !s.ok()) {
      return fail(s);
    }
  }
  records_ += static_cast<int64_t>(records.size());
  return Status();
}

Status HistoryRecorder::keepOnly(const std::vector<MoveRecord>& made) {
  MutexLock hold(&mu_);
  if (Status s = journal_.replaceLog(made, made_dirs_); !s.ok()) {
    return failed(Status::wrap(s, "rewrite history log " + journal_.logPath()));
  }
  return Status();
}

Status HistoryRecorder::made() {
  MutexLock hold(&mu_);
  if (journal_.pending().empty()) {
    return Status();
  }
  // The earlier logs move one place down first: a kill between leaves the
  // temporary file, which undo takes for the newest run, and the stack in
  // order behind it.
  if (Status s = makeStackShift(shift_); !s.ok()) {
    return failed(s);
  }
  removed_runs_ = shift_.removed;
  journal_.noteRunTime();
  // The file written so far stays the one written: opening the log again by
  // name could meet whatever someone put there after the rename.
  if (Status s = journal_.install(" ", true); !s.ok()) {
    return failed(s);
  }
  return Status();
}

Status HistoryRecorder::finish(Status err, int64_t moves) {
  MutexLock hold(&mu_);
  if (moves > 0) {
    if (Status s = journal_.sync(); !s.ok()) {
      (void)failed(s);
      if (err.ok()) {
        err = s;
      }
    }
  }
  const bool was_ok = err.ok();
  Status s = journal_.finish(std::move(err), moves > 0);
  if (was_ok && !s.ok() && moves > 0) {
    (void)failed(s);
  }
  return s;
}

}  // namespace tolvasp
