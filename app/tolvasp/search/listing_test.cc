#include "app/tolvasp/search/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

// Whether listingAnswersLookups says yes of the directory at path.
bool answers(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0) << path;
  bool yes = listingAnswersLookups(fd);
  ::close(fd);
  return yes;
}

TEST(DirectoryListing, SaysFreeOnlyForAnUnlistedNameRightInTheDirectory) {
  const DirectoryListing listing("d/e", {"b.txt", "a.txt", "Photo.JPG"}, true);
  struct Case {
    std::string target;
    bool free;
  };
  const Case kCases[] = {
      {"d/e/c.txt", true},
      {"d/e/a.txt", false},      // listed
      {"d/e/Photo.JPG", false},  // listed
      {"d/e/photo.jpg", true},   // bytes differ
      {"d/e/x/c.txt", false},    // in a subdirectory
      {"d/c.txt", false},        // in the parent
      {"d/ef/c.txt", false},     // a sibling sharing the prefix
      {"d/e/", false},           // no name
      {"d/e/..", false},         // not a name of the directory
      {"d/e/.", false},          // the directory itself
      {"d/e/" + std::string(NAME_MAX, 'n'), true},
      {"d/e/" + std::string(NAME_MAX + 1, 'n'), false},  // lstat refuses it
      {"d/e/" + std::string(PATH_MAX, 'n'), false},
      {std::string("d/e/a\0b", 7), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(listing.saysFree(c.target), c.free);
  }
}

// A search may start where the last one ended; the answers must not depend
// on the order in which the targets come.
TEST(DirectoryListing, AnswersAlikeWhateverTheOrderOfTheTargets) {
  std::vector<std::string> names;
  std::vector<std::string> targets;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "img_" + std::to_string(1000 + i);
    if (i % 3 != 0) {
      names.push_back(name + ".jpeg");  // the last one is listed too
    }
    targets.push_back(name + ".jpeg");
    targets.push_back(name + ".jpg");
  }
  targets.push_back("a");  // before every name
  targets.push_back("z");  // after every name
  const std::vector<std::string> listed = names;
  const DirectoryListing listing("d", std::move(names), true);
  const auto want = [&](const std::string& t) {
    return std::find(listed.begin(), listed.end(), t) == listed.end();
  };
  // In order, backwards, at random, and each listed name right after the
  // one before it.
  std::vector<std::string> orders[4] = {targets, targets, targets, listed};
  std::reverse(orders[1].begin(), orders[1].end());
  std::mt19937 shuffle(16);
  std::shuffle(orders[2].begin(), orders[2].end(), shuffle);
  for (const std::vector<std::string>& order : orders) {
    size_t from = 0;
    for (const std::string& t : order) {
      ASSERT_EQ(listing.saysFree("d/" + t, &from), want(t)) << t;
      ASSERT_EQ(listing.saysFree("d/" + t), want(t)) << t;
    }
  }
}

TEST(DirectoryListing, TheWorkingDirectoryListsBareNames) {
  const DirectoryListing listing(".", {"a.txt"}, true);
  EXPECT_TRUE(listing.saysFree("b.txt"));
  EXPECT_FALSE(listing.saysFree("a.txt"));
  EXPECT_FALSE(listing.saysFree(".."));
  EXPECT_FALSE(listing.saysFree("./b.txt"));  // not how targets are spelled
}

TEST(DirectoryListing, AListingThatDoesNotAnswerNeverSaysFree) {
  const DirectoryListing listing("d", {}, false);
  EXPECT_FALSE(listing.saysFree("d/c.txt"));
}

TEST(DirectoryListing, GivesItsNameLimitOnlyForTheDirectoryItWasReadFrom) {
  struct stat st {};
  st.st_dev = 7;
  st.st_ino = 42;
  const DirectoryListing listing = DirectoryListing::borrowing(
      "d", {}, 0, true, {.dev = 7, .ino = 42, .name_max = 255});
  struct stat other = st;
  other.st_ino = 43;
  struct stat elsewhere = st;
  elsewhere.st_dev = 8;
  EXPECT_EQ(listing.nameMaxIf(DirectoryId::found(st)), 255);
  EXPECT_EQ(listing.nameMaxIf(DirectoryId::found(other)), -1);
  EXPECT_EQ(listing.nameMaxIf(DirectoryId::found(elsewhere)), -1);
  EXPECT_EQ(listing.nameMaxIf(DirectoryId::missingBelow(st)), -1);
  EXPECT_EQ(listing.nameMaxIf(DirectoryId()), -1);
  const DirectoryListing unknown("d", {}, true);
  EXPECT_EQ(unknown.nameMaxIf(DirectoryId{}), -1);
}

TEST(ListingAnswersLookups, TellsTheLimitPathconfWould) {
  testing::TempDir dir;
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  long name_max = -2;
  (void)listingAnswersLookups(fd, &name_max);
  EXPECT_EQ(name_max, ::fpathconf(fd, _PC_NAME_MAX));
  ::close(fd);
}

TEST(ListingAnswersLookups, OnTheByteComparingFileSystemsHere) {
  testing::TempDir dir;
  struct statfs fs;
  ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
  if (fs.f_type == 0xEF53) {  // ext4, where the tests' files are made
    EXPECT_TRUE(answers(dir.path()));
  }
  if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994) {
    EXPECT_TRUE(answers("/dev/shm"));
  }
  EXPECT_FALSE(answers("/proc"));  // not on the list
  EXPECT_FALSE(answers("/sys"));
}

TEST(ListingAnswersLookups, NotWhereAStatusQueryWouldBeRefused) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root searches every directory";
  }
  testing::TempDir dir;
  const bool searchable = answers(dir.path());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0600), 0);  // listed, not searchable
  EXPECT_FALSE(answers(dir.path()));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_EQ(answers(dir.path()), searchable);
}

}  // namespace
}  // namespace tolvasp
