#include "base/dirreader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::makeDirs;
using testing::makeSymlink;
using testing::TempDir;
using testing::writeFile;

// Every entry but "." and "..", odd names whole, each with its type where
// the file system tells it.
TEST(ForEachEntry, ListsEveryEntryButTheDots) {
  TempDir dir;
  writeFile(dir / "plain");
  writeFile(dir / "new\nline\t\xff");
  writeFile(dir / "...");
  makeDirs(dir / "sub");
  makeSymlink("sub", dir / "link");
  std::map<std::string, unsigned char> seen;
  ASSERT_OK(forEachEntry(dir.path(), [&](const DirectoryEntry& e) {
    EXPECT_TRUE(seen.emplace(std::string(e.name), e.type).second) << e.name;
    return true;
  }));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_TRUE(seen.contains("new\nline\t\xff"));
  EXPECT_TRUE(seen.contains("..."));
  const auto typed = [&](const char* name, unsigned char type) {
    return seen.at(name) == type || seen.at(name) == DT_UNKNOWN;
  };
  EXPECT_TRUE(typed("plain", DT_REG));
  EXPECT_TRUE(typed("sub", DT_DIR));
  EXPECT_TRUE(typed("link", DT_LNK));
}

// Through a descriptor: the same entries, and the descriptor stays open and
// usable, also for a second reading from the start.
TEST(ForEachEntry, ADescriptorIsReadThroughOneOfItsOwn) {
  TempDir dir;
  writeFile(dir / "a");
  writeFile(dir / "b");
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int round = 0; round < 2; ++round) {
    std::set<std::string> seen;
    ASSERT_OK(forEachEntryAt(fd, "d", [&](const DirectoryEntry& e) {
      seen.emplace(e.name);
      return true;
    }));
    EXPECT_EQ(seen, (std::set<std::string>{"a", "b"}));
  }
  struct stat st;
  EXPECT_EQ(::fstatat(fd, "a", &st, 0), 0);
  ::close(fd);
  Status closed =
      forEachEntryAt(fd, "d", [](const DirectoryEntry&) { return true; });
  EXPECT_EQ(closed.sys_errno(), EBADF);
  EXPECT_EQ(closed.message(), "open d: Bad file descriptor");
}

TEST(ForEachEntry, StopsWhenAskedTo) {
  TempDir dir;
  for (int i = 0; i < 10; ++i) {
    writeFile(dir / std::to_string(i));
  }
  int calls = 0;
  ASSERT_OK(forEachEntry(dir.path(), [&](const DirectoryEntry&) {
    ++calls;
    return calls < 3;
  }));
  EXPECT_EQ(calls, 3);
}

TEST(ForEachEntry, AnEmptyDirectoryCallsNothing) {
  TempDir dir;
  int calls = 0;
  ASSERT_OK(forEachEntry(dir.path(), [&](const DirectoryEntry&) {
    ++calls;
    return true;
  }));
  EXPECT_EQ(calls, 0);
}

// The open's failure in the one wording, with the kind of its errno, and the
// shown name in place of the opened one when given.
TEST(ForEachEntry, FailuresKeepTheirErrnoAndKind) {
  TempDir dir;
  writeFile(dir / "file");
  struct Case {
    std::string path;
    int err;
    ErrorKind kind;
  };
  const Case kCases[] = {
      {dir / "missing", ENOENT, ErrorKind::kNotFound},
      {dir / "file", ENOTDIR, ErrorKind::kNotDirectory},
      {dir / "file/below", ENOTDIR, ErrorKind::kNotDirectory},
  };
  const auto never = [](const DirectoryEntry&) {
    ADD_FAILURE() << "called";
    return true;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    Status s = forEachEntry(c.path, never);
    EXPECT_EQ(s.sys_errno(), c.err);
    EXPECT_EQ(s.kind(), c.kind);
    EXPECT_EQ(s.message(), "open " + c.path + ": " + std::strerror(c.err));
    s = forEachEntry(c.path, "shown", never);
    EXPECT_EQ(s.sys_errno(), c.err);
    EXPECT_EQ(s.message(), "open shown: " + std::string(std::strerror(c.err)));
  }
}

}  // namespace
}  // namespace tolvasp
