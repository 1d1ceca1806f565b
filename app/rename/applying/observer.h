// What a user is shown of the moves of a rename run and of an undo. The
// movers tell an observer each move as it ends and show nothing themselves;
// the run driver's observers write the lines and the progress display.
// Calls come one at a time: where moves go on several threads, the mover
// holds a lock around each (see LockedObserver).
#ifndef TOLVASP_APP_RENAME_APPLYING_OBSERVER_H_
#define TOLVASP_APP_RENAME_APPLYING_OBSERVER_H_

#include <cstdint>
#include <string_view>

#include "base/status.h"
#include "base/threads/mutex.h"

namespace tolvasp {

class MoveObserver {
 public:
  virtual ~MoveObserver() = default;

  // A rename run is about to make its moves, planned of them planned
  // renames (the others are steps onto temporary names).
  virtual void starting(int64_t planned) { (void)planned; }
  // The entry at from was moved to to; planned tells a planned rename from
  // a step onto a temporary name, which has its line too but does not count.
  virtual void made(std::string_view from, std::string_view to,
                    bool planned) = 0;
  // Undo: from is missing and to there, a move never made or already
  // undone; nothing moved.
  virtual void notMoved(std::string_view from, std::string_view to) {
    (void)from;
    (void)to;
  }
  // Undo: the move back from from to to failed with why, or (skipped) was
  // not tried as it depends on one that failed.
  virtual void failed(std::string_view from, std::string_view to,
                      const Status& why) {
    (void)from;
    (void)to;
    (void)why;
  }
  virtual void skipped(std::string_view from, std::string_view to) {
    (void)from;
    (void)to;
  }
  // A batch of moves is over: lines held back may go out together.
  virtual void batchOver() {}
  // The last move has been tried; nothing of a display may stay.
  virtual void finished() {}
};

// An observer that shows nothing: for movers run without one.
class NoObserver : public MoveObserver {
 public:
  void made(std::string_view, std::string_view, bool) override {}
};

// Hands the calls of several threads to one observer, one at a time.
class LockedObserver {
 public:
  // observer may be null: then nothing is reported.
  explicit LockedObserver(MoveObserver* observer)
      : observer_(observer != nullptr ? observer : &none_) {}

  void made(std::string_view from, std::string_view to, bool planned) {
    MutexLock hold(&mu_);
    observer_->made(from, to, planned);
  }
  void notMoved(std::string_view from, std::string_view to) {
    MutexLock hold(&mu_);
    observer_->notMoved(from, to);
  }
  void failed(std::string_view from, std::string_view to, const Status& why) {
    MutexLock hold(&mu_);
    observer_->failed(from, to, why);
  }
  void skipped(std::string_view from, std::string_view to) {
    MutexLock hold(&mu_);
    observer_->skipped(from, to);
  }
  void starting(int64_t planned) {
    MutexLock hold(&mu_);
    observer_->starting(planned);
  }
  void batchOver() {
    MutexLock hold(&mu_);
    observer_->batchOver();
  }
  void finished() {
    MutexLock hold(&mu_);
    observer_->finished();
  }

 private:
  Mutex mu_;
  NoObserver none_;
  MoveObserver* const observer_ PT_GUARDED_BY(mu_);
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_APPLYING_OBSERVER_H_
