/*
 * Checks the run-time loading of libcurl from three sides: a good library, files that cannot
 * serve, and many threads asking at once. The first two tests call loadCurlApi with a table of
 * their own, so nothing carries over between them. The last goes through curlApi and its
 * process-wide table.
 */
#include "inputopen/curlapi.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp::inputopen {
namespace {

constexpr char kUnavailable[] = "HTTP support unavailable: ";

TEST(CurlApi, LoadedTableCallsIntoLibcurl) {
  CurlApi curl{};
  ASSERT_OK(loadCurlApi(kCurlLibrary, &curl));
  EXPECT_STREQ(curl.easy_strerror(CURLE_OK), "No error");
  EXPECT_STREQ(curl.multi_strerror(CURLM_OK), "No error");

  CURLU* url = curl.url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(
      curl.url_set(url, CURLUPART_URL, "https://example.test:8443/a/b", 0),
      CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl.url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.test");
  // libcurl allocated the string, so it must be released by libcurl's own free.
  curl.free(host);
  curl.url_cleanup(url);
}

TEST(CurlApi, LibraryThatCannotServeIsUnavailableAndLeavesTheTable) {
  testing::TempDir dir;
  // The path names this very file, so the loader does not search for the installed library of the
  // same name.
  const std::string empty = dir / "libcurl.so.4";
  testing::writeFile(empty);
  struct Case {
    std::string library;
    std::string reason;  // part of the loader's text
  };
  const Case kCases[] = {
      {dir / "missing.so", "No such file or directory"},
      {empty, "file too short"},
      // A real library, but not libcurl.
      {"libz.so.1", "undefined symbol: curl_"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.library);
    CurlApi curl{};
    Status s = loadCurlApi(c.library.c_str(), &curl);
    EXPECT_EQ(s.kind(), ErrorKind::kIOError);
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(s.message().rfind(kUnavailable, 0), 0u) << s.message();
    EXPECT_NE(s.message().find(c.reason), std::string::npos) << s.message();
    EXPECT_EQ(s.message().find('\n'), std::string::npos) << s.message();
    EXPECT_EQ(curl.global_init, nullptr);
    EXPECT_EQ(curl.easy_init, nullptr);
  }
}

TEST(CurlApi, EveryThreadGetsTheOneTable) {
  constexpr int kThreads = 8;
  std::vector<const CurlApi*> tables(kThreads, nullptr);
  std::vector<Status> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it; each thread then writes only its own
    // slots.
    threads.emplace_back([&, i] { results[i] = curlApi(&tables[i]); });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_OK(results[i]);
    ASSERT_NE(tables[i], nullptr);
    EXPECT_EQ(tables[i], tables[0]);
  }
  EXPECT_STREQ(tables[0]->easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace tolvasp::inputopen
