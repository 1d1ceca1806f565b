/*
 * Fans one logging call out to several leveled backends: the factory turns each backend into a
 * leveled one, and level questions and records then go to the members in list order.
 */
#include "logging/multi.h"

#include "logging/logger.h"

namespace tolvasp::logging {

Level multiLogger::GetLevel(std::string_view module) {
  // Levels grow with verbosity, so this is the start of a maximum: members at ERROR and NOTICE
  // give NOTICE.
  Level level = CRITICAL;
  for (const auto& backend : backends_) {
    Level l = backend->GetLevel(module);
    if (l > level) {
      level = l;
    }
  }
  return level;
}

bool multiLogger::IsEnabledFor(Level level, std::string_view module) {
  // Asks the members instead of comparing with GetLevel, which gives CRITICAL for an empty list
  // although nothing is enabled then.
  for (const auto& backend : backends_) {
    if (backend->IsEnabledFor(level, module)) {
      return true;
    }
  }
  return false;
}

Status multiLogger::Log(Level level, int calldepth, Record* record) {
  Status last;
  for (const auto& backend : backends_) {
    if (!backend->IsEnabledFor(level, record->Module)) {
      continue;
    }
    // Each member gets its own copy: its formatter must not change what
    // another member writes.
    Record copy = *record;
    Status err = backend->Log(level, calldepth + 1, &copy);
    if (!err.ok()) {
      // A later success leaves an earlier error in place.
      last = std::move(err);
    }
  }
  return last;
}

void multiLogger::SetLevel(Level level, std::string_view module) {
  for (const auto& backend : backends_) {
    backend->SetLevel(level, module);
  }
}

std::shared_ptr<LeveledBackend> MultiLogger(
    std::vector<std::shared_ptr<Backend>> backends) {
  std::vector<std::shared_ptr<LeveledBackend>> leveled;
  leveled.reserve(backends.size());
  for (auto& backend : backends) {
    leveled.push_back(AddModuleLevel(std::move(backend)));
  }
  return std::make_shared<multiLogger>(std::move(leveled));
}

}  // namespace tolvasp::logging
