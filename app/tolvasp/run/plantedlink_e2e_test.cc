// End to end: undo follows no symbolic link that another user put in the
// way after the run. Root renames in a world-writable sticky share, in a
// project that the unprivileged user 65534 owns; that user then swaps a
// directory of the project for a link into a directory only root may enter.
// Root's undo, serial or on threads, plain, forced or dry, refuses every
// record through the link and moves nothing out of, into or within that
// directory; links that root or the undoing user owns keep working.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using ::testing::HasSubstr;
using testing::makeDirs;
using testing::makeSymlink;
using ::testing::Not;
using testing::readFile;
using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

constexpr char kLog[] = ".tolvasp_detail.txt";
constexpr int kNobody = 65534;
const std::string kRefusal = ": it is owned by uid 65534, not by you or root";

class PlantedLinkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to act as two users";
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    makeDirs(share_);
    ASSERT_EQ(::chmod(share_.c_str(), 01777), 0);
    // Only root may enter the vault; its files stand for root's secrets.
    makeDirs(vault_);
    ASSERT_EQ(::chmod(vault_.c_str(), 0700), 0);
  }

  RunResult tool(const std::vector<std::string>& args, int uid = -1) {
    return testing::runToolIn(share_, args, uid);
  }
  // Runs fn as the unprivileged user, so that it owns what it makes.
  void asNobody(const std::function<void()>& fn) {
    testing::asUser(kNobody, fn);
  }
  // The user's move of the project's directory rel aside, and a link to the
  // vault in its place.
  void swapForLinkToVault(const std::string& rel) {
    asNobody([&] {
      const std::string at = share_ + "/" + rel;
      ASSERT_EQ(::rename(at.c_str(), (at + ".old").c_str()), 0);
      makeSymlink(vault_, at);
    });
  }
  void chownTree(const std::string& root, int uid) {
    std::vector<std::string> paths = {root};
    for (const auto& [rel, what] : snapshot(root)) {
      paths.push_back(root + "/" + rel);
    }
    for (const std::string& p : paths) {
      ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
    }
  }

  TempDir dir_;
  const std::string share_ = dir_ / "share";
  const std::string vault_ = dir_ / "vault";
};

// The run moves root's files into the project's live directory by "../";
// the link put in its place leads to the vault, where a file of the same
// name as a moved one waits. No undo moves it out.
TEST_F(PlantedLinkE2E, UndoMovesNothingOutOfADirectoryReachedThroughIt) {
  makeDirs(share_ + "/proj/incoming");
  makeDirs(share_ + "/proj/live");
  chownTree(share_ + "/proj", kNobody);
  writeFile(share_ + "/proj/incoming/shadow.new", "mine");
  writeFile(share_ + "/proj/incoming/notes.new", "notes");
  writeFile(vault_ + "/shadow", "secret");
  ASSERT_EQ(::chmod((vault_ + "/shadow").c_str(), 0600), 0);
  ASSERT_EQ(
      tool({"-q", "-p", "^(.+)\\.new$", "-r", "../live/$1", "proj/incoming"})
          .status,
      0);
  const std::string log = readFile(share_ + "/" + kLog);
  swapForLinkToVault("proj/live");
  const Tree vault = snapshot(vault_);
  const Tree project = snapshot(share_ + "/proj");

  const std::string link = share_ + "/proj/live";
  for (const std::vector<std::string>& undo :
       std::vector<std::vector<std::string>>{
           {"-u", "-d"}, {"-u"}, {"-U"}, {"-u", "--serial"}}) {
    SCOPED_TRACE(undo[0] + (undo.size() > 1 ? " " + undo[1] : ""));
    RunResult r = tool(undo);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("refusing to follow " + link + kRefusal));
    EXPECT_THAT(r.err, Not(HasSubstr("[DONE]")));
    EXPECT_EQ(snapshot(vault_), vault);
    EXPECT_EQ(snapshot(share_ + "/proj"), project);
    EXPECT_EQ(readFile(share_ + "/" + kLog), log);
  }
  // Once the user puts the directory back, the same log is undone whole.
  asNobody([&] {
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::rename((link + ".old").c_str(), link.c_str()), 0);
  });
  EXPECT_EQ(tool({"-q", "-u"}).status, 0);
  EXPECT_EQ(readFile(share_ + "/proj/incoming/shadow.new"), "mine");
  EXPECT_EQ(readFile(vault_ + "/shadow"), "secret");
}

// Moves within directories go on threads: 300 in each of two. One
// directory swapped for a link to the vault, whose files carry the names
// the undo would rename back, keeps every vault file's name; a forced undo
// restores the other directory and keeps the refused records.
TEST_F(PlantedLinkE2E, UndoOnThreadsRenamesNothingWithinIt) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    writeFile(share_ + "/proj/d0/" + name + ".conf", "0");
    writeFile(share_ + "/proj/d1/" + name + ".conf", "1");
    writeFile(vault_ + "/" + name + ".conf.bak", "root's");
  }
  chownTree(share_ + "/proj", kNobody);
  ASSERT_EQ(
      tool({"-q", "-p", "\\.conf$", "-r", ".conf.bak", "-R", "proj"}).status,
      0);
  swapForLinkToVault("proj/d0");
  const Tree vault = snapshot(vault_);

  RunResult r = tool({"-u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("refusing to follow proj/d0" + kRefusal));
  EXPECT_EQ(snapshot(vault_), vault);

  r = tool({"-U", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(snapshot(vault_), vault);
  const Tree d1 = snapshot(share_ + "/proj/d1");
  ASSERT_EQ(d1.size(), static_cast<size_t>(kFiles));
  for (const auto& [name, what] : d1) {
    EXPECT_TRUE(name.ends_with(".conf")) << name;
  }
  // What is left to undo is d0's records, all of them.
  const std::string left = readFile(share_ + "/" + kLog);
  EXPECT_EQ(testing::splitLines(left).size(), static_cast<size_t>(kFiles));
  EXPECT_THAT(left, Not(HasSubstr("proj/d1/")));
}

// Links that root or the undoing user owns are followed: a search path
// through root's link, and the unprivileged user's own undo through its
// own link and through root's.
TEST_F(PlantedLinkE2E, LinksOwnedByTheUserOrRootKeepWorking) {
  struct Case {
    std::string name;
    int link_owner;
    int runner;  // -1: root
  } cases[] = {
      {"root's link, root's undo", 0, -1},
      {"the user's own link, its undo", kNobody, kNobody},
      {"root's link, the user's undo", 0, kNobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string real = share_ + "/real";
    writeFile(real + "/deep/a.txt", "A");
    chownTree(real, c.runner < 0 ? 0 : c.runner);
    makeSymlink("real/deep", share_ + "/via");
    ASSERT_EQ(::lchown((share_ + "/via").c_str(), c.link_owner, c.link_owner),
              0);
    const Tree before = snapshot(real);
    ASSERT_EQ(tool({"-q", "-p", "txt", "-r", "md", "via"}, c.runner).status, 0);
    EXPECT_TRUE(testing::exists(real + "/deep/a.md"));
    RunResult r = tool({"-q", "-u"}, c.runner);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(real), before);
    EXPECT_FALSE(testing::exists(share_ + "/" + kLog));
    ASSERT_EQ(::unlink((share_ + "/via").c_str()), 0);
    std::filesystem::remove_all(real);
  }
}

}  // namespace
}  // namespace tolvasp
