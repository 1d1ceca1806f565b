/*
 * Holds one process-wide LeveledBackend slot that SetBackend replaces and logging calls read. The
 * first access, even one by SetBackend, builds the standard-error default. Both SetBackend
 * overloads convert their argument to a LeveledBackend, store it in the slot and return that same
 * object.
 */
#include "logging/backend.h"

#include <unistd.h>

#include "logging/level.h"
#include "logging/log.h"
#include "logging/multi.h"

namespace tolvasp::logging {
namespace {

// The library's default: a line logger on standard error with date and
// time, every level for every module.
std::shared_ptr<LeveledBackend> standardBackend() {
  auto backend = AddModuleLevel(
      NewLogBackend(NewLineLogger(STDERR_FILENO, "", LineLogger::kStdFlags)));
  backend->SetLevel(DEBUG, "");
  return backend;
}

std::shared_ptr<LeveledBackend>& sharedBackend() {
  static std::shared_ptr<LeveledBackend> backend = standardBackend();
  return backend;
}

}  // namespace

std::shared_ptr<LeveledBackend> SetBackend(std::shared_ptr<Backend> backend) {
  std::shared_ptr<LeveledBackend> leveled = AddModuleLevel(std::move(backend));
  sharedBackend() = leveled;
  return leveled;
}

std::shared_ptr<LeveledBackend> SetBackend(
    std::vector<std::shared_ptr<Backend>> backends) {
  // A single backend skips the MultiLogger layer; an empty list does not, and installs a
  // MultiLogger without members.
  if (backends.size() == 1) {
    return SetBackend(std::move(backends[0]));
  }
  std::shared_ptr<LeveledBackend> leveled = MultiLogger(std::move(backends));
  sharedBackend() = leveled;
  return leveled;
}

std::shared_ptr<LeveledBackend> GetBackend() {
  return sharedBackend();
}

const std::shared_ptr<LeveledBackend>& currentBackend() {
  return sharedBackend();
}

}  // namespace tolvasp::logging
