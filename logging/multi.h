// Leveled logger: multiLogger, the backend that fans each record out to
// several leveled backends. Log is safe on several threads at once; SetLevel
// is not locked (set levels while no other thread logs).
#ifndef TOLVASP_LOGGING_MULTI_H_
#define TOLVASP_LOGGING_MULTI_H_

#include <memory>
#include <string_view>
#include <vector>

#include "logging/backend.h"
#include "logging/level.h"

namespace tolvasp::logging {

class multiLogger final : public LeveledBackend {
 public:
  explicit multiLogger(std::vector<std::shared_ptr<LeveledBackend>> backends)
      : backends_(std::move(backends)) {}

  // The most verbose level of any member; CRITICAL when there is none.
  Level GetLevel(std::string_view module) override;
  // Whether any member lets the record through.
  bool IsEnabledFor(Level level, std::string_view module) override;
  // Gives every member that is enabled its own copy of the record
  // (calldepth + 1); the error of the last member that failed, if any.
  Status Log(Level level, int calldepth, Record* record) override;
  // Sets the level on every member.
  void SetLevel(Level level, std::string_view module) override;

 private:
  std::vector<std::shared_ptr<LeveledBackend>> backends_;
};

// A multiLogger over backends, each converted with AddModuleLevel.
std::shared_ptr<LeveledBackend> MultiLogger(
    std::vector<std::shared_ptr<Backend>> backends);

}  // namespace tolvasp::logging

#endif  // TOLVASP_LOGGING_MULTI_H_
