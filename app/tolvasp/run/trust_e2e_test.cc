// End to end: which history logs undo trusts, one run at a time per log, and
// the dry run's check of the log's place, with the built binary run as root
// and as the unprivileged user 65534 in fresh directories.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::makeDirs;
using testing::makeSymlink;
using testing::readFile;
using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

constexpr char kLog[] = ".tolvasp_detail.txt";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr int kNobody = 65534;
const std::string kSep = "\t_quarmodex4-tolvasp_\t";

class TrustE2E : public ::testing::Test {
 protected:
  TrustE2E() {
    // The unprivileged user must reach the directories made below.
    EXPECT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  RunResult tool(const std::string& cwd, const std::vector<std::string>& args,
                 int uid = -1) {
    return testing::runToolIn(cwd, args, uid);
  }
  // Makes path a directory owned by uid with mode.
  void directory(const std::string& path, int uid, mode_t mode) {
    makeDirs(path);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  // Runs make as the unprivileged user, so that it owns what it makes.
  void asNobody(const std::function<void()>& make) {
    testing::asUser(kNobody, make);
  }
  void writeAsNobody(const std::string& path, const std::string& content) {
    asNobody([&] { writeFile(path, content); });
  }

  TempDir dir_;
};

// Holds flock(LOCK_EX) on a file for the lifetime of the object, as a run
// of another process holds its files.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  }
  ~HeldFile() { ::close(fd_); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  int fd_;
};

// In a world-writable sticky directory the unprivileged user plants logs
// whose records would move a file out of a directory only root may enter.
// Root's undo, plain, forced or dry, refuses each of them and moves nothing;
// the same records in root's own log are undone, so the refusal is what
// keeps the file in place.
TEST_F(TrustE2E, RootRefusesEveryLogThatAnotherUserCouldHaveWritten) {
  const std::string shared = dir_ / "shared";
  const std::string records = "stolen" + kSep + "vault/secret\n";
  const std::string log = shared + "/" + kLog;
  auto rootsLogWithMode = [&](mode_t mode) {
    return [&, mode] {
      writeFile(log, records);
      ASSERT_EQ(::chmod(log.c_str(), mode), 0);
    };
  };
  const std::string foreign =
      "refusing to undo .tolvasp_detail.txt: it is owned by uid 65534, not by "
      "you or root; check it and remove it, or chown it\n";
  const std::string writable =
      "refusing to undo .tolvasp_detail.txt: it is writable by group or "
      "others; check it and remove it, or chmod go-w it\n";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string refusal;  // "" for a log root trusts
  } cases[] = {
      {"a log the other user owns", [&] { writeAsNobody(log, records); },
       foreign},
      {"a log the other user owns that all may write",
       [&] {
         writeAsNobody(log, records);
         ASSERT_EQ(::chmod(log.c_str(), 0666), 0);  // the owner stays
       },
       foreign},
      {"root's log that others may write", rootsLogWithMode(0666), writable},
      {"root's log that its group may write", rootsLogWithMode(0620), writable},
      {"a link the other user made to root's own file of records",
       [&] {
         writeFile(shared + "/vault/records", records);
         asNobody([&] { makeSymlink("vault/records", log); });
       },
       "undo log must be a regular file: .tolvasp_detail.txt\n"},
      {"root's own log", rootsLogWithMode(0600), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(shared);
    directory(shared, 0, 01777);
    directory(shared + "/vault", 0, 0700);
    writeFile(shared + "/vault/secret", "S");
    c.plant();
    const Tree before = snapshot(shared);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-u", "-d"}, {"-U"}, {"-u"}}) {
      SCOPED_TRACE(args.back());
      RunResult r = tool(shared, args);
      if (!c.refusal.empty()) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.refusal);
        EXPECT_EQ(snapshot(shared), before) << describe(snapshot(shared));
      } else if (args.back() == "-d") {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "  [UNDO] vault/secret -> stolen\n");
      } else if (args.back() == "-U") {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(shared + "/stolen"), "S");
      }
    }
  }
}

// Another process holding the log, or a temporary file beside it while there
// is no log, is a run at work: a second run, and an undo of the log, refuse
// before anything moves. Once it lets go, the same run goes ahead, and a
// temporary file no one holds (one a killed run left) does not stop it.
TEST_F(TrustE2E, ARunOrUndoRefusesWhileAnotherRunHoldsTheLogsFiles) {
  const std::string work = dir_ / "work";
  const std::string temporary = std::string(kLog) + ".tmp-77";
  const std::string other = std::string(kLog) + ".tmp-78";
  struct Case {
    std::string name;
    std::string held;
    bool log;  // a previous log is there
  } cases[] = {
      {"the log held", kLog, true},
      {"a temporary file held", temporary, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work);
    makeDirs(work);
    writeFile(work + "/a.old", "A");
    if (c.log) {
      writeFile(work + "/" + kLog, "x" + kSep + "y\n");
    }
    writeFile(work + "/" + temporary, "");
    writeFile(work + "/" + other, "");
    const Tree before = snapshot(work);
    {
      HeldFile held(work + "/" + c.held);
      RunResult r = tool(work, {"-p", "old", "-r", "new"});
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(
          r.err.ends_with("another tolvasp run is using .tolvasp_detail.txt\n"))
          << r.err;
      EXPECT_EQ(r.err.find("[DONE]"), std::string::npos) << r.err;
      EXPECT_EQ(snapshot(work), before) << describe(snapshot(work));
      if (c.log) {
        r = tool(work, {"-u"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "another tolvasp run is using .tolvasp_detail.txt\n");
        EXPECT_EQ(snapshot(work), before) << describe(snapshot(work));
      }
    }
    RunResult r = tool(work, {"-q", "-p", "old", "-r", "new"});
    EXPECT_EQ(r.status, 0) << r.err;
    Tree want = {{"a.new", "f:A"},
                 {kLog, "f:a.old" + kSep + "a.new\n"},
                 {temporary, "f:"},
                 {other, "f:"}};
    if (c.log) {
      want[std::string(kLog) + ".1"] = "f:x" + kSep + "y\n";  // kept below
    }
    EXPECT_EQ(snapshot(work), want) << describe(snapshot(work));
  }
}

// A directory the user may write and search but not read cannot be locked;
// there a run with -x, which keeps no log, still refuses while another
// process holds the log, and goes ahead once it lets go.
TEST_F(TrustE2E,
       ARunWithoutALogWaitsForTheLogsHolderWhereTheDirectoryCannotBeLocked) {
  const std::string work = dir_ / "work";
  const std::string files = dir_ / "files";
  directory(work, kNobody, 0755);
  directory(files, kNobody, 0755);
  writeAsNobody(files + "/a.old", "A");
  writeAsNobody(work + "/" + kLog, "x" + kSep + "y\n");
  ASSERT_EQ(::chmod(work.c_str(), 0333), 0);
  const std::vector<std::string> args = {"-q", "-x",  "-p", "old",
                                         "-r", "new", files};
  {
    HeldFile held(work + "/" + kLog);
    RunResult r = tool(work, args, kNobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "another tolvasp run is using .tolvasp_detail.txt\n");
    EXPECT_EQ(readFile(files + "/a.old"), "A");
  }
  RunResult r = tool(work, args, kNobody);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(files + "/a.new"), "A");
}

// In a world-writable sticky directory another user plants, beside root's
// log, a newer temporary log whose record would move root's file away, a
// temporary file that a live process holds, and a recovery file. Root's
// undo, dry or real, names each of them and undoes its own log; neither a
// run nor --clear is stopped by them, and none of them is undone or removed.
TEST_F(TrustE2E, AnotherUsersTemporaryAndRecoveryFilesAreNeverRootsOwn) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run as another user";
  }
  if (::access(kSetpriv, X_OK) != 0) {
    GTEST_SKIP() << kSetpriv << " is not installed";
  }
  const std::string shared = dir_ / "shared";
  directory(shared, 0, 01777);
  writeFile(shared + "/a.old", "A");
  writeFile(shared + "/mine", "M");
  ASSERT_EQ(tool(shared, {"-q", "-p", "old", "-r", "new"}).status, 0);
  const std::string tmp7 = std::string(kLog) + ".tmp-7";
  const std::string tmp8 = std::string(kLog) + ".tmp-8";
  const std::string undo5 = std::string(kLog) + ".undo-5";
  testing::RunOptions in_shared;
  in_shared.cwd = shared;
  RunResult planted = testing::run(
      {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
       "-c",
       "printf 'stolen\\t_quarmodex4-tolvasp_\\tmine\\n' >\"$0\" && : >\"$1\" "
       "&& printf 'x\\t_quarmodex4-tolvasp_\\ty\\n' >\"$2\"",
       tmp7, tmp8, undo5},
      in_shared);
  ASSERT_EQ(planted.status, 0) << planted.err;
  const Tree theirs = {{tmp7, "f:stolen" + kSep + "mine\n"},
                       {tmp8, "f:"},
                       {undo5, "f:x" + kSep + "y\n"}};
  HeldFile held(shared + "/" + tmp8);
  auto named = [&](const std::string& prefix) {
    std::string lines;
    for (const auto& [name, content] : theirs) {
      lines += "skipping " + prefix + name +
               ": it is owned by uid 65534, not by you or root\n";
    }
    return lines;
  };
  auto expectTheirsKept = [&] {
    for (const auto& [name, content] : theirs) {
      struct stat st;
      ASSERT_EQ(::lstat((shared + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNobody)) << name;
      EXPECT_EQ("f:" + readFile(shared + "/" + name), content) << name;
    }
  };

  RunResult r = tool(shared, {"-u", "-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, named("./") + "  [UNDO] a.new -> a.old\n");
  r = tool(shared, {"-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::withoutSeconds(r.err),
            named("./") +
                "  [DONE] a.new -> a.old\n"
                "1 path(s) renamed back in S seconds\n");
  expectTheirsKept();
  EXPECT_EQ(readFile(shared + "/a.old"), "A");
  EXPECT_EQ(readFile(shared + "/mine"), "M");

  r = tool(shared, {"-q", "-p", "old", "-r", "new"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = tool(shared, {"--clear", "-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "would remove: .tolvasp_detail.txt\n" + named(""));
  r = tool(shared, {"--clear"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "removed: .tolvasp_detail.txt\n" + named(""));
  expectTheirsKept();
  EXPECT_FALSE(testing::exists(shared + "/" + kLog));
}

// The dry run of an unprivileged user fails where the real run would fail
// on the history log, with the reason, and creates nothing; where the log
// can be made it passes.
TEST_F(TrustE2E, ADryRunReportsWhereTheRealRunCouldNotKeepTheLog) {
  const std::string files = dir_ / "files";
  const std::string work = dir_ / "work";
  struct Case {
    std::string name;
    std::function<void()> setup;  // makes work
    std::string error;            // the dry run's last line, "" for none
  } cases[] = {
      {"working directory not writable", [&] { directory(work, 0, 0755); },
       "history log .tolvasp_detail.txt cannot be created in .: Permission "
       "denied\n"},
      {"working directory not searchable",
       [&] { directory(work, kNobody, 0600); },
       "history log .tolvasp_detail.txt cannot be created in .: Permission "
       "denied\n"},
      {"the log path a directory",
       [&] {
         directory(work, kNobody, 0755);
         directory(work + "/" + kLog, kNobody, 0755);
       },
       "undo log must be a regular file: .tolvasp_detail.txt\n"},
      {"root's log in a sticky directory",
       [&] {
         directory(work, 0, 01777);
         writeFile(work + "/" + kLog, "previous run\n");
       },
       "history log .tolvasp_detail.txt cannot be replaced: it is owned by "
       "uid 0 in the sticky directory .\n"},
      {"the user's own log in a sticky directory",
       [&] {
         directory(work, 0, 01777);
         writeAsNobody(work + "/" + kLog, "previous run\n");
       },
       ""},
      {"a writable working directory", [&] { directory(work, kNobody, 0755); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work);
    std::filesystem::remove_all(files);
    directory(files, kNobody, 0755);
    writeAsNobody(files + "/a.old", "A");
    c.setup();
    const Tree before = snapshot(dir_.path());
    RunResult r = tool(work, {"-d", "-p", "old", "-r", "new", files}, kNobody);
    EXPECT_EQ(snapshot(dir_.path()), before) << describe(snapshot(dir_.path()));
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("1 path(s) to be renamed\n" + c.error))
        << r.err;
    // The real run fails too, on the temporary file or on its rename.
    r = tool(work, {"-p", "old", "-r", "new", files}, kNobody);
    EXPECT_EQ(r.status, 1) << r.err;
  }
}

// A read-only mount, a tmpfs remounted read-only in a mount namespace of
// its own: the dry run reports it, as root too, for the log in the working
// directory and for the moves in it.
TEST_F(TrustE2E, ADryRunReportsAReadOnlyMount) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting needs root";
  }
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
  }
  const std::string mnt = dir_ / "mnt";
  makeDirs(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    const std::string& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  writeFile(mnt + "/a.old", "A");
  ASSERT_EQ(
      ::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"),
      0)
      << std::strerror(errno);
  writeFile(dir_ / "w/b.old", "B");
  RunResult r = tool(mnt, {"-d", "-p", "old", "-r", "new", dir_ / "w"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(
      "1 path(s) to be renamed\nhistory log .tolvasp_detail.txt cannot be "
      "created in .: Read-only file system\n"))
      << r.err;
  // With undo disabled there is no log to make, but a move on the mount
  // cannot be made either.
  r = tool(mnt, {"-d", "-x", "-p", "old", "-r", "new"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("  [permission denied] a.old -> a.new\n"),
            std::string::npos)
      << r.err;
  r = tool(mnt, {"-d", "-x", "-p", "old", "-r", "new", dir_ / "w"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(mnt), (Tree{{"a.old", "f:A"}}));
}

}  // namespace
}  // namespace tolvasp
