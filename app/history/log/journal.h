// The history journal: the one sequence by which a history log is made. A
// temporary file beside the log takes the records, the last one can be taken
// back, all can be rewritten, and the file is installed as the log, or kept
// and named when it holds the only correct list. It holds flock locks on its
// file and on the log, so one run or undo at a time uses a log. Used by move
// execution (through HistoryRecorder) and undo. Not thread-safe: main task;
// only HistoryRecorder::recordBatch may be called from several threads.
#ifndef TOLVASP_APP_HISTORY_LOG_JOURNAL_H_
#define TOLVASP_APP_HISTORY_LOG_JOURNAL_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/history/log/historylog.h"
#include "app/history/log/olderlogs.h"
#include "app/rename/applying/execute.h"
#include "app/rename/operation.h"
#include "base/status.h"
#include "base/threads/mutex.h"

namespace tolvasp {

// The file operations of a journal, one virtual call each, so that a test
// can wrap them and fail a chosen call. The defaults do the real thing; the
// object holds no state.
class JournalFiles {
 public:
  virtual ~JournalFiles() = default;

  // createHistory with the system's numbers.
  virtual Status create(const std::string& log_path, bool quoted,
                        HistoryFile* out);
  // createHistory of a recovery file, named with kHistoryRecoveryInfix.
  virtual Status createRecovery(const std::string& log_path, bool quoted,
                                HistoryFile* out);
  // createHistory of the file a log is written anew in, named with
  // kHistoryRewriteInfix.
  virtual Status createRewrite(const std::string& log_path, bool quoted,
                               HistoryFile* out);
  // HistoryFile::sync.
  virtual Status sync(HistoryFile& file);
  // syncHistoryDirectory.
  virtual Status syncDirectory(const std::string& log_path);
  // HistoryFile::openAppend.
  virtual Status openAppend(const std::string& path, HistoryFile* out);
  // writeHistoryRecord: on failure part of the record may be in the file.
  virtual Status append(HistoryFile& file, std::string_view source,
                        std::string_view target, bool quoted, int64_t* size);
  // HistoryFile::write of formatted records, one write call for all; on
  // failure part of them may be in the file.
  virtual Status appendRecords(HistoryFile& file, std::string_view records);
  virtual Status seekEnd(HistoryFile& file, int64_t* offset);
  virtual Status seekTo(HistoryFile& file, int64_t offset);
  virtual Status truncate(HistoryFile& file, int64_t size);
  virtual Status close(HistoryFile& file);
  // rename(2) of from onto to; the system's error number, 0 on success.
  virtual int rename(const std::string& from, const std::string& to);
  // unlink(2); the system's error number, 0 on success.
  virtual int remove(const std::string& path);
};

// The real file operations, shared by every journal.
JournalFiles& realJournalFiles();

// One history log being made. Every failure leaves the previous log as it
// was until install succeeds; a temporary file not kept by finish is removed
// when the journal goes away.
class HistoryJournal {
 public:
  explicit HistoryJournal(std::string log_path,
                          JournalFiles& files = realJournalFiles());
  ~HistoryJournal();
  HistoryJournal(const HistoryJournal&) = delete;
  HistoryJournal& operator=(const HistoryJournal&) = delete;

  const std::string& logPath() const { return log_path_; }
  // With on, every name the journal makes or replaces beside the log is
  // synced to the disk (syncHistoryDirectory) before the journal goes on:
  // its temporary file once made, the log once installed or replaced.
  void syncNames(bool on) { sync_names_ = on; }
  // The temporary file not yet installed, "" when there is none.
  const std::string& pending() const { return pending_; }
  // With on, the files the journal makes are in the tagged form (its
  // header, quoted moves, and records of other kinds). Before start.
  void tagged(bool on) { tagged_ = on; }
  bool isTagged() const { return tagged_; }

  // Creates the temporary file beside the log (createHistory), in the
  // quoted form when asked, then makes sure that no other run or undo uses
  // the log: lockHistory, whose lock is held until install or the journal
  // ends, and when that holds nothing, checkNoOtherRun and lockHistory once
  // more. On failure nothing is left behind: createHistory's,
  // checkNoOtherRun's or lockHistory's errors.
  Status start(bool quoted);
  // start for undo's recovery file ("<log>.undo-<n>"), which a later undo
  // tells apart from the temporary file of a killed run.
  Status startRecovery(bool quoted);
  // Forces the records written so far to the disk. On failure they may be
  // lost in a crash of the system, not in a kill of the process.
  Status sync();
  // Finds the end of the open file, where the next record goes; asked once
  // per opening. On failure nothing was written.
  Status findEnd();
  // Appends one record (findEnd first). On failure part of it may be in
  // the file, for takeBack to cut off.
  Status append(std::string_view source, std::string_view target);
  // Appends the records in one write (findEnd first). On failure part of
  // them may be in the file, for takeBack to cut off.
  Status appendBatch(const std::vector<MoveRecord>& records);
  // Appends records already formatted in one write, as appendBatch does.
  Status appendFormatted(std::string_view text);
  // Cuts the file back to where the last append began and returns err;
  // when that fails, "<err>; removing pending history record: <error>", and
  // the record, whole or in part, stays. *cut, when asked, tells which.
  Status takeBack(const Status& err, bool* cut = nullptr);
  // Replaces every record of the temporary file by entries (the header
  // stays). On failure the file holds no correct list.
  Status rewrite(const std::vector<HistoryEntry>& entries);
  // Replaces the installed log (before install, the temporary file) by one
  // holding the header and records only: a new file beside it
  // ("<log>.rewrite-<n>", which undo never takes for a killed run's log),
  // written in one go and synced, renamed onto the file it replaces and from
  // then on the journal's file, held locked as the old one was until then.
  // A kill at any point leaves the old file whole or the new one in its
  // place. On failure the old file stays as it was and the new one is
  // removed: createHistory's errors, the write's and sync's, "rename <new>
  // <log>: <error>", and syncHistoryDirectory's once it is in place.
  // In a tagged journal, head (formatted records) goes before them.
  Status replaceLog(const std::vector<MoveRecord>& records,
                    std::string_view head = {});
  // Notes the time now on the temporary file as its run's
  // (HistoryFile::noteRunTime); where that cannot be kept, the log has none.
  void noteRunTime();
  // Renames the temporary file onto the log. With keep_open the file stays
  // open and locked under the log's name, and later appends go through the
  // same descriptor, so the log is never opened again by name; without, it
  // is closed first (a failure to close is returned before the rename). A
  // failed rename, "rename <temporary> <between><log>: <error>", leaves the
  // temporary file pending.
  Status install(std::string_view between, bool keep_open);
  // Ends the journal after err: closes the file (its error counts when err
  // is OK), then removes a pending temporary file ("remove <path>: ..."
  // when err is OK), or with keep leaves it and names it in the error
  // ("<err>; recovery log: <path>").
  Status finish(Status err, bool keep);

 private:
  // Notes on file the time of the run that the log at from was made by,
  // when one is noted there.
  static void keepRunTime(HistoryFile& file, const std::string& from);
  // What start and startRecovery share once the file was created.
  Status started(Status created, bool quoted);

  const std::string log_path_;
  JournalFiles& files_;
  bool sync_names_ = false;
  bool tagged_ = false;
  HistoryFile file_;
  HistoryFile log_lock_;  // the log's file as it was at start, held locked
  bool quoted_ = false;
  std::string pending_;
  bool kept_ = false;
  int64_t end_ = -1;         // the open file's end where known, else -1
  int64_t last_record_ = 0;  // where the last append began
};

// The history log of a rename run as execution's recorder: begin checks
// the log path against the moves and starts the journal in the form they
// need, the first move made installs it as the log, and the later records
// go to the log through the same descriptor. With no move made the previous
// log is untouched
// and no temporary file is left; a temporary file that held the first
// record but could not become the log is kept and named.
class HistoryRecorder : public MoveRecorder {
 public:
  explicit HistoryRecorder(std::string log_path,
                           JournalFiles& files = realJournalFiles())
      : journal_(std::move(log_path), files) {}

  // With on, each record, or batch of records, reaches the disk before its
  // moves, and so do the names of the log and its temporary file: after a
  // crash no move made lacks its record. Without, the first record and
  // that of each directory move do, and the rest at the end. Before begin.
  void syncEveryRecord(bool on);
  // At most keep logs stay beside each other, this run's included: the
  // log it replaces becomes "<log>.1", and so on (olderlogs.h). Before
  // begin; kDefaultKeptRuns unless set.
  void keepRuns(int64_t keep) { keep_runs_ = keep; }
  // The older logs the shift removed, beyond the number kept.
  const std::vector<std::string>& removedRuns() const { return removed_runs_; }
  // With overwrite, moves may replace what is at their targets; with keep
  // too, each entry replaced is moved aside first and kept. Before begin.
  void replacing(bool overwrite, bool keep);
  // Whether writing, syncing, cutting or rewriting the log failed, or the
  // log could not be put in place: the log may then lack moves that were
  // made, as records written earlier may not reach the disk.
  bool logFailed() const { return log_failed_; }

  // validateHistoryPath's errors, planStackShift's, then
  // HistoryJournal::start's. The log is a tagged one when a move's target
  // directory is missing now (it will be made) or a replaced entry is to be
  // kept; every other log is as before.
  Status begin(const std::vector<operation>& ops) override;
  bool recordsPlaces() const override;
  Status recordDirectory(const std::string& dir,
                         const std::function<Status(bool*)>& make) override;
  Status recordKept(const std::string& path,
                    const std::string& hidden) override;
  Status recordReplacing(const std::string& source,
                         const std::string& target) override;
  // "record <source> -> <target>: <error>", the record cut off again.
  Status record(const std::string& source, const std::string& target) override;
  // *cut tells whether the record is gone.
  Status takeBack(const Status& err, bool* cut = nullptr) override;
  bool batches() const override { return true; }
  // "record <first source> -> <first target>: <error>", the batch cut off
  // again; under a lock, so batches of two threads never mix.
  Status recordBatch(const std::vector<MoveRecord>& records) override;
  // HistoryJournal::replaceLog, wrapped as "rewrite history log <log>".
  Status keepOnly(const std::vector<MoveRecord>& made) override;
  // After the first move: shifts the older logs (makeStackShift's errors),
  // notes the time of the run on the file, and installs the journal,
  // "rename <temporary> <log>" on failure.
  Status made() override;
  Status finish(Status err, int64_t moves) override;

 private:
  // Notes that the log failed with s, and returns it.
  Status failed(Status s);
  // Appends records formatted as text, synced when sync or as every record
  // is; on failure cut off again, the error "record <what>: <error>".
  Status appendPlace(const std::string& text, bool sync,
                     const std::string& what) REQUIRES(mu_);

  // Held while the journal is written: the batches of several threads
  // come at once, and never mix.
  mutable Mutex mu_;
  HistoryJournal journal_ GUARDED_BY(mu_);
  bool sync_all_ GUARDED_BY(mu_) = false;
  int64_t records_ GUARDED_BY(mu_) = 0;
  bool overwrite_ GUARDED_BY(mu_) = false;
  bool keep_ GUARDED_BY(mu_) = false;
  // The records of the directories made, for a log written anew, which
  // puts them before every move.
  std::string made_dirs_ GUARDED_BY(mu_);
  std::atomic<bool> log_failed_ = false;
  int64_t keep_runs_ = kDefaultKeptRuns;
  StackShift shift_;
  std::vector<std::string> removed_runs_;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_HISTORY_LOG_JOURNAL_H_
