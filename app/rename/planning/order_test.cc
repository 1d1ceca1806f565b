#include "app/rename/planning/order.h"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using ::testing::ElementsAre;
using testing::makeDirs;
using testing::makeSymlink;
using testing::ScopedChdir;
using testing::TempDir;
using testing::writeFile;

std::vector<operation> makeOps(
    const std::vector<std::pair<std::string, std::string>>& moves) {
  std::vector<operation> ops;
  for (const auto& [source, target] : moves) {
    ops.push_back({source, target, code::kOK});
  }
  return ops;
}

std::vector<std::string> sources(const std::vector<operation>& ops) {
  std::vector<std::string> out;
  for (const operation& op : ops) {
    out.push_back(op.source);
  }
  return out;
}

// The working directory w holds:
//   real/            a directory
//   lnk -> real      a link to it
//   a -> b, b -> real   a chain of links
//   self -> w        a link to the working directory itself
//   file.txt         a regular file
// Every other path in the cases does not exist, which keys allow.
class OrderTest : public ::testing::Test {
 protected:
  OrderTest() : w_(tmp_ / "w") {
    makeDirs(w_ + "/real");
    makeSymlink("real", w_ + "/lnk");
    makeSymlink("b", w_ + "/a");
    makeSymlink("real", w_ + "/b");
    makeSymlink(w_, w_ + "/self");
    writeFile(w_ + "/file.txt");
    cd_.emplace(w_);
  }

  TempDir tmp_;
  std::string w_;
  std::optional<ScopedChdir> cd_;
};

TEST_F(OrderTest, Orders) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> moves;
    std::vector<std::string> want;  // sources in the expected order
  };
  const Case kCases[] = {
      {"single operation", {{"x", "y"}}, {"x"}},
      {"no rule applies",
       {{"f1", "g1"}, {"f2", "g2"}, {"f3", "g3"}},
       {"f1", "f2", "f3"}},
      {"move inside a renamed directory goes first",
       {{"d", "e"}, {"d/x", "d/y"}},
       {"d/x", "d"}},
      {"move into a renamed directory goes first",
       {{"d", "e"}, {"c", "d/c"}},
       {"c", "d"}},
      {"a move that vacates a target goes before the move onto it",
       {{"x", "y"}, {"y", "z"}},
       {"y", "x"}},
      {"moves onto one target keep input order",
       {{"x", "y"}, {"w", "y"}},
       {"x", "w"}},
      {"a move out of the way goes first, also into a renamed directory",
       {{"u", "v"}, {"d", "e"}, {"e", "d/sub"}},
       {"u", "e", "d"}},
      {"a later dependency is pulled forward",
       {{"p", "q"}, {"u", "v"}, {"p/f", "p/g"}},
       {"p/f", "p", "u"}},
      {"dependencies in the order added",
       {{"p", "q"}, {"p/b", "p/b2"}, {"p/a", "p/a2"}, {"u", "v"}},
       {"p/b", "p/a", "p", "u"}},
      {"renames above paths of directories that alternate",
       {{"p", "p2"},
        {"q", "q2"},
        {"p/a", "p/b"},
        {"q/a", "q/b"},
        {"p/c", "p/d"}},
       {"p/a", "p/c", "p", "q/a", "q"}},
      {"nested renames innermost first",
       {{"p", "q"}, {"p/r", "p/s"}, {"p/r/f", "p/r/g"}},
       {"p/r/f", "p/r", "p"}},
      {"move through a link before renaming its target",
       {{"real", "real2"}, {"lnk/f", "lnk/g"}},
       {"lnk/f", "real"}},
      {"move through a chain of links before renaming a link in it",
       {{"b", "b2"}, {"a/f", "a/g"}},
       {"a/f", "b"}},
      {"a renamed link whose target is not on the path",
       {{"b", "b2"}, {"real/f", "real/g"}},
       {"b", "real/f"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<operation> ops = makeOps(c.moves);
    ASSERT_OK(orderOperations(&ops));
    EXPECT_EQ(sources(ops), c.want);
  }
}

TEST_F(OrderTest, EmptyListStaysEmpty) {
  std::vector<operation> ops;
  ASSERT_OK(orderOperations(&ops));
  EXPECT_TRUE(ops.empty());
}

TEST_F(OrderTest, CodesTravelWithTheirOperations) {
  std::vector<operation> ops = {{"d", "e", code::kOK},
                                {"d/x", "d/y", code::kNewPathExisted}};
  ASSERT_OK(orderOperations(&ops));
  EXPECT_THAT(ops, ElementsAre(operation{"d/x", "d/y", code::kNewPathExisted},
                               operation{"d", "e", code::kOK}));
}

TEST_F(OrderTest, CycleIsRefusedAndLeavesTheInputOrder) {
  std::vector<operation> ops =
      makeOps({{"u", "v"}, {"p", "q/p2"}, {"q", "p/q2"}});
  const std::vector<operation> before = ops;
  Status s = orderOperations(&ops);
  EXPECT_EQ(s.message(), "cyclic directory dependencies: p");
  EXPECT_EQ(ops, before);
}

TEST_F(OrderTest, SwapLeftUnbrokenIsACycle) {
  std::vector<operation> ops = makeOps({{"x", "y"}, {"y", "x"}});
  EXPECT_EQ(orderOperations(&ops).message(),
            "cyclic directory dependencies: x");
}

// A vacating move that only a folded comparison finds (X is taken by x on a
// case-insensitive file system) is named by the caller.
TEST_F(OrderTest, GivenVacatorGoesFirst) {
  std::vector<operation> ops = makeOps({{"w", "X"}, {"x", "v"}});
  const std::vector<size_t> vacators = {1, static_cast<size_t>(-1)};
  ASSERT_OK(orderOperations(&ops, &vacators));
  EXPECT_EQ(sources(ops), (std::vector<std::string>{"x", "w"}));
}

TEST_F(OrderTest, MoveOfTheLinkItsPathsPassThroughUsesResolvedPaths) {
  std::vector<operation> ops = makeOps({{"self/self", "self/other"}});
  ASSERT_OK(orderOperations(&ops));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].source, w_ + "/self");
  EXPECT_EQ(ops[0].target, w_ + "/other");
}

TEST_F(OrderTest, KeyFailureIsReturned) {
  std::vector<operation> ops = makeOps({{"x", "y"}, {"file.txt/x", "z"}});
  Status s = orderOperations(&ops);
  EXPECT_EQ(s.sys_errno(), ENOTDIR) << s.message();
  EXPECT_EQ(sources(ops), (std::vector<std::string>{"x", "file.txt/x"}));
}

// x1 -> x2, x2 -> x3, ...: every move vacates the target of the one before,
// so the chain runs from its end, in linear time and without recursion.
TEST_F(OrderTest, LongChainOfVacatingMovesRunsFromItsEnd) {
  const int kCount = 200000;
  std::vector<operation> ops;
  ops.reserve(kCount);
  for (int i = 1; i <= kCount; ++i) {
    ops.push_back(
        {"x" + std::to_string(i), "x" + std::to_string(i + 1), code::kOK});
  }
  std::vector<operation> reversed(ops.rbegin(), ops.rend());
  ASSERT_OK(orderOperations(&ops));
  EXPECT_EQ(ops, reversed);
}

// d0 is renamed, d1 is moved into d0, d2 into d1, ...: each operation waits
// for the next one, so the traversal goes 200000 deep and the result is the
// input reversed.
TEST_F(OrderTest, DeepChainOfDependenciesOrdersWithoutOverflow) {
  const int kCount = 200000;
  std::vector<operation> ops;
  ops.reserve(kCount);
  ops.push_back({"d0", "z", code::kOK});
  for (int i = 1; i < kCount; ++i) {
    ops.push_back({"d" + std::to_string(i), "d" + std::to_string(i - 1) + "/t",
                   code::kOK});
  }
  ASSERT_OK(orderOperations(&ops));
  ASSERT_EQ(ops.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(ops[i].source, "d" + std::to_string(kCount - 1 - i)) << i;
  }
}

}  // namespace
}  // namespace tolvasp
