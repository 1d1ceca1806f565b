// Names from what the files hold, end to end: the attribute variables of -r
// expanded with their formats, fallbacks and case conversion, values that
// would climb out of their directory made safe, entries without a value
// reported and held up, the counters that follow the attributes (--sort,
// --nr-per-dir, --nr-step), and photo and music trees renamed and undone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::RunResult;
using testing::snapshot;
using testing::Tree;
using testing::writeFile;

// 2021-03-04 05:06:07 UTC.
constexpr time_t kMtime = 1614834367;

void setMtime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

// The media files of testdata/make_media.py, made once for all tests; each
// test copies what it renames into a directory of its own.
class AttributesEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new testing::TempDir();
    RunResult r = testing::run({"/usr/bin/python3",
                                TOLVASP_SOURCE_DIR "/testdata/make_media.py",
                                media_->path()});
    ASSERT_EQ(r.status, 0) << "making the media files failed: " << r.err;
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  // Copies the media file name to rel below the test's directory.
  void copy(const std::string& name, const std::string& rel) {
    testing::makeDirs(std::filesystem::path(dir_ / rel).parent_path());
    std::filesystem::copy_file(*media_ / name, dir_ / rel);
  }
  // Runs python3 with code in the test's directory (mutagen, exiv2 calls).
  void python(const std::string& code) {
    testing::RunOptions o;
    o.cwd = dir_.path();
    RunResult r = testing::run({"/usr/bin/python3", "-c", code}, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void exiv2(const std::string& rel, const std::string& command) {
    RunResult r = testing::run(
        {testing::findProgram("exiv2"), "-M", command, "mo", dir_ / rel});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult tool(const std::vector<std::string>& args) {
    testing::RunOptions o;
    o.cwd = dir_.path();
    o.env = {"TZ=UTC"};
    return testing::runTool(args, o);
  }

  static testing::TempDir* media_;
  testing::TempDir dir_;
};

testing::TempDir* AttributesEndToEnd::media_ = nullptr;

// What each replacement makes of one file: formats, fallbacks, sanitised
// values, values converted by the case escapes, and a "$" in a value kept.
TEST_F(AttributesEndToEnd, ExpandsEachVariableIntoTheName) {
  writeFile(dir_ / "d/hello.txt", "hello");
  setMtime(dir_ / "d/hello.txt", kMtime);
  copy("photo.jpg", "d/photo.jpg");
  copy("plain.jpg", "d/plain.jpg");
  setMtime(dir_ / "d/plain.jpg", kMtime);
  copy("song.mp3", "d/song.mp3");
  copy("plain.jpg", "d/dollar.jpg");
  exiv2("d/dollar.jpg", "set Exif.Image.Model Ascii a$1${1}$$b");
  const struct {
    const char* file;  // the stem matched, with -e
    const char* replacement;
    const char* target;  // below d/, the extension kept
  } kCases[] = {
      {"hello", "{size}", "5.txt"},
      {"hello", "{mtime}", "2021-03-04.txt"},
      {"hello", "{mtime:%Y%m%d_%H%M%S}", "20210304_050607.txt"},
      {"hello", "{exif.date|mtime:%Y}", "2021.txt"},
      // The format's own slash makes a directory level.
      {"hello", "{mtime:%Y/%m}-$0", "2021/03-hello.txt"},
      {"hello", "{hash.sha256:8}", "2cf24dba.txt"},
      {"hello", "{hash.md5:6}_{size}", "5d4140_5.txt"},
      {"photo", "{exif.date:%Y-%m-%d_%H%M%S}", "2023-05-01_102030.jpg"},
      {"photo", "{exif.make}-{exif.iso}", "Canon-400.jpg"},
      // The model is "../../etc/x": its slashes never make a level.
      {"photo", "{exif.model}", "_.._etc_x.jpg"},
      {"photo", "\\U{exif.model}\\E_{exif.make}", "_.._ETC_X_Canon.jpg"},
      {"photo", "\\u{exif.lens}", "EF50mm f_1.8 STM.jpg"},
      {"plain", "{exif.date|mtime:%Y%m%d}", "20210304.jpg"},
      {"dollar", "{exif.model}", "a$1${1}$$b.jpg"},
      // A reference before a value ends where the user's text ends.
      {"dollar", "x$0{exif.model}", "xdollara$1${1}$$b.jpg"},
      {"dollar", "x${exif.model}", "x$a$1${1}$$b.jpg"},
      // The artist holds a line feed, the album climbs up, the track is 3/12.
      {"song", "{tag.artist}", "Bad_Artist.mp3"},
      {"song", "\\L{tag.artist}", "bad_artist.mp3"},
      {"song", "{tag.album}", "_Album.mp3"},
      {"song", "{tag.track:%02d}-{tag.title}", "03-Title.mp3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.replacement);
    const std::string pattern = std::string("^") + c.file + "$";
    RunResult r = tool({"-d", "-e", "-p", pattern, "-r", c.replacement, "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string ext = std::filesystem::path(c.target).extension();
    EXPECT_NE(r.err.find(std::string("  [OK] d/") + c.file + ext + " -> d/" +
                         c.target + "\n"),
              std::string::npos)
        << r.err;
  }
}

// An entry without a value is listed with the variable and why, every one
// of them; nothing moves. -o 2 leaves them out and renames the rest.
TEST_F(AttributesEndToEnd, MissingValuesHoldTheRunUntilLeftOut) {
  copy("photo.jpg", "d/photo.jpg");
  copy("plain.jpg", "d/plain.jpg");
  copy("plain.jpg", "d/plain2.jpg");
  writeFile(dir_ / "d/notes.txt", "not a picture");
  const Tree before = snapshot(dir_ / "d");
  for (const char* verbosity : {"0", "2"}) {
    SCOPED_TRACE(verbosity);
    RunResult r = tool(
        {"-v", verbosity, "-e", "-p", "^.*$", "-r", "{exif.model}_{nr}", "d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("  [missing value] d/plain.jpg: {exif.model}: not in "
                         "the file\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  [missing value] d/plain2.jpg: {exif.model}: not "
                         "in the file\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  [missing value] d/notes.txt: {exif.model}: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("3 potential error(s) detected, please check; "
                         "nothing was renamed\nuse -o 2 to leave out the "
                         "entries with a missing value"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("entries whose new path is taken"), std::string::npos)
        << r.err;
    EXPECT_EQ(snapshot(dir_ / "d"), before);
  }
  RunResult r = tool(
      {"-o", "2", "-x", "-e", "-p", "^.*$", "-r", "{exif.model}_{nr}", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  [missing value] d/plain.jpg: {exif.model}: not in "
                       "the file (will NOT be renamed)\n"),
            std::string::npos)
      << r.err;
  Tree after = before;
  after["_.._etc_x_1.jpg"] = after["photo.jpg"];
  after.erase("photo.jpg");
  EXPECT_EQ(snapshot(dir_ / "d"), after)
      << testing::describe(snapshot(dir_ / "d"));
}

// A value's "/" never reaches a path: a model "../../etc/x" and an album
// "../Album" rename inside their directory and make no directory, while the
// user's own slash and a format's make the levels asked for.
TEST_F(AttributesEndToEnd, ValueSlashesNeverReachAPath) {
  copy("photo.jpg", "top/in/photo.jpg");
  copy("song.mp3", "top/in/song.mp3");
  RunResult r = tool({"-x", "-R", "-p", "^(photo|song)", "-r",
                      "{exif.model|tag.album}/{exif.model|tag.album}", "top"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Tree tree = snapshot(dir_.path());
  for (const auto& [path, kind] : tree) {
    for (const auto& element : std::filesystem::path(path)) {
      EXPECT_NE(element, "..") << path;
      EXPECT_NE(element, "etc") << path;
    }
    EXPECT_EQ(path.rfind("top", 0), 0u) << path;
  }
  EXPECT_EQ(tree.count("top/in/_.._etc_x/_.._etc_x.jpg"), 1u)
      << testing::describe(tree);
  EXPECT_EQ(tree.count("top/in/_Album/_Album.mp3"), 1u)
      << testing::describe(tree);
  EXPECT_FALSE(testing::exists(dir_ / "etc"));
  EXPECT_FALSE(testing::exists(dir_ / "top/etc"));
}

// Photos named by the date they were taken, numbered in that order, which
// is not the order of their names; then undone.
TEST_F(AttributesEndToEnd, PhotoTreeByCaptureDateSortedAndUndone) {
  const struct {
    const char* name;
    const char* taken;
  } kPhotos[] = {
      {"a.jpg", "2022:07:01 09:00:00"},
      {"b.jpg", "2020:01:02 03:04:05"},
      {"c.jpg", "2021:12:31 23:59:59"},
      {"d.jpg", "2020:01:02 03:04:05"},  // ties with b: after it
  };
  for (const auto& p : kPhotos) {
    copy("plain.jpg", std::string("photos/") + p.name);
    exiv2(std::string("photos/") + p.name,
          std::string("set Exif.Photo.DateTimeOriginal Ascii ") + p.taken);
  }
  const Tree before = snapshot(dir_ / "photos");
  RunResult r =
      tool({"-e", "-p", "^.*$", "-r", "{exif.date:%Y%m%d_%H%M%S}_{nr}",
            "--nr-width", "2", "--sort", "exif.date", "photos"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.err.find("  [DONE] photos/b.jpg -> photos/20200102_030405_01.jpg\n"
                 "  [DONE] photos/d.jpg -> photos/20200102_030405_02.jpg\n"
                 "  [DONE] photos/c.jpg -> photos/20211231_235959_03.jpg\n"
                 "  [DONE] photos/a.jpg -> photos/20220701_090000_04.jpg\n"),
      std::string::npos)
      << r.err;
  Tree expected;
  expected["20200102_030405_01.jpg"] = before.at("b.jpg");
  expected["20200102_030405_02.jpg"] = before.at("d.jpg");
  expected["20211231_235959_03.jpg"] = before.at("c.jpg");
  expected["20220701_090000_04.jpg"] = before.at("a.jpg");
  Tree after = snapshot(dir_ / "photos");
  after.erase(".tolvasp_detail.txt");
  EXPECT_EQ(after, expected) << testing::describe(after);

  // Reversed: the newest first, ties still in the walk's order.
  r = tool(
      {"-d", "-e", "-p", "^.*$", "-r", "{nr}", "--sort=-exif.date", "photos"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.err.find("20220701_090000_04.jpg -> photos/1.jpg\n"
                 "  [OK] photos/20211231_235959_03.jpg -> photos/2.jpg\n"
                 "  [OK] photos/20200102_030405_01.jpg -> photos/3.jpg\n"
                 "  [OK] photos/20200102_030405_02.jpg -> photos/4.jpg\n"),
      std::string::npos)
      << r.err;

  r = tool({"-u"});
  ASSERT_EQ(r.status, 0) << r.err;
  after = snapshot(dir_ / "photos");
  after.erase(".tolvasp_detail.txt");
  EXPECT_EQ(after, before) << testing::describe(after);
}

// Songs moved into artist and album folders made for them, then undone.
TEST_F(AttributesEndToEnd, MusicTreeIntoArtistAndAlbumFoldersAndUndone) {
  const struct {
    const char* name;
    const char* artist;
    const char* album;
  } kSongs[] = {
      {"one.mp3", "Ada", "First"},
      {"two.mp3", "Ada", "Second"},
      {"three.mp3", "Bo/Bea", "First"},
  };
  std::string code = "from mutagen.id3 import ID3, TPE1, TALB\n";
  for (const auto& s : kSongs) {
    copy("untagged.mp3", std::string("music/") + s.name);
    code += std::string("t = ID3()\nt.add(TPE1(encoding=3, text='") + s.artist +
            "'))\nt.add(TALB(encoding=3, text='" + s.album +
            "'))\nt.save('music/" + s.name + "')\n";
  }
  python(code);
  const Tree before = snapshot(dir_ / "music");
  RunResult r =
      tool({"-p", "^.*$", "-r", "{tag.artist}/{tag.album}/$0", "music"});
  ASSERT_EQ(r.status, 0) << r.err;
  Tree after = snapshot(dir_ / "music");
  after.erase(".tolvasp_detail.txt");
  const Tree expected = {
      {"Ada", "d"},
      {"Ada/First", "d"},
      {"Ada/First/one.mp3", before.at("one.mp3")},
      {"Ada/Second", "d"},
      {"Ada/Second/two.mp3", before.at("two.mp3")},
      {"Bo_Bea", "d"},
      {"Bo_Bea/First", "d"},
      {"Bo_Bea/First/three.mp3", before.at("three.mp3")},
  };
  EXPECT_EQ(after, expected) << testing::describe(after);
  r = tool({"-u"});
  ASSERT_EQ(r.status, 0) << r.err;
  after = snapshot(dir_ / "music");
  after.erase(".tolvasp_detail.txt");
  // The folders the run made stay behind, empty.
  for (const char* dir :
       {"Ada", "Ada/First", "Ada/Second", "Bo_Bea", "Bo_Bea/First"}) {
    after.erase(dir);
  }
  EXPECT_EQ(after, before) << testing::describe(after);
}

// --sort by name and natural order, by size, --nr-per-dir and --nr-step:
// each numbers the entries of the whole run in its order.
TEST_F(AttributesEndToEnd, CountersFollowTheOrderAskedFor) {
  writeFile(dir_ / "t/a/f10.txt", "1");
  writeFile(dir_ / "t/a/f9.txt", "333");
  writeFile(dir_ / "t/b/f2.txt", "22");
  const struct {
    std::vector<std::string> flags;
    std::string lines;
  } kCases[] = {
      {{"--sort", "natural"},
       "  [OK] t/a/f9.txt -> t/a/1.txt\n"
       "  [OK] t/a/f10.txt -> t/a/2.txt\n"
       "  [OK] t/b/f2.txt -> t/b/3.txt\n"},
      {{"--sort", "size"},
       "  [OK] t/a/f10.txt -> t/a/1.txt\n"
       "  [OK] t/b/f2.txt -> t/b/2.txt\n"
       "  [OK] t/a/f9.txt -> t/a/3.txt\n"},
      {{"--sort=-size", "--nr-step", "5", "-n", "0"},
       "  [OK] t/a/f9.txt -> t/a/0.txt\n"
       "  [OK] t/b/f2.txt -> t/b/5.txt\n"
       "  [OK] t/a/f10.txt -> t/a/10.txt\n"},
      {{"--sort", "size", "--nr-per-dir"},
       "  [OK] t/a/f10.txt -> t/a/1.txt\n"
       "  [OK] t/b/f2.txt -> t/b/1.txt\n"
       "  [OK] t/a/f9.txt -> t/a/2.txt\n"},
      {{"--nr-per-dir", "-N", "--nr-step", "2"},
       "  [OK] t/a/f9.txt -> t/a/1.txt\n"
       "  [OK] t/a/f10.txt -> t/a/3.txt\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flags.front());
    std::vector<std::string> args = {"-d",    "-R", "-e",  "-p",
                                     "^f.*$", "-r", "{nr}"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("t");
    RunResult r = tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.lines), std::string::npos) << r.err;
  }
}

// With directories renamed too, a sorted run numbers in its order and
// still moves each directory after what is in it.
TEST_F(AttributesEndToEnd, SortedRunMovesADirectoryAfterItsEntries) {
  writeFile(dir_ / "t/d/f.txt", "f");
  writeFile(dir_ / "t/d/g.txt", "g");
  RunResult r =
      tool({"-R", "-D", "-p", "^[dfg]", "-r", "{nr}_$0", "--sort=-name", "t"});
  ASSERT_EQ(r.status, 0) << r.err;
  Tree after = snapshot(dir_ / "t");
  after.erase(".tolvasp_detail.txt");
  const Tree expected = {
      {"1_d", "d"}, {"1_d/2_g.txt", "f:g"}, {"1_d/3_f.txt", "f:f"}};
  EXPECT_EQ(after, expected) << r.err << testing::describe(after);
  r = tool({"-u"});
  ASSERT_EQ(r.status, 0) << r.err;
  after = snapshot(dir_ / "t");
  after.erase(".tolvasp_detail.txt");
  const Tree before = {{"d", "d"}, {"d/f.txt", "f:f"}, {"d/g.txt", "f:g"}};
  EXPECT_EQ(after, before) << testing::describe(after);
}

// Two entries onto one name, known only once the sorted numbering is in:
// the second gets the code, as it would without --sort.
TEST_F(AttributesEndToEnd, SortedRunStillFindsTwoOntoOne) {
  writeFile(dir_ / "d/x1.txt", "1");
  writeFile(dir_ / "d/x2.txt", "22");
  writeFile(dir_ / "d/3.txt", "taken");
  RunResult r =
      tool({"-d", "-e", "-p", "^x.*$", "-r", "same", "--sort=-size", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  [OK] d/x2.txt -> d/same.txt\n"
                       "  [overwriting newly renamed path] d/x1.txt -> "
                       "d/same.txt\n"),
            std::string::npos)
      << r.err;
  r = tool({"-d", "-e", "-p", "^x.*$", "-r", "{nr}", "-n", "2", "--sort",
            "size", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("  [OK] d/x1.txt -> d/2.txt\n"
                       "  [new path existed] d/x2.txt -> d/3.txt\n"),
            std::string::npos)
      << r.err;
}

// A file the user may not read has no value, and the reason says so at
// every verbosity; one that is there but holds nothing says that instead.
TEST_F(AttributesEndToEnd, AnUnreadableFileHasNoValueAndSaysWhy) {
  copy("photo.jpg", "d/photo.jpg");
  copy("photo.jpg", "d/secret.jpg");
  ASSERT_EQ(::chmod((dir_ / "d/secret.jpg").c_str(), 0), 0);
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir_ / "d").c_str(), 65534, 65534), 0);
  for (const char* verbosity : {"0", "1", "2"}) {
    SCOPED_TRACE(verbosity);
    testing::RunOptions o;
    o.cwd = dir_.path();
    o.uid = 65534;
    RunResult r = testing::runTool(
        {"-d", "-v", verbosity, "-p", "^.*$", "-e", "-r", "{exif.model}", "d"},
        o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("  [missing value] d/secret.jpg: {exif.model}: "
                         "cannot open: Permission denied\n"),
              std::string::npos)
        << r.err;
  }
}

// Options that cannot be right end the run before it searches.
TEST_F(AttributesEndToEnd, RefusesMalformedVariablesAndSortKeys) {
  writeFile(dir_ / "d/a.txt", "a");
  const std::vector<std::vector<std::string>> kCases = {
      {"-r", "{tag.foo}"},
      {"-r", "{exif.date:%Y}{hash.sha256:x}"},
      {"-r", "{mtime:\\U%b}"},
      {"-r", "x", "--sort", "tag.foo"},
      {"-r", "x", "--sort", "bogus"},
      {"-r", "{nr}", "--nr-step", "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.back());
    std::vector<std::string> args = {"-p", "a"};
    args.insert(args.end(), c.begin(), c.end());
    args.push_back("d");
    RunResult r = tool(args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find("Searching"), std::string::npos) << r.err;
    EXPECT_TRUE(testing::exists(dir_ / "d/a.txt"));
  }
}

// The attributes of many files are read on threads; the report, its order
// and every code are those of a run on one processor.
TEST_F(AttributesEndToEnd, ThreadsReportAsOneThreadDoes) {
  const std::string taskset = testing::findProgram("taskset");
  ASSERT_FALSE(taskset.empty()) << "taskset (util-linux) is not installed";
  for (int i = 0; i < 600; ++i) {
    const std::string name = "big/f" + std::to_string(i) + ".txt";
    // Sizes repeat, so that ties keep the search's order and names collide;
    // text files have no picture date or model, so a fallback or a missing
    // value decides.
    writeFile(dir_ / name, std::string(static_cast<size_t>(i % 7 * 3), 'x'));
  }
  copy("photo.jpg", "big/photo.jpg");
  const std::vector<std::vector<std::string>> kRuns = {
      {"-r", "{size}_{nr}", "--sort", "size"},
      {"-r", "{size}"},
      {"-r", "{exif.date|size}_{hash.xxh64:4}", "--sort=-mtime"},
      {"-r", "{exif.model}_{nr}", "-o", "2"},
  };
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run[1]);
    std::vector<std::string> args = {"-d", "-v", "0", "-e", "-p", "^.*$"};
    args.insert(args.end(), run.begin(), run.end());
    args.push_back("big");
    RunResult threaded = tool(args);
    args.insert(args.begin(), {"-c", "0", testing::binaryPath()});
    testing::RunOptions o;
    o.cwd = dir_.path();
    o.env = {"TZ=UTC"};
    args.insert(args.begin(), taskset);
    RunResult single = testing::run(args, o);
    EXPECT_EQ(threaded.status, single.status);
    EXPECT_EQ(threaded.err, single.err);
    EXPECT_GT(threaded.err.size(), 600u * 20u);
  }
}

// A burst: 50 pictures taken in one second would all get one name.
// --fix-conflicts gives each its own, in the search's order, and undo puts
// every one back. Bytes after the picture tell the copies apart.
TEST_F(AttributesEndToEnd, AFiftyPictureBurstGetsFiftyNamesAndIsUndone) {
  Tree before;
  for (int i = 1; i <= 50; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "burst/IMG_%04d.jpg", i);
    copy("photo.jpg", name);
    const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string tail = "copy " + std::to_string(i);
    ASSERT_EQ(::write(fd, tail.data(), tail.size()),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  before = snapshot(dir_.path());
  const std::vector<std::string> args = {
      "-p",   ".+", "-r", "{exif.date:%Y%m%d_%H%M%S}", "-e", "--fix-conflicts",
      "burst"};
  std::vector<std::string> dry = args;
  dry.push_back("-d");
  RunResult r = tool(dry);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("  [OK] burst/IMG_0001.jpg -> "
                       "burst/20230501_102030.jpg\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  [OK] burst/IMG_0050.jpg -> "
                       "burst/20230501_102030 (50).jpg\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("50 path(s) to be renamed"), std::string::npos);
  EXPECT_EQ(snapshot(dir_.path()), before);

  std::vector<std::string> quiet = args;
  quiet.push_back("-q");
  r = tool(quiet);
  ASSERT_EQ(r.status, 0) << r.err;
  Tree after = snapshot(dir_.path());
  after.erase(".tolvasp_detail.txt");
  ASSERT_EQ(after.size(), 51u);  // the directory and 50 pictures
  for (int i = 1; i <= 50; ++i) {
    const std::string name =
        i == 1 ? "burst/20230501_102030.jpg"
               : "burst/20230501_102030 (" + std::to_string(i) + ").jpg";
    char old[32];
    std::snprintf(old, sizeof old, "burst/IMG_%04d.jpg", i);
    EXPECT_EQ(after[name], before[old]) << name;
  }
  r = tool({"-u", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(dir_.path()), before);
}

// -o 2 still leaves out an entry without a value while the others that
// share a name get suffixes.
TEST_F(AttributesEndToEnd, UnderOTwoAnEntryWithoutAValueIsStillLeftOut) {
  copy("photo.jpg", "p/a.jpg");
  copy("photo.jpg", "p/b.jpg");
  copy("plain.jpg", "p/c.jpg");
  RunResult r = tool({"-o", "2", "--fix-conflicts", "-p", ".+", "-r",
                      "{exif.date:%Y%m%d}", "-e", "-v", "1", "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("(will NOT be renamed)"), std::string::npos) << r.err;
  Tree after = snapshot(dir_.path());
  EXPECT_EQ(after.count("p/20230501.jpg"), 1u);
  EXPECT_EQ(after.count("p/20230501 (2).jpg"), 1u);
  EXPECT_EQ(after.count("p/c.jpg"), 1u);
  EXPECT_EQ(after.size(), 5u) << testing::describe(after);  // p/ and the log
}

}  // namespace
}  // namespace tolvasp
