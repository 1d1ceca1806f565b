/*
 * Maps levels to names and back, and decides by module whether a record goes on to the backend
 * behind it. A record that passes gets the formatter this backend took on its first forwarded
 * record, then moves on one call deeper. The free GetLevel and SetLevel act on whatever backend is
 * shared at the time of the call.
 */
#include "logging/level.h"

#include <array>

#include "logging/format.h"
#include "logging/logger.h"

namespace tolvasp::logging {
namespace {

// Indexed by the level's number, so the order must match enum Level; LogLevel turns the index back
// into a level.
constexpr std::array<std::string_view, 6> kLevelNames = {
    "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};

bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    // Only a to z are folded, by subtracting 32 ('a' 97 becomes 'A' 65); other bytes must match
    // exactly, whatever the locale.
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view String(Level level) {
  // Must come before the lookup: a negative level cast to size_t would become a huge index.
  if (level < CRITICAL || level > DEBUG) {
    return "???";
  }
  return kLevelNames[static_cast<size_t>(level)];
}

Status LogLevel(std::string_view name, Level* level) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (equalAsciiFold(name, kLevelNames[i])) {
      *level = static_cast<Level>(i);
      return Status();
    }
  }
  return Status::error("logger: invalid log level");
}

moduleLeveled::moduleLeveled(std::shared_ptr<Backend> backend)
    : backend_(std::move(backend)) {}

Level moduleLeveled::GetLevel(std::string_view module) {
  auto it = levels_.find(module);
  if (it != levels_.end()) {
    return it->second;
  }
  it = levels_.find(std::string_view());
  if (it != levels_.end()) {
    return it->second;
  }
  return DEBUG;
}

bool moduleLeveled::IsEnabledFor(Level level, std::string_view module) {
  return level <= GetLevel(module);
}

Status moduleLeveled::Log(Level level, int calldepth, Record* record) {
  // Checked before the backend, so a dropped record returns success even when there is no backend.
  if (!IsEnabledFor(level, record->Module)) {
    return Status();
  }
  if (backend_ == nullptr) {
    return Status::error("logger: no backend");
  }
  // Taken once: a later SetFormatter does not reach a backend that logged.
  std::call_once(once_, [this] {
    if (formatter_ == nullptr) {
      formatter_ = getFormatter();
    }
  });
  record->setFormatter(formatter_);
  return backend_->Log(level, calldepth + 1, record);
}

void moduleLeveled::SetLevel(Level level, std::string_view module) {
  levels_[std::string(module)] = level;
}

std::shared_ptr<LeveledBackend> AddModuleLevel(
    std::shared_ptr<Backend> backend) {
  if (auto leveled = std::dynamic_pointer_cast<LeveledBackend>(backend)) {
    return leveled;
  }
  return std::make_shared<moduleLeveled>(std::move(backend));
}

Level GetLevel(std::string_view module) {
  return GetBackend()->GetLevel(module);
}

void SetLevel(Level level, std::string_view module) {
  GetBackend()->SetLevel(level, module);
}

}  // namespace tolvasp::logging
