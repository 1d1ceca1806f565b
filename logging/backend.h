// Leveled logger: the Backend interface and the process-wide shared backend
// that every Logger without a backend of its own writes through. Failures
// are tolvasp::Status values. The shared backend is not locked: set it
// (SetBackend) while no other thread logs, as the program does at start-up.
#ifndef TOLVASP_LOGGING_BACKEND_H_
#define TOLVASP_LOGGING_BACKEND_H_

#include <memory>
#include <vector>

#include "base/status.h"

namespace tolvasp::logging {

enum Level : int;
class Record;
class LeveledBackend;

// Something that takes records. Log may change the record (its cached
// message and line) but not keep it past the call.
class Backend {
 public:
  virtual ~Backend() = default;
  // Writes the record; the Status of the underlying write, if any.
  // calldepth counts the calls between the logging call and this one.
  virtual Status Log(Level level, int calldepth, Record* record) = 0;
};

// Installs backend as the shared backend, wrapped in a moduleLeveled unless
// it already is a LeveledBackend; returns the new shared backend.
std::shared_ptr<LeveledBackend> SetBackend(std::shared_ptr<Backend> backend);
// One backend: as above. Several (or none): a multiLogger over them, each
// member converted to a LeveledBackend the same way.
std::shared_ptr<LeveledBackend> SetBackend(
    std::vector<std::shared_ptr<Backend>> backends);
// The shared backend (the library's default one until SetBackend is called).
std::shared_ptr<LeveledBackend> GetBackend();
// The same without taking a count, for each logging call: the reference
// stays good until the next SetBackend, which no logging thread overlaps.
const std::shared_ptr<LeveledBackend>& currentBackend();

}  // namespace tolvasp::logging

#endif  // TOLVASP_LOGGING_BACKEND_H_
