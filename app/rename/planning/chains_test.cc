/*
 * Takes the planning of chains through its stages, each tested by itself: finding which move
 * vacates a target, settling the codes, naming the roles and breaking rings. The first three work
 * on paths, codes and indexes alone, so their tables create no entries. Breaking a ring reads a
 * directory listing to choose a temporary name, so those tests put real entries in the working
 * directory. Moves refer to each other by index in the vector, which is why the expected vacators
 * are lists of positions.
 */
#include "app/rename/planning/chains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::ScopedChdir;
using testing::TempDir;
using testing::writeFile;

constexpr size_t kNone = kNoVacator;
constexpr code kOK = code::kOK;
constexpr code kTaken = code::kNewPathExisted;
constexpr code kTwice = code::kOverwritingNewlyRenamed;
constexpr code kSame = code::kUnchanged;
constexpr code kSpace = code::kEndingWithSpace;

std::vector<code> codes(const std::vector<operation>& ops) {
  std::vector<code> out;
  for (const operation& op : ops) {
    out.push_back(op.code);
  }
  return out;
}

// The tests use relative paths, which resolve in the temporary directory. dir_ must be declared
// before cd_: it has to exist when cd_ is built from its path, and it is destroyed after cd_.
class ChainsTest : public ::testing::Test {
 protected:
  ChainsTest() : cd_(dir_.path()) {}
  TempDir dir_;
  ScopedChdir cd_;
};

TEST_F(ChainsTest, FindsTheMoveThatVacatesEachTarget) {
  struct Case {
    const char* name;
    std::vector<operation> ops;
    bool fold;
    std::vector<size_t> want;
  };
  // Each wanted number is the index of the move whose source is this move's target. In "shift up",
  // p1 -> p2 gets 1 because move 1 starts at p2, and p3 -> p4 gets kNone because no move starts at
  // p4.
  const Case kCases[] = {
      {"shift up",
       {{"p1", "p2"}, {"p2", "p3"}, {"p3", "p4"}},
       false,
       {1, 2, kNone}},
      {"shift down", {{"p2", "p1"}, {"p3", "p2"}}, false, {kNone, 0}},
      {"swap", {{"a", "b"}, {"b", "a"}}, false, {1, 0}},
      {"an unchanged entry vacates nothing",
       {{"a", "b", kTaken}, {"b", "b", kSame}},
       false,
       {kNone, kNone}},
      {"a refused move takes no part",
       {{"a", "b", kTaken}, {"b", "c", kSpace}},
       false,
       {kNone, kNone}},
      {"case differs, exact", {{"a", "B"}, {"b", "c"}}, false, {kNone, kNone}},
      {"case differs, folded", {{"a", "B"}, {"b", "c"}}, true, {1, kNone}},
      {"across directories",
       {{"d/a", "d/b"}, {"d/b", "e/b"}},
       false,
       {1, kNone}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> got;
    ASSERT_OK(findVacators(c.ops, c.fold, &got));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ChainsTest, SettlesCodesUntilNoneChanges) {
  struct Case {
    const char* name;
    OverwriteMode mode;
    std::vector<code> in;
    std::vector<size_t> vacators;
    std::vector<code> want;
  };
  // In the link by link case, moves 0 and 1 are first set to OK. Move 2 has no vacating move and
  // stays taken, which kSkip does not keep, so it reverts move 1, and that in turn reverts move 0.
  // In the cycle each move is freed by the other, so nothing starts such a fallback.
  const Case kCases[] = {
      {"a chain ending on a free name",
       OverwriteMode::kRefuse,
       {kTaken, kTaken, kOK},
       {1, 2, kNone},
       {kOK, kOK, kOK}},
      {"a chain ending on an outside entry falls back link by link",
       OverwriteMode::kSkip,
       {kTaken, kTaken, kTaken},
       {1, 2, kNone},
       {kTaken, kTaken, kTaken}},
      {"a refused vacating move frees nothing",
       OverwriteMode::kRefuse,
       {kTaken, kSpace},
       {1, kNone},
       {kTaken, kSpace}},
      {"a second move onto a vacated target",
       OverwriteMode::kRefuse,
       {kTaken, kTaken, kOK},
       {2, 2, kNone},
       {kOK, kTwice, kOK}},
      {"both fall back when the vacating move is dropped",
       OverwriteMode::kSkip,
       {kTaken, kTaken, kTaken},
       {2, 2, kNone},
       {kTaken, kTaken, kTaken}},
      {"a cycle stands",
       OverwriteMode::kSkip,
       {kTaken, kTaken},
       {1, 0},
       {kOK, kOK}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<operation> ops;
    // settleChainCodes goes by codes and vacators alone, so the paths carry no meaning and need
    // not agree with the vacators.
    for (code k : c.in) {
      ops.push_back({"s" + std::to_string(ops.size()), "t", k});
    }
    settleChainCodes(&ops, c.vacators, c.mode);
    EXPECT_EQ(codes(ops), c.want);
  }
}

TEST_F(ChainsTest, NamesChainsAndCycles) {
  const std::vector<operation> ops = {{"a", "b"}, {"b", "c"}, {"c", "d"},
                                      {"x", "y"}, {"y", "x"}, {"u", "v"}};
  // Move 2 frees c for move 1 but waits for nothing itself, so its role is kNone although it ends
  // a chain.
  const std::vector<size_t> vacators = {1, 2, kNone, 4, 3, kNone};
  EXPECT_EQ(chainRoles(ops, vacators, OverwriteMode::kRefuse),
            (std::vector<ChainRole>{ChainRole::kChain, ChainRole::kChain,
                                    ChainRole::kNone, ChainRole::kCycle,
                                    ChainRole::kCycle, ChainRole::kNone}));
}

TEST_F(ChainsTest, BreaksARotationThroughAFreeTemporaryName) {
  writeFile(".tolvasp-tmp-1");  // listed, so not chosen
  // The last move is outside the ring and only plans .tolvasp-tmp-2. Number 1 is passed over as
  // listed and 2 as planned, which leaves 3.
  std::vector<operation> ops = {
      {"a", "b"}, {"b", "c"}, {"c", "a"}, {"u", ".tolvasp-tmp-2"}};
  std::vector<size_t> vacators = {1, 2, 0, kNone};
  int64_t number = 1;
  ASSERT_OK(breakCycles(&ops, &vacators, false, &number));
  // The ring's first move is split in two, so later indexes shift by one: b -> c becomes step 2
  // and c -> a step 3.
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[0].source, "a");
  EXPECT_EQ(ops[0].target, ".tolvasp-tmp-3");
  EXPECT_TRUE(ops[0].to_temporary);
  EXPECT_EQ(ops[1].source, ".tolvasp-tmp-3");
  EXPECT_EQ(ops[1].target, "b");
  EXPECT_FALSE(ops[1].to_temporary);
  EXPECT_EQ(number, 4);
  // b -> c waits for c -> a, which waits for a leaving; the last step
  // waits for b leaving.
  EXPECT_EQ(vacators, (std::vector<size_t>{kNone, 2, 3, 0, kNone}));
}

TEST_F(ChainsTest, TemporaryNameIsComparedFoldedWhenAsked) {
  writeFile(".TOLVASP-TMP-1");
  std::vector<operation> ops = {{"d/a", "d/b"}, {"d/b", "d/a"}};
  // The listing of d is read, so the directory is made; d/a and d/b are not, as only their paths
  // are used.
  testing::makeDirs("d");
  std::vector<size_t> vacators = {1, 0};
  int64_t number = 1;
  // d holds nothing of that name; the folded listing of d is asked, not the
  // working directory's.
  ASSERT_OK(breakCycles(&ops, &vacators, true, &number));
  EXPECT_EQ(ops[0].target, "d/.tolvasp-tmp-1");
  std::vector<operation> here = {{"a", "b"}, {"b", "a"}};
  // Both values were changed by the first call and must be set back. It left number at 2, and
  // starting there would give .tolvasp-tmp-2 without the folded comparison ever being tried.
  vacators = {1, 0};
  number = 1;
  ASSERT_OK(breakCycles(&here, &vacators, true, &number));
  EXPECT_EQ(here[0].target, ".tolvasp-tmp-2");
}

}  // namespace
}  // namespace tolvasp
