/*
 * Checks level names and parsing, the per-module filter and the shared backend's level functions.
 * A recording backend stands behind moduleLeveled and keeps the level, call depth and formatter of
 * each record that gets through, so the tests can see what was forwarded and how. Tests that touch
 * the shared formatter or backend call Reset so that later ones start fresh.
 */
#include "logging/level.h"

#include <gtest/gtest.h>

#include "logging/format.h"
#include "logging/log.h"
#include "logging/logger.h"

namespace tolvasp::logging {
namespace {

TEST(Level, NamesAndNumbers) {
  struct {
    Level level;
    int number;
    const char* name;
  } const kCases[] = {
      {CRITICAL, 0, "CRITICAL"}, {ERROR, 1, "ERROR"}, {WARNING, 2, "WARNING"},
      {NOTICE, 3, "NOTICE"},     {INFO, 4, "INFO"},   {DEBUG, 5, "DEBUG"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.level), c.number);
    EXPECT_EQ(String(c.level), c.name);
    Level parsed = CRITICAL;
    EXPECT_TRUE(LogLevel(c.name, &parsed).ok());
    EXPECT_EQ(parsed, c.level);
  }
  // 6 and -1 are the values just outside the valid range at either end.
  EXPECT_EQ(String(static_cast<Level>(6)), "???");
  EXPECT_EQ(String(static_cast<Level>(-1)), "???");
}

TEST(Level, LogLevelParsesAnyCaseAndRejectsOthers) {
  Level level = CRITICAL;
  EXPECT_TRUE(LogLevel("warning", &level).ok());
  EXPECT_EQ(level, WARNING);
  Status err = LogLevel("loud", &level);
  EXPECT_EQ(err.message(), "logger: invalid log level");
  // Still the value of the earlier successful parse: a failed one must not write to its output.
  EXPECT_EQ(level, WARNING);
}

// Records what reaches it.
class Recorder final : public Backend {
 public:
  Status Log(Level level, int calldepth, Record* record) override {
    levels.push_back(level);
    depths.push_back(calldepth);
    // Taken while the record is being logged, because moduleLeveled sets the formatter on the
    // record just before forwarding it.
    formatters.push_back(record->formatter());
    return Status();
  }
  std::vector<Level> levels;
  std::vector<int> depths;
  std::vector<std::shared_ptr<Formatter>> formatters;
};

Record recordOf(std::string module) {
  Record r;
  r.Module = std::move(module);
  return r;
}

TEST(ModuleLeveled, FallsBackToTheDefaultEntryThenDebug) {
  moduleLeveled leveled(std::make_shared<Recorder>());
  EXPECT_EQ(leveled.GetLevel("tolvasp"), DEBUG);
  // The empty name is the default entry. It applies to modules without an entry of their own, so
  // tolvasp goes from DEBUG to WARNING here and no longer follows it once it has its own entry.
  leveled.SetLevel(WARNING, "");
  EXPECT_EQ(leveled.GetLevel("tolvasp"), WARNING);
  leveled.SetLevel(ERROR, "tolvasp");
  EXPECT_EQ(leveled.GetLevel("tolvasp"), ERROR);
  EXPECT_EQ(leveled.GetLevel("other"), WARNING);
}

TEST(ModuleLeveled, EnablesLevelsUpToTheModuleLevel) {
  moduleLeveled leveled(std::make_shared<Recorder>());
  for (int l = CRITICAL; l <= DEBUG; ++l) {
    EXPECT_TRUE(leveled.IsEnabledFor(static_cast<Level>(l), "m")) << l;
  }
  leveled.SetLevel(ERROR, "m");
  // Indexed by level number: with the module at ERROR (1), only 0 and 1 pass.
  const bool kWant[] = {true, true, false, false, false, false};
  for (int l = CRITICAL; l <= DEBUG; ++l) {
    EXPECT_EQ(leveled.IsEnabledFor(static_cast<Level>(l), "m"), kWant[l]) << l;
  }
  EXPECT_TRUE(leveled.IsEnabledFor(DEBUG, "other"));
}

TEST(ModuleLeveled, LogDropsDisabledRecordsAndForwardsTheRest) {
  auto recorder = std::make_shared<Recorder>();
  moduleLeveled leveled(recorder);
  leveled.SetLevel(WARNING, "m");
  Record quiet = recordOf("m");
  // INFO (4) lies above WARNING (2), so the record is dropped, and dropping counts as success.
  EXPECT_TRUE(leveled.Log(INFO, 3, &quiet).ok());
  Record loud = recordOf("m");
  EXPECT_TRUE(leveled.Log(ERROR, 3, &loud).ok());
  ASSERT_EQ(recorder->levels.size(), 1u);
  EXPECT_EQ(recorder->levels[0], ERROR);
  // Depth 3 went in and 4 comes out, as the filter adds its own call.
  EXPECT_EQ(recorder->depths[0], 4);
}

TEST(ModuleLeveled, KeepsTheFormatterOfItsFirstLog) {
  Reset();
  auto first = MustStringFormatter("1 %{message}");
  auto second = MustStringFormatter("2 %{message}");
  SetFormatter(first);
  auto recorder = std::make_shared<Recorder>();
  moduleLeveled early(recorder);
  Record a = recordOf("m");
  ASSERT_TRUE(early.Log(INFO, 0, &a).ok());
  SetFormatter(second);
  Record b = recordOf("m");
  ASSERT_TRUE(early.Log(INFO, 0, &b).ok());
  // Made after the second SetFormatter and logging for the first time, so it takes the second
  // formatter, while early keeps the first although both share one recorder.
  moduleLeveled late(recorder);
  Record c = recordOf("m");
  ASSERT_TRUE(late.Log(INFO, 0, &c).ok());
  // Comes before the checks, because a failing ASSERT returns at once and would leave the shared
  // formatter changed for other tests.
  Reset();
  ASSERT_EQ(recorder->formatters.size(), 3u);
  EXPECT_EQ(recorder->formatters[0], first);
  EXPECT_EQ(recorder->formatters[1], first);
  EXPECT_EQ(recorder->formatters[2], second);
}

TEST(ModuleLeveled, WithoutABackendReportsAnError) {
  moduleLeveled leveled(nullptr);
  // No level is set, so the record passes the filter and reaches the check for a missing backend.
  Record r = recordOf("m");
  EXPECT_FALSE(leveled.Log(INFO, 0, &r).ok());
}

TEST(AddModuleLevel, WrapsOnlyPlainBackends) {
  auto plain = std::make_shared<Recorder>();
  std::shared_ptr<LeveledBackend> wrapped = AddModuleLevel(plain);
  EXPECT_NE(dynamic_cast<moduleLeveled*>(wrapped.get()), nullptr);
  // The same pointer comes back, so a leveled backend is not wrapped in a second filter.
  EXPECT_EQ(AddModuleLevel(wrapped), wrapped);
}

TEST(SetBackend, OneBackendBecomesTheSharedOne) {
  auto leveled = AddModuleLevel(std::make_shared<Recorder>());
  EXPECT_EQ(SetBackend(leveled), leveled);
  EXPECT_EQ(GetBackend(), leveled);
  // The free functions and the backend's own methods must see the same level map.
  SetLevel(NOTICE, "x");
  EXPECT_EQ(GetLevel("x"), NOTICE);
  EXPECT_EQ(leveled->GetLevel("x"), NOTICE);
  Reset();
  EXPECT_NE(GetBackend(), leveled);
}

}  // namespace
}  // namespace tolvasp::logging
