#include "app/rename/applying/execute.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "app/rename/applying/move.h"
#include "app/rename/applying/observer.h"
#include "app/rename/applying/parallel.h"
#include "app/rename/applying/step.h"
#include "base/pathtext.h"
#include "base/threads/batching.h"
#include "base/threads/lanes.h"

namespace tolvasp {
namespace {

// One run of executeOperations: the recorder, the observer, the
// directories and the counts. Its two drivers make each move with a
// MoveStep: one records a move, then makes it; the other makes the moves of
// batches whose records were written before them, on threads.
class Execution {
 public:
  Execution(const ExecuteSettings& settings, MoveRecorder* recorder)
      : settings_(settings),
        recorder_(recorder),
        observer_(settings.Observer),
        step_(settings.OverwriteMode, recorder) {}

  Status moveAll(const std::vector<operation>& ops) {
    int64_t planned = 0;
    for (const operation& op : ops) {
      planned += op.to_temporary ? 0 : 1;
    }
    observer_.starting(planned);
    made_.assign(ops.size(), 0);
    size_t next = 0;
    if (settings_.Serial || (recorder_ != nullptr && !recorder_->batches()) ||
        writesReplacements(ops)) {
      return moveInOrder(ops, ops.size(), false, &next);
    }
    recorded_.assign(ops.size(), 0);
    // The moves up to the first one made go one at a time, as the recorder
    // puts its log in place after that move; then phase after phase.
    if (Status s = moveInOrder(ops, ops.size(), true, &next); !s.ok()) {
      return s;
    }
    return moveInPhases(ops, next);
  }

  // After moveAll: replaces the records when moves written down in a batch
  // were not made, so that the log lists exactly the moves made.
  Status dropRecordsNotMade(const std::vector<operation>& ops, Status err) {
    bool any = false;
    for (size_t i = 0; i < recorded_.size() && !any; ++i) {
      any = recorded_[i] != 0 && made_[i] == 0;
    }
    if (recorder_ == nullptr || !any) {
      return err;
    }
    std::vector<MoveRecord> made;
    for (size_t i = 0; i < made_.size(); ++i) {
      if (made_[i] != 0) {
        made.push_back({ops[i].source, ops[i].target});
      }
    }
    Status s = recorder_->keepOnly(made);
    if (s.ok()) {
      return err;
    }
    return err.ok() ? s : err.withSuffix(s.message());
  }

  void finished() { observer_.finished(); }
  int64_t kept() const { return kept_; }
  int64_t count() const { return count_; }
  int64_t completed() const { return completed_; }
  int64_t replaced() const { return replaced_; }
  std::vector<unsigned char> takeMade() { return std::move(made_); }

 private:
  // Each phase with moves enough on several threads, the others on this
  // one, a record at a time.
  Status moveInPhases(const std::vector<operation>& ops, size_t first) {
    const size_t threads = laneCount(settings_.Threads);
    for (const MovePhase& phase : splitIntoPhases(ops, first)) {
      Status s;
      const bool one_group = phase.groups.size() == 1;
      const bool serial = phase.barrier ||
                          phase.moves < settings_.ParallelMoves ||
                          (!one_group && threads < 2);
      if (!serial && stopRequested()) {
        s = interruptedStatus();
      } else if (serial ||
                 (phase.spread && !one_group && !landingsReady(ops, phase))) {
        // A spread phase whose directories are not all there and distinct
        // goes as a serial run would, so what fails, fails as there.
        size_t at = phase.groups.front().front();
        s = moveInOrder(ops, at + phase.moves, false, &at);
      } else if (one_group) {
        // One directory gains nothing from threads (the kernel makes its
        // moves one at a time), but its records still go in batches.
        moveGroup(ops, phase.groups.front(), dirs_);
        s = failure_.take();
      } else {
        s = moveOnLanes(
            ops, phase,
            phase.spread ? std::min(threads, kSpreadLanes) : threads);
      }
      if (!s.ok()) {
        return s;
      }
    }
    return Status();
  }

  // Makes the directory each group of a spread phase lands in, as its
  // first move would, and tells whether each is there now and another than
  // the source's and than every other group's: so no two threads move into
  // one directory, and none into the one they move out of.
  bool landingsReady(const std::vector<operation>& ops,
                     const MovePhase& phase) {
    const operation& first = ops[phase.groups.front().front()];
    std::set<std::pair<dev_t, ino_t>> taken = {
        {first.source_dir.dev, first.source_dir.ino}};
    for (const std::vector<size_t>& group : phase.groups) {
      const operation& op = ops[group.front()];
      if (!makeTargetDirectory(op, dirs_, recorder_).ok()) {
        return false;
      }
      struct stat st;
      const std::string dir = directoryPart(op.target);
      if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          !taken.emplace(st.st_dev, st.st_ino).second) {
        return false;
      }
    }
    return true;
  }

  // The moves from *next up to end one after another on this thread, in
  // plan order, each recorded before it is made; with until_made only until
  // one is made. *next ends past the last one tried.
  Status moveInOrder(const std::vector<operation>& ops, size_t end,
                     bool until_made, size_t* next) {
    for (; *next < end && !(until_made && count_ > 0); ++*next) {
      // A move is never cut in half: the stop comes between two of them.
      if (stopRequested()) {
        return interruptedStatus();
      }
      Status s = recordThenMove(ops[*next], &made_[*next]);
      observer_.batchOver();
      if (!s.ok()) {
        return s;
      }
    }
    return Status();
  }

  // Whether a move of ops may replace an entry whose record goes right
  // before it (kept aside, or noted as lost): those runs go one move at a
  // time, as batches are written before their moves.
  bool writesReplacements(const std::vector<operation>& ops) const {
    if (recorder_ == nullptr || !recorder_->recordsPlaces() ||
        onTakenTarget(settings_.OverwriteMode) != TakenTarget::kReplace) {
      return false;
    }
    for (const operation& op : ops) {
      if (op.code == code::kNewPathExisted ||
          op.code == code::kOverwritingNewlyRenamed) {
        return true;
      }
    }
    return false;
  }

  // A move that is to replace an entry: the entry is kept aside first, so
  // that the move then takes a free name.
  Status keepReplaced(const operation& op, PreparedMove* ready) {
    std::string hidden;
    if (Status s =
            setReplacedAside(op, dirs_, *recorder_, &next_kept_, &hidden);
        !s.ok()) {
      return s;
    }
    ++count_;
    ++kept_;
    ready->replace = false;
    return recorder_->made();
  }

  // The serial driver: the step's checks, the move's record, its rename;
  // the record taken back when the rename fails or is left out.
  Status recordThenMove(const operation& op, unsigned char* made) {
    PreparedMove ready;
    if (Status s = step_.prepare(op, dirs_, &ready);
        !s.ok() || ready.left_out) {
      return s;
    }
    if (recorder_ != nullptr && ready.replace && settings_.KeepReplaced) {
      if (Status s = keepReplaced(op, &ready); !s.ok()) {
        return s;
      }
    }
    if (recorder_ != nullptr) {
      if (Status s = ready.replace
                         ? recorder_->recordReplacing(op.source, op.target)
                         : recorder_->record(op.source, op.target);
          !s.ok()) {
        return s;
      }
    }
    MoveOutcome out;
    if (Status s = step_.make(op, ready, dirs_, &out); !s.ok()) {
      return recorder_ != nullptr ? recorder_->takeBack(s) : s;
    }
    if (out.left_out) {
      return takeBackLeftOut(op.target);
    }
    *made = 1;
    count(op, out);
    if (recorder_ != nullptr) {
      if (Status s = recorder_->made(); !s.ok()) {
        return s;
      }
    }
    observer_.made(op.source, op.target, !op.to_temporary);
    return Status();
  }

  // The batch driver, for a move whose record is written already.
  Status moveRecorded(const operation& op, MoveDirectories& dirs,
                      unsigned char* made) {
    PreparedMove ready;
    if (Status s = step_.prepare(op, dirs, &ready); !s.ok() || ready.left_out) {
      return s;
    }
    MoveOutcome out;
    if (Status s = step_.make(op, ready, dirs, &out); !s.ok() || !out.made) {
      return s;
    }
    *made = 1;
    count(op, out);
    observer_.made(op.source, op.target, !op.to_temporary);
    return Status();
  }

  void count(const operation& op, const MoveOutcome& out) {
    ++count_;
    replaced_ += out.replaced ? 1 : 0;
    completed_ += op.to_temporary ? 0 : 1;
  }

  // Each group of phase on one of threads threads: a batch of records
  // written, then its moves, until the group is done or any thread failed.
  Status moveOnLanes(const std::vector<operation>& ops, const MovePhase& phase,
                     size_t threads) {
    while (lanes_.size() < threads) {
      lanes_.push_back(std::make_unique<MoveDirectories>());
    }
    for (auto& lane : lanes_) {
      lane->learnFrom(dirs_);
    }
    Status s = runPhaseGroups(threads, phase.groups.size(), failure_,
                              [&](size_t lane, size_t g) {
                                moveGroup(ops, phase.groups[g], *lanes_[lane]);
                              });
    // What the threads learnt is needed by the moves of later phases.
    for (auto& lane : lanes_) {
      dirs_.learnFrom(*lane);
    }
    return s;
  }

  void moveGroup(const std::vector<operation>& ops,
                 const std::vector<size_t>& group, MoveDirectories& dirs) {
    std::vector<MoveRecord> batch;
    for (size_t at = 0; at < group.size();) {
      const size_t end = runBatchEnd(ops, group, at, kRunBatchMoves);
      if (recorder_ != nullptr) {
        batch.clear();
        for (size_t k = at; k < end; ++k) {
          batch.push_back({ops[group[k]].source, ops[group[k]].target});
        }
        if (failure_.stopBefore(group[at])) {
          return;
        }
        if (Status s = recorder_->recordBatch(batch); !s.ok()) {
          failure_.fail(group[at], s);
          return;
        }
        for (size_t k = at; k < end; ++k) {
          recorded_[group[k]] = 1;
        }
      }
      // Plan order is the order failures are compared in.
      if (!runGroupInOrder(
              group, at, end, failure_, [](size_t i) { return i; },
              [&](size_t i) {
                return moveRecorded(ops[i], dirs, &made_[i]);
              })) {
        return;
      }
      // Where standard error is held, the batch's lines go out together.
      observer_.batchOver();
      at = end;
    }
  }

  // Takes back the record of a move left out; only a record that stays is
  // an error.
  Status takeBackLeftOut(const std::string& target) {
    if (recorder_ == nullptr) {
      return Status();
    }
    const Status why = Status::error(
        ErrorKind::kExists, "target already exists: " + target, EEXIST);
    bool cut = false;
    Status s = recorder_->takeBack(why, &cut);
    return cut ? Status() : s;
  }

  const ExecuteSettings& settings_;
  MoveRecorder* const recorder_;
  LockedObserver observer_;
  const MoveStep step_;
  MoveDirectories dirs_;                // this thread's
  std::atomic<int64_t> count_ = 0;      // moves made, temporary steps too
  std::atomic<int64_t> completed_ = 0;  // planned renames completed
  std::atomic<int64_t> replaced_ = 0;   // moves that replaced an entry
  int64_t kept_ = 0;                    // entries moved aside (this thread)
  uint64_t next_kept_ = 1;              // the number a hidden name tries first
  // Per move: made, and written down in a batch. Each element is written
  // by one thread only.
  std::vector<unsigned char> made_;
  std::vector<unsigned char> recorded_;
  // The threads of parallel phases, each with its own directories.
  std::vector<std::unique_ptr<MoveDirectories>> lanes_;
  FirstFailure failure_{/*stop_yields=*/false};
};

}  // namespace

Status executeOperations(const ExecuteSettings& settings,
                         const std::vector<operation>& ops,
                         MoveRecorder* recorder, int64_t* count,
                         ExecuteReport* report) {
  *count = 0;
  if (recorder != nullptr) {
    if (Status s = recorder->begin(ops); !s.ok()) {
      return s;
    }
  }
  Execution run(settings, recorder);
  Status s = run.dropRecordsNotMade(ops, run.moveAll(ops));
  run.finished();
  if (recorder != nullptr) {
    s = recorder->finish(std::move(s), run.count());
  }
  *count = run.completed();
  if (report != nullptr) {
    report->moves = run.count();
    report->replaced = run.replaced();
    report->kept = run.kept();
    report->made = run.takeMade();
    report->made.resize(ops.size(), 0);
  }
  return s;
}

}  // namespace tolvasp
