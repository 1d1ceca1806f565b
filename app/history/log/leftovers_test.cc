/*
 * Checks the leftover patterns first as bare names, then against real files in a temporary
 * directory. The scan test mixes matching files with look-alikes of the wrong type or name, and
 * repeats the search with a relative log path. The last test covers a directory that does not
 * exist.
 */
#include "app/history/log/leftovers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::makeDirs;
using testing::makeSymlink;
using testing::ScopedChdir;
using testing::TempDir;
using testing::writeFile;

constexpr char kLog[] = ".tolvasp_detail.txt";

TEST(Leftovers, TemporaryNamesAreTheFourPatternsBesideTheLog) {
  struct Case {
    std::string_view name;
    bool temporary;
  };
  // The refused names each break one rule: a number is missing, text follows it, the parts come in
  // an order no pattern has, or the name does not begin with the log's own.
  const Case cases[] = {
      {".tolvasp_detail.txt.tmp-1", true},
      {".tolvasp_detail.txt.tmp-123", true},
      {".tolvasp_detail.txt.rewrite-7", true},
      {".tolvasp_detail.txt.undo-2", true},
      {".tolvasp_detail.txt.tmp-3.undo-4", true},
      {".tolvasp_detail.txt", false},
      {".tolvasp_detail.txt.tmp-", false},
      {".tolvasp_detail.txt.tmp-1x", false},
      {".tolvasp_detail.txt.tmp-1.undo-", false},
      {".tolvasp_detail.txt.rewrite-7.undo-1", false},
      {".tolvasp_detail.txt.undo-2.tmp-1", false},
      {".tolvasp_detail.txtx.tmp-1", false},
      {"other.tmp-1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isTemporaryHistoryName(c.name, kLog), c.temporary) << c.name;
  }
}

TEST(Leftovers, FoundAreRegularFilesSortedAndNamedAsTheLogIs) {
  TempDir dir;
  writeFile(dir / ".tolvasp_detail.txt");
  writeFile(dir / ".tolvasp_detail.txt.tmp-2");
  writeFile(dir / ".tolvasp_detail.txt.tmp-10.undo-1");
  writeFile(dir / ".tolvasp_detail.txt.rewrite-3");
  writeFile(dir / "unrelated.tmp-1");
  makeDirs(dir / ".tolvasp_detail.txt.undo-4");
  // The link's target is a regular file, so a check that followed links would wrongly list this
  // entry.
  makeSymlink(".tolvasp_detail.txt", dir / ".tolvasp_detail.txt.tmp-5");

  std::vector<LeftoverHistory> found;
  ASSERT_TRUE(findLeftoverHistory(dir / kLog, &found).ok());
  std::vector<std::string> paths;
  for (const LeftoverHistory& f : found) {
    paths.push_back(f.path);
    EXPECT_FALSE(f.foreign) << f.path;
    // Only the plain ".tmp-2" is a run's log; the rewrite and the undo's file both count as
    // recovery.
    EXPECT_EQ(f.recovery, f.path.find(".tmp-2") == std::string::npos) << f.path;
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{dir / ".tolvasp_detail.txt.rewrite-3",
                                      dir / ".tolvasp_detail.txt.tmp-10.undo-1",
                                      dir / ".tolvasp_detail.txt.tmp-2"}));

  // A log named without a directory has its leftovers named "./<name>".
  ScopedChdir in(dir.path());
  // found still holds the three entries of the first search, so a size of three also shows that
  // the list is replaced, not added to.
  ASSERT_TRUE(findLeftoverHistory(kLog, &found).ok());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[2].path, "./.tolvasp_detail.txt.tmp-2");
}

TEST(Leftovers, UnreadableDirectoryFailsWithItsName) {
  TempDir dir;
  // Starts with one entry, so that the empty list at the end proves a failed search clears it.
  std::vector<LeftoverHistory> found{LeftoverHistory{}};
  const Status s = findLeftoverHistory(dir / "missing/" + kLog, &found);
  EXPECT_FALSE(s.ok());
  // The division operator binds before the plus signs, so the directory is joined first; the
  // message keeps its trailing slash.
  EXPECT_EQ(s.message(),
            "open " + dir / "missing/" + ": " + std::strerror(ENOENT));
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace tolvasp
