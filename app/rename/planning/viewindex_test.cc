/*
 * Checks the index first by hand, for insertion, overwriting and lookup by equal bytes at another
 * address, then against a std::map given the same operations. The second test builds its key
 * strings in full before the index takes views of them.
 */
#include "app/rename/planning/viewindex.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tolvasp {
namespace {

// The value find gives, or -1 for none.
long long valueOf(const ViewIndex& index, std::string_view key) {
  const size_t* value = index.find(key);
  return value == nullptr ? -1 : static_cast<long long>(*value);
}

TEST(ViewIndex, KeepsTheFirstValueUnlessAssignedOver) {
  const std::string a = "/d/a";
  const std::string a_again = "/d/a";  // equal bytes elsewhere
  const std::string empty;
  ViewIndex index(2);
  EXPECT_TRUE(index.tryEmplace(a, 1).second);
  EXPECT_FALSE(index.tryEmplace(a_again, 2).second);
  EXPECT_EQ(valueOf(index, a_again), 1);
  index.assign(a_again, 3);
  EXPECT_EQ(valueOf(index, a), 3);
  EXPECT_EQ(valueOf(index, "/d"), -1);
  EXPECT_EQ(valueOf(index, empty), -1);
  index.assign(empty, 4);
  EXPECT_EQ(valueOf(index, ""), 4);
  // For a key already present the pointer leads to the stored value, so a write through it changes
  // what find gives.
  auto [value, inserted] = index.tryEmplace("/d/a", 9);
  EXPECT_FALSE(inserted);
  *value = 5;
  EXPECT_EQ(valueOf(index, a), 5);
}

// Far more entries than expected, with names that differ in one byte or in
// length only, agree with an ordered map after every step.
TEST(ViewIndex, AgreesWithAMapWhileGrowingPastWhatWasExpected) {
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) {
    keys.push_back("/tmp/d/f" + std::to_string(i));
    // Lengths run from 0 to 6 over and over, which brings in the empty key and many duplicates.
    keys.push_back(std::string(static_cast<size_t>(i % 7), 'x'));
    // The explicit length 4 keeps the zero byte inside the key.
    keys.push_back(std::string("n\0ul", 4) + std::to_string(i % 100));
  }
  ViewIndex index(3);
  std::map<std::string, size_t> want;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Keys come in threes, so assign gets just the distinct /tmp/d/f names.
    if (i % 3 == 0) {
      index.assign(keys[i], i);
      want[keys[i]] = i;
    } else {
      const bool inserted = index.tryEmplace(keys[i], i).second;
      EXPECT_EQ(inserted, want.emplace(keys[i], i).second) << keys[i];
    }
  }
  for (const std::string& key : keys) {
    EXPECT_EQ(valueOf(index, key), static_cast<long long>(want.at(key))) << key;
  }
  EXPECT_EQ(valueOf(index, "/tmp/d/f5000"), -1);
  EXPECT_EQ(valueOf(index, "/tmp/d/"), -1);
}

}  // namespace
}  // namespace tolvasp
