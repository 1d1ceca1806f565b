// Helpers shared by the tests of the history log, its checks and undo.
// Header only; tests alone include it.
#ifndef TOLVASP_APP_HISTORY_LOG_HISTORY_TESTING_H_
#define TOLVASP_APP_HISTORY_LOG_HISTORY_TESTING_H_

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/rename/operation.h"
#include "base/dirreader.h"

namespace tolvasp::history_testing {

// Moves as source and target pairs.
inline std::vector<operation> opsOf(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<operation> out;
  for (const auto& [source, target] : pairs) {
    out.push_back(operation{source, target});
  }
  return out;
}

// Names in dir, sorted; a directory that cannot be read fails the test.
inline std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  const Status s = forEachEntry(dir, [&](const DirectoryEntry& e) {
    names.emplace(e.name);
    return true;
  });
  EXPECT_TRUE(s.ok()) << s.message();
  return names;
}

}  // namespace tolvasp::history_testing

#endif  // TOLVASP_APP_HISTORY_LOG_HISTORY_TESTING_H_
