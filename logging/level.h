// Leveled logger: the six levels, the LeveledBackend interface and
// moduleLeveled, the backend that filters records by a per-module level.
// The level map is not locked: set levels while no other thread logs; Log
// itself may run on several threads at once.
#ifndef TOLVASP_LOGGING_LEVEL_H_
#define TOLVASP_LOGGING_LEVEL_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/backend.h"

namespace tolvasp::logging {

class Formatter;

// Smaller is more severe; only 0 to 5 are valid levels.
enum Level : int { CRITICAL = 0, ERROR, WARNING, NOTICE, INFO, DEBUG };

// The level's name ("CRITICAL" ... "DEBUG"); "???" outside 0 to 5.
std::string_view String(Level level);
// The level named by name (any case); fails with "logger: invalid log
// level" and leaves *level unchanged for any other text.
Status LogLevel(std::string_view name, Level* level);

// A backend that knows which levels each module lets through.
class LeveledBackend : public Backend {
 public:
  // The level of module: its own entry, else the "" entry, else DEBUG.
  virtual Level GetLevel(std::string_view module) = 0;
  // Whether a record of this level and module gets written.
  virtual bool IsEnabledFor(Level level, std::string_view module) = 0;
  // Sets the level of module; "" sets the default of modules without one.
  virtual void SetLevel(Level level, std::string_view module) = 0;
};

// Filters by module level, then forwards to a plain backend with the
// formatter it took from the shared formatter on its first Log.
class moduleLeveled final : public LeveledBackend {
 public:
  explicit moduleLeveled(std::shared_ptr<Backend> backend);

  Level GetLevel(std::string_view module) override;
  bool IsEnabledFor(Level level, std::string_view module) override;
  // Drops a record its module does not let through (no error); otherwise
  // sets the record's formatter and forwards it with calldepth + 1.
  Status Log(Level level, int calldepth, Record* record) override;
  void SetLevel(Level level, std::string_view module) override;

 private:
  std::map<std::string, Level, std::less<>> levels_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<Formatter> formatter_;
  std::once_flag once_;
};

// backend itself when it is a LeveledBackend, else a new moduleLeveled over
// it with no level entries (so everything passes).
std::shared_ptr<LeveledBackend> AddModuleLevel(
    std::shared_ptr<Backend> backend);

// The shared backend's level of module, and setting it.
Level GetLevel(std::string_view module);
void SetLevel(Level level, std::string_view module);

}  // namespace tolvasp::logging

#endif  // TOLVASP_LOGGING_LEVEL_H_
