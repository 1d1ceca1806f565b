// End to end on a real case-insensitive file system: an exFAT image mounted
// through FUSE in a private mount namespace of the test process, where each
// spelling of one name gets its own inode number. Skipped where mounting is
// not possible (not root, no /dev/fuse, no FUSE or loop support).
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/history/log/historylog.h"
#include "app/rename/applying/move.h"
#include "app/rename/identity/movecheck.h"
#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::describe;
using testing::makeDirs;
using testing::RunResult;
using testing::runTool;
using testing::ScopedChdir;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;
using testing::writeFile;

constexpr char kLog[] = ".tolvasp_detail.txt";
const std::string kKelvin = "\xe2\x84\xaa";  // U+212A, folds to k

std::string record(const std::string& source, const std::string& target) {
  return source + std::string(kHistorySeparator) + target + "\n";
}

// The first executable program of that name in the system directories, or "".
std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return "";
}

// Once per process: moves it into a mount namespace of its own whose mounts
// do not propagate, so what is mounted here is seen only by this process and
// its children and can never show up on the host. "" or why it failed.
const std::string& enterPrivateMountNamespace() {
  static const std::string reason = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + std::strerror(errno);
    }
    return "";
  }();
  return reason;
}

// A fresh exFAT image mounted at root() for the lifetime of the object and
// unmounted again by the destructor, also after a failed assertion. The FUSE
// daemon is reaped, so that no process is left behind either.
class ExfatMount {
 public:
  ExfatMount() {
    if (::geteuid() != 0) {
      skip_ = "mounting needs root";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_ = "no usable /dev/fuse";
      return;
    }
    const std::string mkfs = findProgram("mkfs.exfat");
    const std::string mount = findProgram("mount");
    if (mkfs.empty() || findProgram("mount.exfat-fuse").empty() ||
        mount.empty()) {
      skip_ =
          "exfatprogs or exfat-fuse is not installed (scripts/install-deps)";
      return;
    }
    if (skip_ = enterPrivateMountNamespace(); !skip_.empty()) {
      return;
    }
    const std::string image = dir_ / "ci.img";
    root_ = dir_ / "mnt";
    makeDirs(root_);
    writeFile(image);
    std::filesystem::resize_file(image, 16 << 20);
    RunResult r = testing::run({mkfs, image});
    if (r.status != 0) {
      failure_ = "mkfs.exfat failed: " + r.err;
      return;
    }
    // The FUSE daemon detaches from mount(8); as a subreaper this process
    // becomes its parent and can reap it after unmounting.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    r = testing::run({mount, "-o", "loop", "-t", "exfat-fuse", image, root_});
    if (r.status != 0) {
      skip_ = "cannot mount exFAT through FUSE: " + r.err;
      reapDaemon();
      return;
    }
    mounted_ = true;
  }

  ~ExfatMount() {
    if (!mounted_) {
      return;
    }
    const std::string umount = findProgram("umount");
    if (umount.empty() || testing::run({umount, root_}).status != 0) {
      ::umount2(root_.c_str(), MNT_DETACH);
    }
    reapDaemon();
  }

  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;

  const std::string& root() const { return root_; }
  std::string operator/(const std::string& rel) const {
    return root_ + "/" + rel;
  }
  // Why the file system could not be mounted where that is no fault here.
  const std::string& skipReason() const { return skip_; }
  // A failure that should not happen where mounting is possible.
  const std::string& failure() const { return failure_; }

 private:
  // Waits a while for the daemon, which ends once its file system is gone.
  void reapDaemon() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
      if (pid < 0) {
        break;  // no child left
      }
      if (pid == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  TempDir dir_;
  std::string root_;
  std::string skip_;
  std::string failure_;
  bool mounted_ = false;
};

class CaseInsensitiveE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mnt_.skipReason().empty()) {
      GTEST_SKIP() << mnt_.skipReason();
    }
    ASSERT_EQ(mnt_.failure(), "");
    // The premise of every test: one entry answers to both spellings.
    writeFile(mnt_ / "probe.txt");
    struct stat st;
    ASSERT_EQ(::lstat((mnt_ / "PROBE.TXT").c_str(), &st), 0)
        << "the exFAT mount is not case-insensitive";
    ASSERT_EQ(::unlink((mnt_ / "probe.txt").c_str()), 0);
  }

  RunResult tool(const std::vector<std::string>& args) {
    testing::RunOptions o;
    o.cwd = mnt_.root();
    return runTool(args, o);
  }
  Tree tree() const { return snapshot(mnt_.root()); }
  void clear() {
    for (const auto& e : std::filesystem::directory_iterator(mnt_.root())) {
      std::filesystem::remove_all(e.path());
    }
  }

  ExfatMount mnt_;
};

TEST_F(CaseInsensitiveE2E, CaseOnlyRenamesArePerformedAndUndone) {
  struct Case {
    std::string name;
    Tree before;
    std::vector<std::string> args;
    std::string source;
    std::string target;
    Tree after;  // without the log
  };
  const Case kCases[] = {
      {"file",
       {{"a.txt", "f:a"}},
       {"-w", "-p", "^a", "-r", "A"},
       "a.txt",
       "A.txt",
       {{"A.txt", "f:a"}}},
      {"directory",
       {{"d", "d"}, {"d/f", "f:in"}},
       {"-w", "-D", "-p", "^d$", "-r", "D"},
       "d",
       "D",
       {{"D", "d"}, {"D/f", "f:in"}}},
      {"non-ASCII file",
       {{"\xc3\xa9.txt", "f:e"}},  // é.txt
       {"-w", "-p", "^\xc3\xa9", "-r", "\xc3\x89"},
       "\xc3\xa9.txt",
       "\xc3\x89.txt",  // É.txt
       {{"\xc3\x89.txt", "f:e"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    clear();
    testing::build(mnt_.root(), c.before);
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("  [DONE] " + c.source + " -> " + c.target + "\n"),
              std::string::npos)
        << r.err;
    Tree want = c.after;
    want[kLog] = "f:" + record(c.source, c.target);
    EXPECT_EQ(tree(), want) << describe(tree());

    r = tool({"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("  [DONE] " + c.target + " -> " + c.source + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(tree(), c.before) << describe(tree());
  }
}

// A name that reaches another entry of the directory is never overwritten,
// also when its spelling differs from that entry's in case only.
TEST_F(CaseInsensitiveE2E, AnotherEntryUnderACaseVariantIsNewPathExisted) {
  struct Case {
    std::string name;
    Tree before;
    std::vector<std::string> args;
    std::string report;
  };
  const Case kCases[] = {
      {"other stem",
       {{"a.txt", "f:a"}, {"b.txt", "f:b"}},
       {"-w", "-p", "^b\\.txt$", "-r", "A.TXT"},
       "  [new path existed] b.txt -> A.TXT\n"},
      // exFAT keeps the Kelvin sign apart from K, and k reaches K.txt,
      // although under Unicode folding all three are one letter.
      {"Kelvin sign",
       {{"K.txt", "f:K"}, {kKelvin + ".txt", "f:kelvin"}},
       {"-w", "-p", "^" + kKelvin, "-r", "k"},
       "  [new path existed] " + kKelvin + ".txt -> k.txt\n"},
      {"directory",
       {{"d", "d"}, {"e", "d"}, {"e/f", "f:in"}},
       {"-w", "-D", "-p", "^e$", "-r", "D"},
       "  [new path existed] e -> D\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    clear();
    testing::build(mnt_.root(), c.before);
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 potential error(s) detected"), std::string::npos)
        << r.err;
    EXPECT_EQ(tree(), c.before) << describe(tree());
  }
}

TEST_F(CaseInsensitiveE2E, NewNamesDifferingInCaseOnlyCollide) {
  writeFile(mnt_ / "q-N.txt", "q");
  writeFile(mnt_ / "r-n.txt", "r");
  const Tree before = tree();
  RunResult r = tool({"-w", "-p", "^[qr]-", "-r", ""});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("  [overwriting newly renamed path] r-n.txt -> n.txt\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tree(), before) << describe(tree());

  // Without -w the two names are planned, and the second move is refused
  // just before it is made: n.txt now reaches N.txt.
  r = tool({"-p", "^[qr]-", "-r", ""});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("target already exists: n.txt"), std::string::npos)
      << r.err;
  EXPECT_EQ(tree(), (Tree{{"N.txt", "f:q"},
                          {"r-n.txt", "f:r"},
                          {kLog, "f:" + record("q-N.txt", "N.txt")}}))
      << describe(tree());
}

// Without -w the walk's listing of a FUSE file system never answers for a
// target: photo.jpg is not listed next to Photo.JPG, yet it is taken.
TEST_F(CaseInsensitiveE2E, AnUnlistedCaseVariantIsStillFoundTakenWithoutW) {
  writeFile(mnt_ / "Photo.JPG", "kept");
  writeFile(mnt_ / "img.jpeg", "new");
  const Tree before = tree();
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "run");
    std::vector<std::string> args = {"-p", "^img\\.jpeg$", "-r", "photo.jpg"};
    if (dry) {
      args.insert(args.begin(), "-d");
    }
    RunResult r = tool(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("  [new path existed] img.jpeg -> photo.jpg\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(tree(), before) << describe(tree());
  }
}

// The existence test itself, where every spelling has its own inode number.
TEST_F(CaseInsensitiveE2E, TargetExistsDecidesByTheListing) {
  writeFile(mnt_ / "a.txt");
  writeFile(mnt_ / "b.txt");
  makeDirs(mnt_ / "d");
  writeFile(mnt_ / "d/x.txt");
  writeFile(mnt_ / "K.txt");
  writeFile(mnt_ / (kKelvin + ".txt"));
  struct stat lower, upper;
  ASSERT_EQ(::lstat((mnt_ / "a.txt").c_str(), &lower), 0);
  ASSERT_EQ(::lstat((mnt_ / "A.txt").c_str(), &upper), 0);
  // What makes the listing necessary here; with one number per entry the
  // cases below would not reach it.
  EXPECT_NE(lower.st_ino, upper.st_ino) << "one inode number per entry";
  ScopedChdir cd(mnt_.root());
  struct Case {
    std::string source;
    std::string target;
    bool want;
  };
  const Case kCases[] = {
      {"a.txt", "A.txt", false},
      {"a.txt", "A.TXT", false},
      {"a.txt", "a.txt", false},
      {"d", "D", false},
      {"d/x.txt", "d/X.txt", false},
      {"b.txt", "A.txt", true},
      {"a.txt", "B.txt", true},
      {"A.txt", "B.TXT", true},
      {kKelvin + ".txt", "k.txt", true},
      // Two listed names fold like k.txt, and the numbers cannot tell which
      // of them k.txt reaches: refused rather than guessed.
      {"K.txt", "k.txt", true},
      {"missing.txt", "A.txt", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    bool exists = !c.want;
    ASSERT_OK(targetExists(c.source, c.target, &exists));
    EXPECT_EQ(exists, c.want);
  }
}

// Here the kernel finds the source's own entry under a case variant and
// refuses it (EEXIST), and exFAT through FUSE refuses the no-replace flag
// for a free name (EINVAL), after which moves on it look at the target
// first. Either way case-only renames are made and other entries refused.
TEST_F(CaseInsensitiveE2E, MovesWithoutTheNoReplaceFlagRefuseOtherEntries) {
  writeFile(mnt_ / "a.txt", "a");
  writeFile(mnt_ / "b.txt", "b");
  writeFile(mnt_ / "d/x.txt", "x");
  writeFile(mnt_ / "d/y.txt", "y");
  ScopedChdir cd(mnt_.root());
  struct Case {
    std::string source;
    std::string target;
    bool taken;
  };
  const Case kCases[] = {
      {"a.txt", "A.txt", false},    {"b.txt", "A.TXT", true},
      {"b.txt", "c.txt", false},    {"d/x.txt", "d/X.txt", false},
      {"d/y.txt", "d/x.TXT", true}, {"d/y.txt", "d/z.txt", false},
  };
  MoveDirectories dirs;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    MoveEnd from;
    MoveEnd to;
    ASSERT_OK(dirs.place(c.source, DirectoryId(), c.source, c.target, &from));
    ASSERT_OK(dirs.place(c.target, DirectoryId(), c.source, c.target, &to));
    bool taken = !c.taken;
    ASSERT_OK(moveWithoutReplacing(c.source, from, c.target, to, " ", &taken));
    EXPECT_EQ(taken, c.taken);
  }
  EXPECT_EQ(tree(), (Tree{{"A.txt", "f:a"},
                          {"c.txt", "f:b"},
                          {"d", "d"},
                          {"d/X.txt", "f:x"},
                          {"d/z.txt", "f:y"}}))
      << describe(tree());
}

// x -> Y and y -> X: each target is the other source in another case, so
// the two form a ring that only -w shows. The FUSE driver offers no move
// that refuses to overwrite, so the step onto the temporary name is refused
// before anything moves.
TEST_F(CaseInsensitiveE2E, CycleAmongCaseVariantsIsRefusedClearly) {
  const Tree before = {{"x", "f:x"}, {"y", "f:y"}};
  testing::build(mnt_.root(), before);
  TempDir outside;
  const std::string kv = outside / "pairs.tsv";
  writeFile(kv, "x\tY\ny\tX\n");
  RunResult r =
      tool({"-q", "-w", "-c", "-p", "^([xy])$", "-r", "{kv}", "-k", kv});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "rename x .tolvasp-tmp-1: the file system cannot move without "
            "overwriting, so the cycle is not broken\n");
  EXPECT_EQ(tree(), before) << describe(tree());
}

// exFAT refuses ':' in a name; this FUSE driver answers the move with
// ENOENT while the source is still there. --portable refuses such names
// before anything moves, and the failure without it points to the flag.
TEST_F(CaseInsensitiveE2E, NamesExfatRefusesAreFoundUpFrontWithPortable) {
  const Tree before = {{"a1.txt", "f:1"}, {"a2.txt", "f:2"}};
  testing::build(mnt_.root(), before);
  RunResult r = tool({"-w", "--portable", "-p", "^a", "-r", "x:"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("  [not portable] a1.txt -> x:1.txt\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  [not portable] a2.txt -> x:2.txt\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("2 potential error(s) detected"), std::string::npos);
  EXPECT_EQ(tree(), before) << describe(tree());

  r = tool({"-q", "-w", "-p", "^a", "-r", "x:"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rename a1.txt x:1.txt: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--portable finds the names that FAT, exFAT or "
                       "Windows refuse before anything is moved"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tree(), before) << describe(tree());

  // With --fix-conflicts the characters become '_', and the names stay
  // apart on a file system that ignores case.
  writeFile(mnt_ / "X_1.TXT", "old");
  r = tool(
      {"-q", "-w", "--portable", "--fix-conflicts", "-p", "^a", "-r", "x:"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), (Tree{{"X_1.TXT", "f:old"},
                          {"x_1 (2).txt", "f:1"},
                          {"x_2.txt", "f:2"},
                          {kLog, "f:" + record("a1.txt", "x_1 (2).txt") +
                                     record("a2.txt", "x_2.txt")}}))
      << describe(tree());
  r = tool({"-q", "-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(),
            (Tree{{"X_1.TXT", "f:old"}, {"a1.txt", "f:1"}, {"a2.txt", "f:2"}}))
      << describe(tree());
}

// Names that differ only in case are one name here: --fix-conflicts under
// -w tells them apart by suffix instead of refusing the run.
TEST_F(CaseInsensitiveE2E, SuffixesAreChosenCaseFoldedUnderW) {
  testing::build(
      mnt_.root(),
      {{"q-N.txt", "f:q"}, {"r-n.txt", "f:r"}, {"N (2).TXT", "f:old"}});
  RunResult r = tool({"-w", "--fix-conflicts", "-p", "^[qr]-", "-r", "", "-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  [OK] q-N.txt -> N.txt\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  [OK] r-n.txt -> n (3).txt\n"), std::string::npos)
      << r.err;
  r = tool({"-q", "-w", "--fix-conflicts", "-p", "^[qr]-", "-r", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(), (Tree{{"N (2).TXT", "f:old"},
                          {"N.txt", "f:q"},
                          {"n (3).txt", "f:r"},
                          {kLog, "f:" + record("q-N.txt", "N.txt") +
                                     record("r-n.txt", "n (3).txt")}}))
      << describe(tree());
}

}  // namespace
}  // namespace tolvasp
