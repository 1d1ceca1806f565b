#include "app/tolvasp/search/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::ChildLimits;
using testing::inChild;
using testing::makeDirs;
using testing::makeSymlink;
using testing::ScopedChdir;
using testing::TempDir;
using testing::writeFile;

std::shared_ptr<const Regex> re(const std::string& pattern) {
  std::string error;
  std::shared_ptr<const Regex> r = Regex::compile(pattern, &error);
  EXPECT_NE(r, nullptr) << error;
  return r;
}

// List-mode options: every entry whose stem matches "." is sent unchanged,
// so the walk's choices show without any planning.
Options listOptions() {
  Options o;
  o.ListPath = true;
  o.Pattern = ".";
  o.PatternRe = re(".");
  o.SkipFilterRes = {re("^\\.")};
  o.IncludeFilterRes = {re(".")};
  return o;
}

// Keeps what the walk sends and the paths it shows progress for; refuses
// everything once stopped.
struct Collected : WalkSink {
  bool send(operation&& op) override {
    if (stopped) {
      return false;
    }
    ops.push_back(std::move(op));
    return true;
  }
  void showProgress(const std::string& path) override {
    progress.push_back(path);
  }
  void endProgressLine() override { progress.push_back("\n"); }

  std::vector<operation> ops;
  std::vector<std::string> progress;
  bool stopped = false;
};

std::vector<std::string> walked(const Options& o, const std::string& path) {
  Collected sink;
  SearchState state(o.StartNum);
  Status s = walk(o, state, sink, path, 1);
  EXPECT_TRUE(s.ok()) << s.message();
  std::vector<std::string> got;
  for (const operation& op : sink.ops) {
    got.push_back(op.source);
  }
  return got;
}

class WalkTest : public ::testing::Test {
 protected:
  WalkTest() : cd_(dir_.path()) {
    writeFile("t/b.txt");
    writeFile("t/a.txt");
    writeFile("t/.hidden.txt");
    writeFile("t/sub/x.txt");
    writeFile("t/sub/deeper/y.txt");
    writeFile("t/.git/config");
    makeDirs("t/zz");
  }
  TempDir dir_;
  ScopedChdir cd_;
};

TEST_F(WalkTest, ChildrenComeBeforeTheirDirectoryAndTheRootLast) {
  Options o = listOptions();
  o.Recursive = true;
  o.IncludingDir = true;
  EXPECT_EQ(walked(o, "t"),
            (std::vector<std::string>{"t/a.txt", "t/b.txt", "t/sub/x.txt",
                                      "t/sub/deeper/y.txt", "t/sub/deeper",
                                      "t/sub", "t/zz", "t"}));
}

TEST_F(WalkTest, FiltersDecideCandidatesAndDescent) {
  struct Case {
    const char* name;
    std::vector<std::string> skip, exclude, include;
    bool including_dir, only_dir;
    std::vector<std::string> want;
  } cases[] = {
      {"defaults skip hidden entries and stay out of hidden dirs",
       {"^\\."},
       {},
       {"."},
       false,
       false,
       {"t/a.txt", "t/b.txt", "t/sub/x.txt", "t/sub/deeper/y.txt"}},
      {"an empty skip list enters hidden dirs",
       {},
       {},
       {"."},
       false,
       false,
       {"t/.hidden.txt", "t/a.txt", "t/b.txt", "t/.git/config", "t/sub/x.txt",
        "t/sub/deeper/y.txt"}},
      {"include filters do not stop the descent",
       {"^\\."},
       {},
       {"^y"},
       true,
       false,
       {"t/sub/deeper/y.txt"}},
      {"an exclude filter keeps the search out of a directory",
       {"^\\."},
       {"^sub$"},
       {"."},
       false,
       false,
       {"t/a.txt", "t/b.txt"}},
      {"only-dir takes directories and the root",
       {"^\\."},
       {},
       {"."},
       false,
       true,
       {"t/sub/deeper", "t/sub", "t/zz", "t"}},
      {"an empty include list takes nothing",
       {"^\\."},
       {},
       {},
       true,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = listOptions();
    o.Recursive = true;
    o.IncludingDir = c.including_dir;
    o.OnlyDir = c.only_dir;
    o.SkipFilterRes.clear();
    o.IncludeFilterRes.clear();
    for (const auto& f : c.skip)
      o.SkipFilterRes.push_back(re(f));
    for (const auto& f : c.exclude)
      o.ExcludeFilterRes.push_back(re(f));
    for (const auto& f : c.include)
      o.IncludeFilterRes.push_back(re(f));
    EXPECT_EQ(walked(o, "t"), c.want);
  }
}

TEST_F(WalkTest, DepthLimitAndNonRecursive) {
  Options o = listOptions();
  o.IncludingDir = true;
  EXPECT_EQ(walked(o, "t"), (std::vector<std::string>{"t/a.txt", "t/b.txt",
                                                      "t/sub", "t/zz", "t"}));
  o.Recursive = true;
  o.MaxDepth = 2;
  EXPECT_EQ(walked(o, "t"),
            (std::vector<std::string>{"t/a.txt", "t/b.txt", "t/sub/x.txt",
                                      "t/sub/deeper", "t/sub", "t/zz", "t"}));
}

TEST_F(WalkTest, TheWorkingDirectoryIsNeverItsOwnCandidateByDefault) {
  Options o = listOptions();
  o.IncludingDir = true;
  ScopedChdir in("t");
  EXPECT_EQ(walked(o, "."),
            (std::vector<std::string>{"a.txt", "b.txt", "sub", "zz"}));
}

TEST_F(WalkTest, LinksAreFollowedOnlyAsSearchRoots) {
  makeSymlink("t/sub", "lnk");
  makeSymlink("../t/sub", "t/zz/inner");
  Options o = listOptions();
  o.IncludingDir = true;
  EXPECT_EQ(walked(o, "lnk"),
            (std::vector<std::string>{"lnk/x.txt", "lnk/deeper", "lnk"}));
  o.Recursive = true;
  std::vector<std::string> in_zz = walked(o, "t/zz");
  EXPECT_EQ(in_zz, (std::vector<std::string>{"t/zz/inner", "t/zz"}));
}

TEST_F(WalkTest, AFileRootIsACandidateUnlessOnlyDir) {
  Options o = listOptions();
  EXPECT_EQ(walked(o, "t/a.txt"), (std::vector<std::string>{"t/a.txt"}));
  o.OnlyDir = true;
  EXPECT_TRUE(walked(o, "t/a.txt").empty());
}

TEST_F(WalkTest, NaturalSortOrdersNumberedNames) {
  writeFile("n/a10");
  writeFile("n/a2");
  writeFile("n/a1");
  Options o = listOptions();
  EXPECT_EQ(walked(o, "n"),
            (std::vector<std::string>{"n/a1", "n/a10", "n/a2"}));
  o.NatureSort = true;
  EXPECT_EQ(walked(o, "n"),
            (std::vector<std::string>{"n/a1", "n/a2", "n/a10"}));
}

TEST_F(WalkTest, AwkwardNamesPassUnchanged) {
  std::vector<std::string> names = {"caf\xe9.txt", "\xff\xfe", "new\nline",
                                    "tab\there", std::string(255, 'n')};
  for (const auto& n : names) {
    writeFile("odd/" + n);
  }
  Options o = listOptions();
  std::vector<std::string> got = walked(o, "odd");
  std::vector<std::string> want;
  for (const auto& n : names) {
    want.push_back("odd/" + n);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(WalkTest, OneSearchStateNumbersAcrossItsSearchPaths) {
  Options o = listOptions();
  o.ListPath = false;
  o.PatternRe = re("^(.)\\.txt$");
  o.Replacement = "{nr}-$1.txt";
  o.ReplaceWithNR = true;
  SearchState state(5);
  Collected sink;
  ASSERT_OK(walk(o, state, sink, "t/sub", 1));
  ASSERT_OK(walk(o, state, sink, "t", 1));
  std::vector<std::string> targets;
  for (const operation& op : sink.ops) {
    targets.push_back(op.target);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"t/sub/5-x.txt", "t/6-a.txt",
                                               "t/7-b.txt"}));
  EXPECT_EQ(state.NextNum, 8);
  EXPECT_EQ(state.plannedTargets.size(), 3u);
}

TEST_F(WalkTest, ASinkThatStoppedEndsTheWalkAtItsFirstCandidate) {
  Options o = listOptions();
  o.Recursive = true;
  SearchState state(1);
  Collected sink;
  sink.stopped = true;
  Status s = walk(o, state, sink, "t", 1);
  EXPECT_EQ(s.message(), "the consumer stopped taking operations");
  EXPECT_TRUE(sink.ops.empty());
}

TEST_F(WalkTest, ProgressShowsEachDirectoryEnteredUnlessQuietDryOrListing) {
  Options o = listOptions();
  o.ListPath = false;
  o.Recursive = true;
  o.PatternRe = re("^$");  // nothing matches: only the walk shows
  for (const auto& [quiet, dry, list, shown] :
       std::vector<std::tuple<bool, bool, bool, bool>>{
           {false, false, false, true},
           {true, false, false, false},
           {false, true, false, false},
           {false, false, true, false}}) {
    SCOPED_TRACE(::testing::Message() << quiet << dry << list);
    o.Quiet = quiet;
    o.DryRun = dry;
    o.ListPath = list;
    SearchState state(1);
    Collected sink;
    ASSERT_OK(walk(o, state, sink, "t", 1));
    const std::vector<std::string> all = {"t", "t/sub", "t/sub/deeper", "t/zz"};
    EXPECT_EQ(sink.progress, shown ? all : std::vector<std::string>{});
  }
}

TEST_F(WalkTest, MissingRootIsTheSystemsError) {
  Options o = listOptions();
  Collected sink;
  SearchState state(1);
  Status s = walk(o, state, sink, "missing", 1);
  EXPECT_TRUE(s.isNotFound()) << s.message();
  EXPECT_EQ(s.message(), "lstat missing: No such file or directory");
}

// Planning options: every ".txt" becomes ".md" and progress is shown, so what
// the walk sends, in what order, and where it shows progress all count.
Options planOptions() {
  Options o = listOptions();
  o.ListPath = false;
  o.Recursive = true;
  o.PatternRe = re("\\.txt$");
  o.Replacement = ".md";
  return o;
}

// Everything one walk gives, as text in the order it came: the operations
// sent, the progress shown and the status it ends with. The sink refuses
// what comes after the first accept operations. window: that of the read
// ahead, 0 for none; reads, if any, gets the paths read ahead.
std::string walkRecord(const Options& o, const std::string& path, size_t window,
                       size_t accept = SIZE_MAX,
                       std::vector<std::string>* reads = nullptr) {
  struct Events : WalkSink {
    bool send(operation&& op) override {
      if (accept == 0) {
        return false;
      }
      --accept;
      text += op.source + " -> " + op.target + "\n";
      return true;
    }
    void showProgress(const std::string& p) override {
      text += "progress " + p + "\n";
    }
    void endProgressLine() override { text += "end of line\n"; }
    size_t accept;
    std::string text;
  } sink;
  sink.accept = accept;
  SearchState state(o.StartNum);
  ReadAhead read_ahead;
  read_ahead.window = window;
  std::mutex mu;
  if (reads != nullptr) {
    read_ahead.on_read = [&](const std::string& p) {
      std::lock_guard<std::mutex> lock(mu);
      reads->push_back(p);
    };
  }
  Status s = walk(o, state, sink, path, 1, read_ahead);
  return sink.text + "status " + s.message() + "\n";
}

// A tree of three levels that branches at each, with files at every level.
void makeBranchingTree() {
  for (const char* d : {"w", "w/a", "w/a/x", "w/a/y", "w/b", "w/b/x",
                        "w/b/x/deep", "w/c10", "w/c9", "w/c9/z"}) {
    writeFile(std::string(d) + "/f1.txt");
    writeFile(std::string(d) + "/f2.txt");
  }
  makeDirs("w/.hid/in");
  writeFile("w/.hid/in/h.txt");
}

// Changes to planOptions that steer the walk each its own way.
struct OptionSet {
  const char* name;
  void (*set)(Options*);
};
const OptionSet kOptionSets[] = {
    {"defaults", [](Options*) {}},
    {"directories too",
     [](Options* o) {
       o->IncludingDir = true;
       o->PatternRe = re("$");
     }},
    {"only directories",
     [](Options* o) {
       o->OnlyDir = true;
       o->PatternRe = re("$");
     }},
    {"natural order", [](Options* o) { o->NatureSort = true; }},
    {"hidden dirs entered", [](Options* o) { o->SkipFilterRes.clear(); }},
    {"excluded dirs skipped",
     [](Options* o) { o->ExcludeFilterRes = {re("^(x|c9)$")}; }},
    {"depth limit 2", [](Options* o) { o->MaxDepth = 2; }},
    {"depth limit 3", [](Options* o) { o->MaxDepth = 3; }},
    {"a quiet dry run", [](Options* o) { o->Quiet = o->DryRun = true; }},
    {"list mode", [](Options* o) { o->ListPath = true; }},
};

TEST_F(WalkTest, ReadingAheadChangesNothingTheWalkDoes) {
  makeBranchingTree();
  for (const OptionSet& c : kOptionSets) {
    SCOPED_TRACE(c.name);
    Options o = planOptions();
    c.set(&o);
    const std::string alone = walkRecord(o, "w", 0);
    EXPECT_NE(alone.find(" -> "), std::string::npos) << alone;
    const std::string stopped = walkRecord(o, "w", 0, 5);
    for (size_t window : {size_t{1}, Prefetcher::kWindow, size_t{64}}) {
      SCOPED_TRACE(window);
      EXPECT_EQ(walkRecord(o, "w", window), alone);
      EXPECT_EQ(walkRecord(o, "w", window, 5), stopped);
    }
  }
  // One whole record, so that both could not agree on walking nothing.
  Options o = planOptions();
  o.ExcludeFilterRes = {re("^(a|c9)$")};
  o.MaxDepth = 2;
  EXPECT_EQ(walkRecord(o, "w", Prefetcher::kWindow),
            "progress w\n"
            "w/f1.txt -> w/f1.md\n"
            "w/f2.txt -> w/f2.md\n"
            "progress w/b\n"
            "w/b/f1.txt -> w/b/f1.md\n"
            "w/b/f2.txt -> w/b/f2.md\n"
            "progress w/c10\n"
            "w/c10/f1.txt -> w/c10/f1.md\n"
            "w/c10/f2.txt -> w/c10/f2.md\n"
            "status \n");
  // A sink that stops mid-walk ends it with the read ahead still pending.
  EXPECT_EQ(walkRecord(o, "w", Prefetcher::kWindow, 3),
            "progress w\n"
            "w/f1.txt -> w/f1.md\n"
            "w/f2.txt -> w/f2.md\n"
            "progress w/b\n"
            "w/b/f1.txt -> w/b/f1.md\n"
            "status the consumer stopped taking operations\n");
}

// Everything a walk of one directory sends, with each code, the number of
// targets planned and the status it ends with. The sink refuses what comes
// after the first accept operations.
std::string checkedRecord(const Options& o, const std::string& path,
                          const CheckThreads& check_threads,
                          size_t accept = SIZE_MAX) {
  struct Events : WalkSink {
    bool send(operation&& op) override {
      if (accept == 0) {
        return false;
      }
      --accept;
      text += op.source + " -> " + op.target + " " +
              std::to_string(static_cast<int>(op.code)) + "\n";
      return true;
    }
    void showProgress(const std::string&) override {}
    void endProgressLine() override {}
    size_t accept;
    std::string text;
  } sink;
  sink.accept = accept;
  SearchState state(o.StartNum);
  Status s = walk(o, state, sink, path, 1, {}, check_threads);
  return sink.text + "planned " + std::to_string(state.plannedTargets.size()) +
         "\nstatus " + s.message() + "\n";
}

// The checks of one directory's files on threads plan and send exactly what
// they do on the walk's thread: the same operations and codes in the same
// order (targets planned twice, taken ones, skipped and unmatched names, in
// chunks that end anywhere), the same first error, and the same stop when
// the sink refuses.
TEST_F(WalkTest, CheckingOnThreadsChangesNothingTheWalkDoes) {
  for (int i = 0; i < 60; ++i) {
    writeFile("p/f" + std::to_string(100 + i) + ".txt");
  }
  writeFile("p/g13.md");
  writeFile("p/.f150.txt");
  writeFile("p/other.dat");
  writeFile("p/12");
  Options o = planOptions();
  o.Recursive = false;
  // Each ten share a target, g10.md to g15.md; those of g13.md find it
  // taken.
  o.PatternRe = re("^f(\\d\\d)\\d\\.txt$");
  o.Replacement = "g$1.md";
  // The same tens go into directories 10/ to 15/, still to be made; the
  // first move into 12/, a file, is an error.
  Options failing = o;
  failing.Replacement = "$1/x";
  struct Case {
    const Options* opts;
    std::string ends;
  } cases[] = {
      {&o, "p/f159.txt -> p/g15.md 3\nplanned 5\nstatus \n"},
      {&failing, "p/f119.txt -> p/11/x 3\nplanned 2\nstatus resolve "},
  };
  const CheckThreads alone{.threads = 0};
  for (const Case& c : cases) {
    const std::string want = checkedRecord(*c.opts, "p", alone);
    EXPECT_NE(want.find(c.ends), std::string::npos) << want;
    const std::string stopped = checkedRecord(*c.opts, "p", alone, 15);
    for (size_t threads : {1, 3}) {
      for (size_t chunk : {1, 7, 100}) {
        SCOPED_TRACE(::testing::Message()
                     << threads << " threads, chunks of " << chunk);
        const CheckThreads on{
            .threads = threads, .min_files = 1, .chunk = chunk};
        EXPECT_EQ(checkedRecord(*c.opts, "p", on), want);
        EXPECT_EQ(checkedRecord(*c.opts, "p", on, 15), stopped);
      }
    }
  }
}

TEST_F(WalkTest, AnUnreadableDirectoryReadAheadFailsWhenTheWalkEntersIt) {
  makeBranchingTree();
  // The directory read ahead after w/a/y: listed, not readable.
  ASSERT_EQ(chmod("w/b", 0311), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // the user may reach w
  ChildLimits as_user;
  as_user.uid = geteuid() == 0 ? 65534 : -1;  // root reads every directory
  for (bool ignore_err : {false, true}) {
    SCOPED_TRACE(ignore_err);
    Options o = planOptions();
    o.IgnoreErr = ignore_err;
    const std::string alone =
        inChild(as_user, [&] { return walkRecord(o, "w", 0); });
    for (size_t window : {size_t{1}, Prefetcher::kWindow}) {
      SCOPED_TRACE(window);
      EXPECT_EQ(inChild(as_user, [&] { return walkRecord(o, "w", window); }),
                alone);
    }
    // The files before it are sent, its error ends the progress line, and
    // with -E the walk goes on past it.
    EXPECT_NE(alone.find("w/a/y/f2.txt -> w/a/y/f2.md\n"), std::string::npos)
        << alone;
    EXPECT_NE(alone.find("progress w/b\nend of line\n"), std::string::npos)
        << alone;
    EXPECT_EQ(alone.find("w/c9/z/f1.txt") != std::string::npos, ignore_err)
        << alone;
    if (!ignore_err) {
      EXPECT_NE(alone.find("when reading dir: w/b: Permission denied"),
                std::string::npos)
          << alone;
    }
  }
  ASSERT_EQ(chmod("w/b", 0755), 0);
}

// The directories a walk entered below its root, in order, from its record.
std::vector<std::string> enteredBelowRoot(const std::string& record) {
  std::vector<std::string> entered;
  size_t at = 0;
  while ((at = record.find("progress ", at)) != std::string::npos) {
    at += 9;
    const size_t end = record.find('\n', at);
    entered.push_back(record.substr(at, end - at));
  }
  if (!entered.empty()) {
    entered.erase(entered.begin());
  }
  return entered;
}

TEST_F(WalkTest, TheReadAheadReadsWhatTheWalkEntersOnceAndInItsOrder) {
  makeBranchingTree();
  for (const OptionSet& c : kOptionSets) {
    SCOPED_TRACE(c.name);
    Options o = planOptions();
    c.set(&o);
    if (o.Quiet || o.DryRun || o.ListPath) {
      continue;  // no progress shows what such a walk entered
    }
    for (size_t window : {size_t{1}, Prefetcher::kWindow, size_t{64}}) {
      SCOPED_TRACE(window);
      std::vector<std::string> reads;
      const std::string record = walkRecord(o, "w", window, SIZE_MAX, &reads);
      const std::vector<std::string> entered = enteredBelowRoot(record);
      EXPECT_FALSE(entered.empty()) << record;
      EXPECT_EQ(reads, entered);
      // A walk that ends early leaves at most a window read and not taken,
      // all of it on its way.
      reads.clear();
      const std::string stopped = walkRecord(o, "w", window, 3, &reads);
      const size_t taken = enteredBelowRoot(stopped).size();
      EXPECT_LE(reads.size(), taken + window);
      EXPECT_LE(reads.size(), entered.size());
      reads.resize(std::min(reads.size(), entered.size()));
      EXPECT_EQ(reads, std::vector<std::string>(
                           entered.begin(), entered.begin() + reads.size()));
    }
  }
}

TEST(Walk, TreesAsDeepAsThePathLimitWalkAndDeeperOnesFailCleanly) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  // One-letter directories, created by descriptor so the path limit does not
  // stop the set-up: 2,000 levels fit in PATH_MAX, 2,100 do not.
  int fd = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 2100; ++i) {
    ASSERT_EQ(mkdirat(fd, "a", 0755), 0);
    int next = openat(fd, "a", O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
  Options o = listOptions();
  o.Recursive = true;
  o.IncludingDir = true;
  o.MaxDepth = 2000;
  EXPECT_EQ(walked(o, "a").size(), 2001u);  // the root and 2,000 levels below
  o.MaxDepth = 0;
  Collected sink;
  SearchState state(1);
  Status s = walk(o, state, sink, "a", 1);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("File name too long"), std::string::npos)
      << s.message();
}

}  // namespace
}  // namespace tolvasp
