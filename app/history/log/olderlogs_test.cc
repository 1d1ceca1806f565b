/*
 * Exercises the stack of earlier logs on real files in a temporary directory: recognising their
 * names, shifting them for a new run and promoting them once the log is gone. Shifting takes two
 * calls, a plan that only decides and a second call that carries it out, so refusals can be
 * checked on the plan alone. Since a file's content is the name it was created under, reading it
 * after the renames shows where it came from.
 */
#include "app/history/log/olderlogs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/history/log/history_testing.h"
#include "base/status.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using history_testing::listDir;
using testing::makeSymlink;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr char kLog[] = ".tolvasp_detail.txt";

// Each file of the stack holds its own name as its content, so a test sees
// which went where.
void makeStack(const TempDir& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // The mode is then set explicitly, because under a loose umask the file could be writable by
    // group or others and be refused as not trusted.
    writeFile(dir / name, name);
    ::chmod((dir / name).c_str(), 0600);
  }
}

TEST(OlderLogs, NamesAreTheLogsNameADotAndANumber) {
  // Number 0 stands for the log itself, and 01 would be a second spelling of 1, so neither counts
  // as an older log.
  const std::pair<std::string_view, bool> cases[] = {
      {".tolvasp_detail.txt.1", true},   {".tolvasp_detail.txt.20", true},
      {".tolvasp_detail.txt.0", false},  {".tolvasp_detail.txt.01", false},
      {".tolvasp_detail.txt.", false},   {".tolvasp_detail.txt.1x", false},
      {".tolvasp_detail.txt", false},    {".tolvasp_detail.txt.tmp-1", false},
      {".tolvasp_detail.txtx.1", false}, {"other.1", false},
  };
  for (const auto& [name, older] : cases) {
    EXPECT_EQ(isOlderLogName(name, kLog), older) << name;
  }
}

TEST(OlderLogs, ShiftMovesEachLogOnePlaceAndDropsThoseBeyondTheLimit) {
  TempDir dir;
  // A gap at .2, as a kill can leave.
  makeStack(dir, {".tolvasp_detail.txt", ".tolvasp_detail.txt.1",
                  ".tolvasp_detail.txt.3", ".tolvasp_detail.txt.4"});
  const std::string log = dir / kLog;
  StackShift shift;
  // The limit of 4 includes the log of the run about to start, so three of the four files here may
  // stay and .4, the oldest, goes.
  ASSERT_TRUE(planStackShift(log, 4, &shift).ok());
  EXPECT_EQ(shift.removed, std::vector<std::string>{log + ".4"});
  ASSERT_TRUE(makeStackShift(shift).ok());
  EXPECT_EQ(
      listDir(dir.path()),
      (std::set<std::string>{".tolvasp_detail.txt.1", ".tolvasp_detail.txt.2",
                             ".tolvasp_detail.txt.3"}));
  EXPECT_EQ(readFile(log + ".1"), ".tolvasp_detail.txt");
  EXPECT_EQ(readFile(log + ".2"), ".tolvasp_detail.txt.1");
  // The gap at .2 takes the old .1, so .3 already has its right place and is not renamed.
  EXPECT_EQ(readFile(log + ".3"), ".tolvasp_detail.txt.3");
}

TEST(OlderLogs, KeepingOneReplacesTheLogAndRemovesOlderOnes) {
  TempDir dir;
  makeStack(dir, {".tolvasp_detail.txt", ".tolvasp_detail.txt.2"});
  StackShift shift;
  ASSERT_TRUE(planStackShift(dir / kLog, 1, &shift).ok());
  // The log is in neither list: it stays until the new one replaces it.
  EXPECT_TRUE(shift.renames.empty());
  EXPECT_EQ(shift.removed, std::vector<std::string>{dir / kLog + ".2"});
}

TEST(OlderLogs, ShiftIsRefusedBeforeAnyChangeForAFileThatIsNotTrusted) {
  TempDir dir;
  makeStack(dir, {".tolvasp_detail.txt", ".tolvasp_detail.txt.1"});
  ::chmod((dir / ".tolvasp_detail.txt.1").c_str(), 0666);
  // A second file that would be refused; the error expected below names .1, the lower number.
  makeSymlink("elsewhere", dir / ".tolvasp_detail.txt.3");
  StackShift shift;
  Status s = planStackShift(dir / kLog, 20, &shift);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(),
            "cannot keep the earlier runs' logs: refusing to undo " +
                dir / ".tolvasp_detail.txt.1" +
                ": it is writable by group or others; check it and remove "
                "it, or chmod go-w it");
  EXPECT_TRUE(shift.renames.empty());
}

TEST(OlderLogs, PromotionBringsTheNewestDownOnlyWithoutALog) {
  TempDir dir;
  makeStack(dir, {".tolvasp_detail.txt.2", ".tolvasp_detail.txt.3"});
  const std::string log = dir / kLog;
  bool promoted = false;
  ASSERT_TRUE(promoteOlderLog(log, &promoted).ok());
  EXPECT_TRUE(promoted);
  EXPECT_EQ(readFile(log), ".tolvasp_detail.txt.2");
  EXPECT_EQ(readFile(log + ".1"), ".tolvasp_detail.txt.3");
  ASSERT_TRUE(promoteOlderLog(log, &promoted).ok());
  EXPECT_FALSE(promoted);  // the log is there
  EXPECT_EQ(readFile(log + ".1"), ".tolvasp_detail.txt.3");
  // With a log, a gap that a kill left is closed.
  makeStack(dir, {".tolvasp_detail.txt.5"});
  // Leaves the log and .5 alone, so closing the gap must bring .5 to .1 without touching the log.
  ASSERT_TRUE(::unlink((log + ".1").c_str()) == 0);
  ASSERT_TRUE(promoteOlderLog(log, &promoted).ok());
  EXPECT_FALSE(promoted);
  EXPECT_EQ(
      listDir(dir.path()),
      (std::set<std::string>{".tolvasp_detail.txt", ".tolvasp_detail.txt.1"}));
  EXPECT_EQ(readFile(log + ".1"), ".tolvasp_detail.txt.5");
}

TEST(OlderLogs, PromotionRefusesALogThatIsNotTrustedAndMovesNothing) {
  TempDir dir;
  makeSymlink("elsewhere", dir / ".tolvasp_detail.txt.1");
  makeStack(dir, {".tolvasp_detail.txt.2"});
  // Starts as true so that the check below proves the refusal sets it to false.
  bool promoted = true;
  Status s = promoteOlderLog(dir / kLog, &promoted);
  EXPECT_EQ(s.message(), "undo log must be a regular file: " +
                             dir / ".tolvasp_detail.txt.1");
  EXPECT_FALSE(promoted);
  // The trusted .2 must not be promoted past the refused .1, as that would put an older run in the
  // newest one's place.
  EXPECT_EQ(readFile(dir / ".tolvasp_detail.txt.2"), ".tolvasp_detail.txt.2");
}

}  // namespace
}  // namespace tolvasp
