#include "app/tolvasp/run/runstack.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/history/log/historylog.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::TempDir;
using testing::writeFile;

const std::string kSep = "\t_quarmodex4-tolvasp_\t";

std::vector<HistoryEntry> recordsOf(
    const std::vector<std::pair<std::string, std::string>>& moves) {
  std::vector<HistoryEntry> out;
  for (const auto& [source, target] : moves) {
    out.push_back(HistoryEntry{source, target});
  }
  return out;
}

// A move on from a name the run moved an entry to is the second half of a
// move through a temporary name; every other record is a rename.
TEST(RunStack, RenamesAreCountedAsTheRunsSummaryCountsThem) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> moves;
    int64_t renames;
  } cases[] = {
      {"none", {}, 0},
      {"two files", {{"a", "b"}, {"c", "d"}}, 2},
      {"a chain, the far end first", {{"b", "c"}, {"a", "b"}}, 2},
      {"a swap through a temporary name",
       {{"a", ".t"}, {"b", "a"}, {".t", "b"}},
       2},
      {"a ring of three",
       {{"a", ".t"}, {"c", "a"}, {"b", "c"}, {".t", "b"}},
       3},
      {"a directory after its entry", {{"d/x", "d/y"}, {"d", "e"}}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renamesOf(recordsOf(c.moves)), c.renames) << c.what;
  }
  // A tagged log's other records are no renames.
  const std::vector<HistoryEntry> tagged = {
      {"a1", "a1", HistoryKind::kMadeDirectory},
      {"x", "a1/x"},
      {"b", ".tolvasp-replaced-1.b", HistoryKind::kKeptReplaced},
      {"c", "b"},
      {"d", "d", HistoryKind::kLostReplaced},
  };
  EXPECT_EQ(renamesOf(tagged), 2);
}

// Each log of the stack gets a line, the log first; one that may not be
// trusted is not read, and a log without a noted time says so.
TEST(RunStack, ListingNamesEveryLogAndReadsOnlyTrustedOnes) {
  TempDir dir;
  const std::string log = dir / ".tolvasp_detail.txt";
  writeFile(log, "a" + kSep + "b\n");
  writeFile(log + ".1", "c" + kSep + "d\n");
  writeFile(log + ".2", "e" + kSep + "f\n");
  for (const std::string& path : {log, log + ".1", log + ".2"}) {
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  ASSERT_EQ(::chmod((log + ".1").c_str(), 0622), 0);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  int64_t listed = 0;
  ASSERT_TRUE(listRuns(log, out, &listed).ok());
  EXPECT_EQ(listed, 3);
  std::rewind(out);
  char buf[4096];
  const size_t n = std::fread(buf, 1, sizeof buf, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n),
            "1  time unknown  1 rename(s)  a -> b\n"
            "2  not read: refusing to undo " +
                log +
                ".1: it is writable by group or others; check it and remove "
                "it, or chmod go-w it\n"
                "3  time unknown  1 rename(s)  e -> f\n");
}

}  // namespace
}  // namespace tolvasp
