// The recorder interface through which execution writes down its moves
// (the history log is one): what a run promises its recorder, and what it
// may ask of one that batches. Execution depends on this, never on the log.
#ifndef TOLVASP_APP_RENAME_APPLYING_RECORDER_H_
#define TOLVASP_APP_RENAME_APPLYING_RECORDER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rename/operation.h"
#include "base/status.h"

namespace tolvasp {

// One move as a recorder writes it down.
struct MoveRecord {
  std::string_view source;
  std::string_view target;
};

// Where execution writes down its moves: each record goes before its move
// and is taken back when the move fails. Execution calls begin once, then
// record and made or takeBack per move, then finish once. A recorder that
// batches may instead be handed the records of several moves at once, from
// several threads, and learns at the end which of them were made.
class MoveRecorder {
 public:
  virtual ~MoveRecorder() = default;

  // Gets ready for the moves of ops, before anything is moved or logged. On
  // failure the run stops there and nothing is left behind.
  virtual Status begin(const std::vector<operation>& ops) = 0;
  // Writes down the move about to be made. On failure its record is cut off
  // again, and the error says so when even that failed.
  virtual Status record(const std::string& source,
                        const std::string& target) = 0;
  // The move just recorded failed with err: cuts its record off. Returns
  // err, with "; removing pending history record: <error>" when that fails;
  // *cut (when asked) tells whether the record is gone.
  virtual Status takeBack(const Status& err, bool* cut = nullptr) = 0;
  // The move just recorded was made.
  virtual Status made() = 0;
  // Whether recordBatch and keepOnly work; without them a run moves one at
  // a time.
  virtual bool batches() const { return false; }
  // Writes down, in one go and in order, the moves one thread is about to
  // make; safe to call from several threads at once, and the batches of two
  // calls never mix. A batch holds no move of a directory (those are made
  // alone, each with its own record). On failure none of them is to be
  // made; part of them may be written down, for keepOnly to drop.
  virtual Status recordBatch(const std::vector<MoveRecord>& records);
  // Replaces what is written down by made, the moves made in a valid order,
  // after batches whose moves were not all made. On failure what was written
  // before stays.
  virtual Status keepOnly(const std::vector<MoveRecord>& made);
  // Whether the recorder writes down the directories a run makes and the
  // entries its moves replace; a run that replaces goes one move at a time
  // then, so that those records sit right before the moves they belong to.
  virtual bool recordsPlaces() const { return false; }
  // Writes down that the directory dir is about to be made, then calls
  // make, which makes it and sets *made when it did; the record of a
  // directory not made is taken back. Safe from several threads. The
  // default only makes it.
  virtual Status recordDirectory(const std::string& dir,
                                 const std::function<Status(bool*)>& make);
  // Writes down, before the move aside, that the entry at path, which the
  // next move replaces, is about to be kept at hidden; takeBack cuts it
  // off when that move fails, made tells that it was made.
  virtual Status recordKept(const std::string& path, const std::string& hidden);
  // record for a move that replaces the entry at target, not kept; where
  // the recorder writes places down, the record says so too.
  virtual Status recordReplacing(const std::string& source,
                                 const std::string& target) {
    return record(source, target);
  }
  // The run is over with err after moves moves; returns the run's error,
  // which may name what the recorder had to leave behind.
  virtual Status finish(Status err, int64_t moves) = 0;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_APPLYING_RECORDER_H_
