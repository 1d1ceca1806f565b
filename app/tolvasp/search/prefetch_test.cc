#include "app/tolvasp/search/prefetch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

// A tree of directories by path, and a reader over it that records what it
// was asked and names each read after its path and depth.
struct FakeTree {
  Prefetcher::Reader reader() {
    return [this](const std::string& path, int64_t depth, DirectoryRead* out) {
      {
        std::lock_guard<std::mutex> lock(mu);
        asked.push_back(path);
        // The reads begun beyond the takes begun: the window in use.
        const size_t ahead = asked.size() - takes.load();
        most_ahead = std::max(most_ahead, ahead);
      }
      cv.notify_all();
      out->arena = path + " at " + std::to_string(depth);
    };
  }
  Prefetcher::Below below() {
    return [this](const std::string& path, int64_t, const DirectoryRead&) {
      auto it = children.find(path);
      return it == children.end() ? std::vector<std::string>() : it->second;
    };
  }
  // The read the walk takes of path, counted before it is asked for.
  std::string take(Prefetcher& ahead, const std::string& path) {
    ++takes;
    std::unique_ptr<DirectoryRead> read = ahead.take(path);
    return read == nullptr ? "none" : read->arena;
  }
  void waitForReads(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return asked.size() >= n; });
  }

  std::map<std::string, std::vector<std::string>> children;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> asked;
  size_t most_ahead = 0;
  std::atomic<size_t> takes{0};
};

TEST(Prefetcher, TakeGivesEachReadOnceInTheWalksOrder) {
  FakeTree tree;
  tree.children = {{"t/a", {"t/a/x", "t/a/y"}}, {"t/a/x", {"t/a/x/deep"}}};
  Prefetcher ahead(tree.reader(), tree.below());
  ahead.start({"t/a", "t/b"}, 2);
  EXPECT_EQ(tree.take(ahead, "t/a"), "t/a at 2");
  EXPECT_EQ(tree.take(ahead, "t/a/x"), "t/a/x at 3");
  EXPECT_EQ(tree.take(ahead, "t/a/x/deep"), "t/a/x/deep at 4");
  EXPECT_EQ(tree.take(ahead, "t/a/y"), "t/a/y at 3");
  EXPECT_EQ(tree.take(ahead, "t/b"), "t/b at 2");
  EXPECT_EQ(tree.take(ahead, "t/b"), "none");  // nothing is left
  std::lock_guard<std::mutex> lock(tree.mu);
  EXPECT_EQ(tree.asked, (std::vector<std::string>{"t/a", "t/a/x", "t/a/x/deep",
                                                  "t/a/y", "t/b"}));
}

TEST(Prefetcher, APathOutOfOrderStopsTheReadAheadForGood) {
  FakeTree tree;
  {
    Prefetcher ahead(tree.reader(), tree.below());
    EXPECT_EQ(tree.take(ahead, "t/a"), "none");  // not started
  }
  Prefetcher ahead(tree.reader(), tree.below());
  ahead.start({"t/a", "t/b"}, 2);
  EXPECT_EQ(tree.take(ahead, "t/b"), "none");
  EXPECT_EQ(tree.take(ahead, "t/a"), "none");
}

TEST(Prefetcher, ReadsNoFurtherAheadThanItsWindow) {
  for (size_t window : {1, 2, 4}) {
    SCOPED_TRACE(window);
    FakeTree tree;
    std::vector<std::string> chain;  // t/0 holds t/0/1, which holds ...
    std::string path = "t/0";
    for (int i = 1; i <= 40; ++i) {
      chain.push_back(path);
      tree.children[path] = {path + "/" + std::to_string(i)};
      path += "/" + std::to_string(i);
    }
    tree.children.erase(chain.back());
    Prefetcher ahead(tree.reader(), tree.below(), window);
    ahead.start({chain.front()}, 2);
    // A whole window is read before the walk takes anything.
    tree.waitForReads(window);
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(tree.take(ahead, chain[i]),
                chain[i] + " at " + std::to_string(i + 2));
    }
    std::lock_guard<std::mutex> lock(tree.mu);
    EXPECT_EQ(tree.asked, chain);
    EXPECT_LE(tree.most_ahead, window);
  }
}

TEST(Prefetcher, ReadsNobodyTakesAreDroppedAndTheThreadJoined) {
  FakeTree tree;
  tree.children = {{"t/a", {"t/a/x", "t/a/y", "t/a/z"}}};
  {
    Prefetcher ahead(tree.reader(), tree.below(), 2);
    ahead.start({}, 2);  // nothing below the root: no thread
  }
  EXPECT_TRUE(tree.asked.empty());
  {
    Prefetcher ahead(tree.reader(), tree.below(), 2);
    ahead.start({"t/a", "t/b"}, 2);
    tree.waitForReads(2);  // the thread waits for space now
  }
  // Gone while it waited with a full window: it read no more.
  std::lock_guard<std::mutex> lock(tree.mu);
  EXPECT_EQ(tree.asked, (std::vector<std::string>{"t/a", "t/a/x"}));
}

}  // namespace
}  // namespace tolvasp
