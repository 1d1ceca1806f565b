/*
 * Checks the lexical path functions against tables of inputs and wanted results, with bytes that
 * are not valid UTF-8 among them. Where a function has a shortcut, it is held to a slower equal:
 * sameDirectoryPart to comparing two directoryPart results, joinPlainName to joinPath, lastSlash
 * to rfind, and isCleanPath to an element walk written out here. The tests share no state and may
 * run in any order.
 */
#include "base/pathtext.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tolvasp {
namespace {

// ".." removes the element before it until none is left: "a/b/../../.." loses b, then a, and the
// third ".." is kept because the path is relative, giving "..". A rooted path drops it instead, so
// "/.." gives "/".
TEST(CleanPath, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"./a//b/", "a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/b/../../..", ".."},
      {"..", ".."},
      {"../..", "../.."},
      {"../a/..", ".."},
      {"/..", "/"},
      {"/../a/", "/a"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"abc/./../def", "def"},
      {"a\nb/\tc", "a\nb/\tc"},
      {"\xff/./\xfe", "\xff/\xfe"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(JoinAndDirectoryPart, Cases) {
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("/", "b"), "/b");
  // The joined text is "/a//../b": the empty element is skipped and ".." takes away "a", which
  // leaves "/b".
  EXPECT_EQ(joinPath("/a/", "../b"), "/b");
  EXPECT_EQ(joinPath("a", "."), "a");

  // Each flavour of the directory part beside the last element: as written
  // with its "/" (prefix) or "." for none (written), before the last "/" as
  // the kernel walks it (raw), and cleaned (part); up is raw where there is
  // a directory to climb to.
  struct Case {
    const char* in;
    const char* last;
    const char* prefix;
    const char* written;
    const char* raw;
    const char* part;
    const char* up;  // nullptr: none
  };
  const Case kCases[] = {
      {"/a", "a", "/", "/", "/", "/", "/"},
      {"a/b", "b", "a/", "a/", "a", "a", "a"},
      {"a", "a", "", ".", ".", ".", nullptr},
      {"", "", "", ".", ".", ".", nullptr},
      {"a/", "", "a/", "a/", "a", "a", "a"},
      {"/", "", "/", "/", "/", "/", nullptr},
      {"//a//b", "b", "//a//", "//a//", "//a/", "/a", "//a/"},
      {"./a", "a", "./", "./", ".", ".", "."},
      {"a/./b/c", "c", "a/./b/", "a/./b/", "a/./b", "a/b", "a/./b"},
      {"/a/b/..", "..", "/a/b/", "/a/b/", "/a/b", "/a/b", "/a/b"},
      {"\xff/\n\t", "\n\t", "\xff/", "\xff/", "\xff", "\xff", "\xff"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lastElement(c.in), c.last);
    EXPECT_EQ(directoryPrefix(c.in), c.prefix);
    // Prefix and last element must rebuild the input byte for byte, so repeated slashes as in
    // "//a//b" may not be lost in the split.
    EXPECT_EQ(
        std::string(directoryPrefix(c.in)) + std::string(lastElement(c.in)),
        c.in);
    EXPECT_EQ(writtenDirectory(c.in), c.written);
    EXPECT_EQ(rawDirectoryView(c.in), c.raw);
    EXPECT_EQ(rawDirectory(c.in), c.raw);
    EXPECT_EQ(directoryPart(c.in), c.part);
    std::string_view up = c.in;
    EXPECT_EQ(upOneDirectory(&up), c.up != nullptr);
    EXPECT_EQ(up, c.up != nullptr ? c.up : c.in);
    const size_t slash = std::string_view(c.in).rfind('/');
    EXPECT_EQ(lastSlash(c.in), slash);
  }
}

TEST(JoinAndDirectoryPart, TrailingSlashesAreTrimmed) {
  EXPECT_EQ(trimTrailingSlashes("a//"), "a");
  EXPECT_EQ(trimTrailingSlashes("/a/b/"), "/a/b");
  EXPECT_EQ(trimTrailingSlashes("/"), "");
  EXPECT_EQ(trimTrailingSlashes("a"), "a");
  EXPECT_EQ(lastElement(trimTrailingSlashes("dir/log//")), "log");
}

// Paths that are clean as they stand skip cleaning; "." and ".." elements
// always take the long way, even where cleaning would keep them.
TEST(CleanPath, CleanPathsAreTheOnesCleaningKeeps) {
  struct Case {
    const char* path;
    bool clean;
  };
  const Case kCases[] = {
      {"a", true},         {"/a/b", true},     {"/", true},
      {"...", true},       {"a/.../b", true},  {".a/b.", true},
      {"\xff/\xfe", true}, {"a\nb/\tc", true}, {"", false},
      {".", false},        {"..", false},      {"//", false},
      {"a/", false},       {"a//b", false},    {"./a", false},
      {"a/.", false},      {"a/..", false},    {"../a", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isCleanPath(c.path), c.clean);
    // Only one direction is checked, since the reverse does not hold: ".." counts as not clean,
    // yet cleanPath gives it back as it stands.
    if (c.clean) {
      EXPECT_EQ(cleanPath(c.path), c.path);
    }
  }
}

// Every unclean piece at every offset of a long path, where the check
// looks at many bytes at once, is found as a walk over the elements finds
// it.
TEST(CleanPath, AnUncleanPieceIsFoundAtEveryOffset) {
  const auto clean = [](const std::string& path) {
    // Without this case the root would start at offset 1, find an empty element there and count as
    // unclean.
    if (path == "/") {
      return true;
    }
    size_t start = path[0] == '/' ? 1 : 0;
    for (;;) {
      const size_t end = std::min(path.find('/', start), path.size());
      const std::string elem = path.substr(start, end - start);
      if (elem.empty() || elem == "." || elem == "..") {
        return false;
      }
      if (end == path.size()) {
        return true;
      }
      start = end + 1;
    }
  };
  // Without a piece this is 39 bytes: four eight-byte steps cover offsets 0 to 31 and the rest is
  // checked byte by byte, so the pieces fall in both loops and across their border.
  const std::string absolute = "/work/fb/tree/a1/b1/c5/img_0011531.jpeg";
  // "/.x/" and "/x./" hold dots but no "." or ".." element, and a lone "/" is unclean only beside
  // another slash or at the end, so a check that refuses too much fails here as well.
  const char* const kPieces[] = {"//", "/./", "/../", "/.x/", "/x./", "/", ""};
  for (const std::string& base : {absolute, absolute.substr(1)}) {
    for (size_t at = 0; at <= base.size(); ++at) {
      for (const char* piece : kPieces) {
        const std::string path = base.substr(0, at) + piece + base.substr(at);
        SCOPED_TRACE(path);
        EXPECT_EQ(isCleanPath(path), clean(path));
      }
    }
  }
}

TEST(JoinAndDirectoryPart, APlainNameJoinsACleanDirectoryAsJoinPathDoes) {
  // Each directory is clean and none is ".", as joinPlainName requires: it does no cleaning, so
  // "." and "x" would give "./x" where joinPath gives "x".
  const char* const kDirs[] = {"/", "/a", "a", "a/b", "/a/.../b", "\xff/\n"};
  const char* const kNames[] = {"x", "x.txt", "...", ".x", "\t\xfe"};
  for (const char* dir : kDirs) {
    for (const char* name : kNames) {
      SCOPED_TRACE(std::string(dir) + " + " + name);
      EXPECT_EQ(joinPlainName(dir, name), joinPath(dir, name));
      // A string reused from a longer or a shorter join holds only this one.
      for (const std::string& before : {std::string(300, 'q'), std::string()}) {
        std::string into = before;
        joinPlainNameInto(dir, name, &into);
        EXPECT_EQ(into, joinPath(dir, name));
      }
    }
  }
  EXPECT_EQ(joinPlainName("/", "x"), "/x");
  EXPECT_EQ(joinPlainName("a/b", "x"), "a/b/x");
}

TEST(JoinAndDirectoryPart, SameDirectoryPartComparesWhatDirectoryPartGives) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The rows take different ways through the function: "a/x" and "a/y" have equal text before the
  // last slash and are settled at once, "a/x" and "a/b/y" are clean and compare "a" with "a/b",
  // and "a/b//y" has to be cleaned first.
  const Case kCases[] = {
      {"a/x", "a/y", true},
      {"a/x", "b/x", false},
      {"x", "y", true},
      {"x", "./y", true},
      {"/x", "/y", true},
      {"/x", "/a/x", false},
      {"a/b/x", "a/b//y", true},
      {"a/b/x", "a/c/../b/y", true},
      {"a/x", "a/b/y", false},
      {"a/b/x", "a/bx", false},
      {"", ".", true},
      {"a/", "a/b", true},
      {"\xff/x", "\xff/y", true},
      {"/", "/x", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(sameDirectoryPart(c.a, c.b), c.same);
    EXPECT_EQ(sameDirectoryPart(c.b, c.a), c.same);
    EXPECT_EQ(directoryPart(c.a) == directoryPart(c.b), c.same);
  }
}

TEST(ContainsPath, Cases) {
  struct Case {
    const char* parent;
    const char* child;
    bool want;
  };
  // Whole elements count, not bytes: "/a/bc" begins with "/a/b" but has "c" where a "/" must
  // follow. "." stands for no element, so it contains "a", yet not "..", which climbs above it.
  const Case kCases[] = {
      {"/a/b", "/a/b", true},    {"/a/b", "/a/b/c", true},
      {"/a/b", "/a/bc", false},  {"/a/b", "/a", false},
      {"/a", "b", false},        {"a", "/a/b", false},
      {"/", "/", true},          {"/", "/x/y", true},
      {"/a/b/", "/a/b/c", true}, {"/a/./b", "/a/b/c/../d", true},
      {"a", "a/b", true},        {"a", "ab", false},
      {".", "a", true},          {".", "..", false},
      {".", "../a", false},      {"..", "../a", true},
      {"a", ".", false},         {"", "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.parent) + " contains " + c.child);
    EXPECT_EQ(containsPath(c.parent, c.child), c.want);
  }
}

}  // namespace
}  // namespace tolvasp
