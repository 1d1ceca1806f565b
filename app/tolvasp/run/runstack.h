// The runs that can be undone, as the driver shows and keeps them: the
// listing of --history, the older logs brought down around an undo, and the
// lines about older logs a run removed or would refuse to move. Main thread
// only.
#ifndef TOLVASP_APP_TOLVASP_RUN_RUNSTACK_H_
#define TOLVASP_APP_TOLVASP_RUN_RUNSTACK_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/history/log/historylog.h"
#include "base/status.h"

namespace tolvasp {

// The renames a run's records stand for, as its summary counted them: a
// move on from a name the run itself moved an entry to (the second half of
// a move through a temporary name, as a swap makes) is no rename of its own,
// nor is a record of a directory made or an entry kept aside.
int64_t renamesOf(const std::vector<HistoryEntry>& records);

// Writes to out one line per run that can be undone, newest first (the log,
// then its older logs): "<n>  <time>  <count> rename(s)  <old> -> <new>".
// The time is local, as the run noted it ("time unknown" where none is
// noted). A log that may not be trusted is not read: its line says why.
// Nothing is written when no log is there. Fails when out cannot be written
// or the directory cannot be read.
Status listRuns(const std::string& log_path, std::FILE* out, int64_t* listed);

// With the directory's lock held by the caller: when there is no log but
// older logs, the
// newest of them becomes the log (promoteOlderLog, which also closes gaps
// in the numbers). Called after a complete undo, so that the next undo
// finds the run before, and before an undo. *settled_only, when asked, tells
// that a log came down, or had just come down with the older ones not yet
// moved after it, although no killed run left a temporary log beside it:
// the undo before was complete and a kill came while its next log came
// down, so this undo has nothing more to take back.
Status bringDownOlderLog(const std::string& log_path,
                         bool* settled_only = nullptr);

// Refuses, as the real run would before its first move, a shift of the
// older logs that cannot be made; in *removed the logs it would remove.
Status checkStackShift(const std::string& log_path, int64_t keep,
                       std::vector<std::string>* removed);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_RUN_RUNSTACK_H_
