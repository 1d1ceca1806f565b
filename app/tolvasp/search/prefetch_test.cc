#include "app/tolvasp/search/prefetch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

// A reader that records what it was asked and names each read after it.
struct Recorder {
  Prefetcher::Reader reader() {
    return [this](const std::string& path, DirectoryRead* out) {
      {
        std::lock_guard<std::mutex> lock(mu);
        asked.push_back(path);
      }
      out->arena = "read " + path;
    };
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

TEST(Prefetcher, TakeGivesTheReadOfTheRequestedPathOnce) {
  Recorder rec;
  Prefetcher ahead(rec.reader());
  ahead.request("t/a");
  std::unique_ptr<DirectoryRead> got = ahead.take("t/a");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->arena, "read t/a");
  EXPECT_EQ(ahead.take("t/a"), nullptr);
}

TEST(Prefetcher, AnotherPathOrANewerRequestIsNotTaken) {
  Recorder rec;
  Prefetcher ahead(rec.reader());
  EXPECT_EQ(ahead.take("t/a"), nullptr);  // nothing asked yet
  ahead.request("t/a");
  EXPECT_EQ(ahead.take("t/b"), nullptr);
  ahead.request("t/b");
  EXPECT_EQ(ahead.take("t/a"), nullptr);
  std::unique_ptr<DirectoryRead> got = ahead.take("t/b");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->arena, "read t/b");
}

TEST(Prefetcher, ARequestNobodyTakesIsJoinedOnDestruction) {
  Recorder rec;
  { Prefetcher ahead(rec.reader()); }  // never asked: no worker to join
  {
    Prefetcher ahead(rec.reader());
    ahead.request("t/a");
  }
  // The worker read the request or stopped before it; either way it is gone.
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_LE(rec.asked.size(), 1u);
  for (const std::string& path : rec.asked) {
    EXPECT_EQ(path, "t/a");
  }
}

}  // namespace
}  // namespace tolvasp
