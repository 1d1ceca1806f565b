#include "base/viewhash.h"

#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

namespace tolvasp {
namespace {

// A table of strings is asked by views of other bytes, NULs and bytes that
// are not UTF-8 included, and tells keys apart that differ only in length.
TEST(ViewHash, StringKeysAreFoundByViewsOfEqualBytes) {
  absl::flat_hash_map<std::string, int, ViewHash, ViewEq> map;
  const std::string keys[] = {"", "/a/", std::string("/a\0b", 4),
                              std::string("/a\0", 3), "\xff\n\t"};
  int value = 0;
  for (const std::string& key : keys) {
    ASSERT_TRUE(map.try_emplace(std::string_view(key), value++).second);
  }
  value = 0;
  for (const std::string& key : keys) {
    const std::string copy = key;  // equal bytes elsewhere
    auto it = map.find(std::string_view(copy));
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->second, value++);
    EXPECT_EQ(ViewHash()(copy), ViewHash()(std::string_view(key)));
  }
  EXPECT_FALSE(map.try_emplace(std::string_view("/a/"), 9).second);
  EXPECT_EQ(map.find(std::string_view("/a")), map.end());
  EXPECT_EQ(map.find(std::string_view("/a\0", 2)), map.end());
  EXPECT_EQ(map.size(), 5u);
}

}  // namespace
}  // namespace tolvasp
