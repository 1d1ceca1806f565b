#include "app/tolvasp/search/keyset.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

TEST(KeySet, TakesEachKeyOnceWhateverItsBytes) {
  const std::vector<std::string> keys = {
      "",
      "/a/b.txt",
      "/a/b.txT",
      "/a/b.tx",
      std::string("/a/\0b", 5),
      std::string("/a/\0c", 5),
      "/\xff\xfe/\n\t",
      std::string(200000, 'x'),  // longer than a block of keys
      std::string(200000, 'x') + "y",
  };
  KeySet set;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key.substr(0, 20));
    EXPECT_EQ(set.count(key), 0u);
    auto [kept, added] = set.insert(key);
    EXPECT_TRUE(added);
    EXPECT_EQ(kept, key);
  }
  for (const std::string& key : keys) {
    SCOPED_TRACE(key.substr(0, 20));
    auto [kept, added] = set.insert(key);
    EXPECT_FALSE(added);
    EXPECT_EQ(kept, key);
    EXPECT_EQ(set.count(key), 1u);
  }
  EXPECT_EQ(set.size(), keys.size());
  EXPECT_EQ(set.count("/a/b"), 0u);
  // Differs from two kept keys only after the NUL byte, so a comparison that stopped there would
  // find it.
  EXPECT_EQ(set.count(std::string("/a/\0d", 5)), 0u);
}

TEST(KeySet, GrowsAndKeepsEveryKeyFindable) {
  KeySet set;
  std::vector<std::string> keys;
  for (int i = 0; i < 50000; ++i) {
    keys.push_back("/tree/d" + std::to_string(i % 97) + "/img_" +
                   std::to_string(i) + ".jpg");
  }
  for (const std::string& key : keys) {
    ASSERT_TRUE(set.insert(key).second) << key;
  }
  EXPECT_EQ(set.size(), keys.size());
  for (const std::string& key : keys) {
    ASSERT_EQ(set.count(key), 1u) << key;
    ASSERT_EQ(set.count(key + "x"), 0u) << key;
  }
}

// Keys that share a name or a directory part, met again in any order, are
// told apart all the same.
TEST(KeySet, KeysOfDirectoriesMetInAnyOrderAreFoundAgain) {
  const std::vector<std::string> keys = {
      "/a/x", "/b/x", "/a/y", "x", "/x", "/a/b/x", "/a/x/", "/a", "a/x",
  };
  KeySet set;
  for (const std::string& key : keys) {
    ASSERT_TRUE(set.insert(key).second) << key;
  }
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    SCOPED_TRACE(*it);
    EXPECT_FALSE(set.insert(*it).second);
    EXPECT_EQ(set.count(*it), 1u);
  }
  EXPECT_EQ(set.size(), keys.size());
  // "/b/y" joins a known directory to a name kept only elsewhere, and "/a/b" is the directory part
  // of a kept key but no key itself.
  for (const char* absent : {"/b/y", "/c/x", "/a/b", "b/x", "", "/"}) {
    EXPECT_EQ(set.count(absent), 0u) << absent;
  }
}

// The walk's thread inserts with hashes worked out on the checking threads.
TEST(KeySet, KeysInsertedWithTheirHashAreTheKeysInsertedWithout) {
  KeySet with;
  KeySet without;
  for (int i = 0; i < 2000; ++i) {
    const std::string key =
        "/d" + std::to_string(i % 13) + "/f" + std::to_string(i);
    with.prefetch(KeySet::hashOf(key));
    ASSERT_TRUE(with.insert(key, KeySet::hashOf(key)).second) << key;
    ASSERT_TRUE(without.insert(key).second) << key;
  }
  EXPECT_TRUE(with == without);
  EXPECT_FALSE(with.insert("/d1/f1").second);
  EXPECT_FALSE(without.insert("/d1/f1", KeySet::hashOf("/d1/f1")).second);
  EXPECT_EQ(with.count("/d1/f2000"), 0u);
}

// A set reserved for more keys than it gets, and one cleared after a block
// of keys, keep and find their keys as a fresh one does.
TEST(KeySet, ReservedAndClearedSetsTakeKeysAsNew) {
  KeySet set;
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.count("a"), 0u);
  set.reserve(1000);
  EXPECT_TRUE(set.empty());
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(set.insert("k" + std::to_string(i)).second);
  }
  set.reserve(10);
  EXPECT_EQ(set.size(), 3000u);
  EXPECT_EQ(set.count("k2999"), 1u);
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.count("k1"), 0u);
  auto [kept, added] = set.insert("k1");
  EXPECT_TRUE(added);
  EXPECT_EQ(kept, "k1");
  EXPECT_EQ(set.count("k1"), 1u);
  EXPECT_EQ(set.count("k2"), 0u);
}

TEST(KeySet, SetsAreEqualWithTheSameKeysInAnyOrder) {
  KeySet a;
  KeySet b;
  EXPECT_TRUE(a == b);
  for (const char* key : {"x", "y", "z"}) {
    a.insert(key);
  }
  for (const char* key : {"z", "x", "y"}) {
    b.insert(key);
  }
  EXPECT_TRUE(a == b);
  b.insert("w");
  EXPECT_FALSE(a == b);
  a.insert("v");
  EXPECT_FALSE(a == b);  // as many keys, not the same ones
}

}  // namespace
}  // namespace tolvasp
