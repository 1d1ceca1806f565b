/*
 * Checks what variables such as {exif.model} or {hash.md5} resolve to for real files, end to end:
 * the text is parsed, resolve walks its chain, and a FileReader fetches each term. Expected texts
 * cover found values as well as the exact reasons given for missing ones. Other tests use the
 * reader's counters to show that a source is read once and only when asked. The rest change the
 * surroundings, such as the time zone, the directory entry, standard input or the number of
 * threads, and check that the answers hold. The picture and audio tests share one directory of
 * generated files, made before the first of them runs.
 */
#include "app/tolvasp/attributes/reader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp::attributes {
namespace {

namespace tt = ::tolvasp::testing;

// Parses the variable that starts at offset 0. The length is dropped, so text after the variable
// would go unnoticed here, and a failed parse is reported but still returns v, letting the caller
// run on.
Variable parsed(const std::string& text) {
  Variable v;
  size_t length = 0;
  Status s = parseVariableAt(text, 0, &v, &length);
  EXPECT_TRUE(s.ok()) << text << ": " << s.message();
  return v;
}

// The media files of testdata/make_media.py, made once for all tests.
class Media : public ::testing::Test {
 protected:
  // Runs once for the suite, so the generator script starts a single time. dir_ is set before the
  // script runs, which lets the teardown delete the directory even when the assertion below ends
  // this function early.
  static void SetUpTestSuite() {
    dir_ = new tt::TempDir();
    tt::RunResult r =
        tt::run({"/usr/bin/python3",
                 TOLVASP_SOURCE_DIR "/testdata/make_media.py", dir_->path()});
    ASSERT_EQ(r.status, 0) << "making the media files failed (scripts/"
                              "install-deps installs what they need): "
                           << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return *dir_ / name; }

  // What text gives for the file name, or "missing: <reason>".
  static std::string expand(const std::string& name, const std::string& text) {
    // A new reader for each call, so no case sees what an earlier one cached. No sources are
    // named, which matters only to digests: they are then computed as they are asked for.
    FileReader reader(path(name));
    Resolution r = resolve(parsed(text), reader);
    return r.found ? r.text : "missing: " + r.reason;
  }

  // A pointer, since the directory has to live from the suite's setup to its teardown, and both
  // are static functions.
  static tt::TempDir* dir_;
};
tt::TempDir* Media::dir_ = nullptr;

// file is a name under the media directory for expectAll, and a path or a name in the test's own
// directory elsewhere. text is the whole expected result, with "missing: " before the reason where
// no value is expected.
struct Case {
  std::string file;
  std::string variable;
  std::string text;
};

// Takes expand as a pointer because it is a protected member of Media: the test bodies, which
// derive from Media, may name it, while this free function may not. EXPECT rather than ASSERT lets
// the remaining cases run after a mismatch.
void expectAll(const std::vector<Case>& cases,
               std::string (*expand)(const std::string&, const std::string&)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.variable);
    EXPECT_EQ(expand(c.file, c.variable), c.text);
  }
}

TEST_F(Media, Pictures) {
  expectAll(
      {
          {"photo.jpg", "{exif.model}", "_.._etc_x"},
          {"photo.jpg", "{exif.make}", "Canon"},
          {"photo.jpg", "{exif.date}", "2023-05-01"},
          {"photo.jpg", "{exif.date:%Y%m%d_%H%M%S}", "20230501_102030"},
          {"photo.jpg", "{exif.date:%Y/%m}", "2023/05"},
          {"photo.jpg", "{exif.iso}", "400"},
          {"photo.jpg", "{exif.iso:%05d}", "00400"},
          {"photo.jpg", "{exif.width}", "64"},
          {"photo.jpg", "{exif.height}", "48"},
          {"photo.jpg", "{exif:Exif.Photo.FNumber}", "F2.8"},
          {"photo.jpg", "{exif:Exif.Photo.ISOSpeedRatings}", "400"},
          // The lens name holds a slash of its own.
          {"photo.jpg", "{exif.lens}", "EF50mm f_1.8 STM"},
          {"photo.jpg", "{exif.make|exif.model}", "Canon"},
          // DateTimeDigitized when there is no DateTimeOriginal, then XMP.
          {"digitized.jpg", "{exif.date:%Y%m%d_%H%M%S}", "20210102_030405"},
          {"xmp.jpg", "{exif.date:%Y-%m-%d %H:%M:%S}", "2019-07-08 09:10:11"},
          // NUL padding and spaces trimmed.
          {"padded.jpg", "{exif.model}", "EOS R5"},
          {"model.png", "{exif.model}", "Model of png"},
          {"model.tif", "{exif.model}", "Model of tif"},
          {"model.webp", "{exif.model}", "Model of webp"},
          {"model.webp", "{exif.date:%m%d}", "0229"},
          {"model.png", "{exif.width}", "30"},
          // Past what is read into memory whole: the head of a JPEG that
          // holds all its metadata, a longer head, the file mapped.
          {"big.jpg", "{exif.model}", "Big"},
          {"big.jpg", "{exif.width}", "900"},
          {"bigmeta.jpg", "{exif.model}", "_.._etc_x"},
          {"hugemeta.jpg", "{exif.model}", "_.._etc_x"},
          {"big.tif", "{exif.model}", "Big TIFF"},
          // HEIF through the library's BMFF support.
          {"photo.heic", "{exif.model}", "_.._etc_x"},
          {"photo.heic", "{exif.date:%Y%m%d_%H%M%S}", "20230501_102030"},
      },
      expand);
}

// The reasons come from two places. The reader supplies "not in the file" and its like, while
// resolve itself says "empty" when a value exists but formats to nothing. A term's name is put
// before its reason only in a chain of several terms, as the last case shows.
TEST_F(Media, MissingPictureValues) {
  expectAll(
      {
          {"plain.jpg", "{exif.model}",
           "missing: {exif.model}: not in the file"},
          {"plain.jpg", "{exif.date}",
           "missing: {exif.date}: no date in the image's metadata"},
          {"plain.jpg", "{exif:Xmp.dc.title}",
           "missing: {exif:Xmp.dc.title}: not in the file"},
          {"blankdate.jpg", "{exif.model}", "missing: {exif.model}: empty"},
          {"blankdate.jpg", "{exif.date}",
           "missing: {exif.date}: no date in the image's metadata"},
          {"song.mp3", "{exif.model}",
           "missing: {exif.model}: not an image whose metadata can be read"},
          {"plain.jpg", "{exif.lens|exif.make}",
           "missing: {exif.lens|exif.make}: exif.lens: not in the file; "
           "exif.make: not in the file"},
      },
      expand);
}

TEST_F(Media, QuickTimeTimesAreUtcShownInLocalTime) {
  const char* old = getenv("TZ");
  // Copied, because the setenv calls below may overwrite or move the string that getenv returned.
  // After them, old serves only to tell whether TZ was set.
  const std::string saved = old != nullptr ? old : "";
  // In POSIX notation the sign counts west of UTC, so JST-9 is nine hours ahead: 22:13 on the 14th
  // becomes 07:13 on the 15th.
  setenv("TZ", "JST-9", 1);
  // initAttributeReading calls tzset only once per process, so a later change of TZ has to be made
  // known here.
  tzset();
  // The movie was made at 2023-11-14 22:13:20 UTC.
  EXPECT_EQ(expand("clip.mov", "{exif.date:%Y-%m-%d %H:%M}"),
            "2023-11-15 07:13");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(expand("clip.mov", "{exif.date:%Y-%m-%d %H:%M}"),
            "2023-11-14 22:13");
  // An EXIF time is used as written, whatever the zone.
  EXPECT_EQ(expand("photo.jpg", "{exif.date:%H:%M}"), "10:20");
  // A TZ that was unset is unset again and not left empty, as the two mean different zones: an
  // empty TZ is UTC, an unset one the system's default.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(Media, AudioTags) {
  expectAll(
      {
          {"song.mp3", "{tag.artist}", "Bad_Artist"},
          {"song.mp3", "{tag.album}", "_Album"},
          {"song.mp3", "{tag.title}", "Title"},
          {"song.mp3", "{tag.track}", "3"},
          {"song.mp3", "{tag.track:%02d}", "03"},
          {"song.mp3", "{tag.year}", "2021"},
          {"song.mp3", "{tag.genre}", "Jazz"},
          {"song.mp3", "{tag.albumartist}", "Various"},
          {"song.flac", "{tag.artist}", "Flac Artist"},
          {"song.flac", "{tag.track:%03d}", "007"},
          {"song.flac", "{tag.year}", "1999"},
          {"song.ogg", "{tag.artist}", "Ogg Artist"},
          {"song.opus", "{tag.artist}", "Opus Artist"},
          {"song.opus", "{tag.track:%02d}", "05"},
          {"song.m4a", "{tag.artist}", "M4A Artist"},
          {"song.m4a", "{tag.track}", "4"},
          {"song.ogg", "{tag.track}", "11"},
          {"song.ogg", "{tag.album}", "missing: {tag.album}: empty"},
          {"song.ogg", "{tag.album|tag.artist}", "Ogg Artist"},
          {"untagged.mp3", "{tag.artist}",
           "missing: {tag.artist}: not in the file"},
          {"photo.jpg", "{tag.artist}",
           "missing: {tag.artist}: not an audio file whose tags can be read"},
      },
      expand);
}

TEST_F(Media, ContentIsReadOnceWhateverTheVariables) {
  FileReader reader(path("photo.jpg"),
                    kSourceExif | kSourceSha256 | kSourceMd5 | kSourceStat);
  // {tag.artist} fails on a JPEG, yet it shares the one open with the rest. {hash.sha256} computes
  // MD5 in the same pass, because the constructor was told of both, so {hash.md5} finds its digest
  // already done.
  for (const char* v :
       {"{exif.model}", "{exif.make}", "{exif.date}", "{tag.artist}",
        "{hash.sha256}", "{hash.md5}", "{mtime}", "{size}", "{exif.iso}"}) {
    resolve(parsed(v), reader);
  }
  EXPECT_EQ(reader.statReads(), 1);
  EXPECT_EQ(reader.contentOpens(), 1);
  EXPECT_EQ(reader.digestReads(), 1);
}

// A JPEG's metadata is read from its head, whatever its size, when the
// head holds all of it; other large files are mapped.
TEST_F(Media, LargeFilesAreReadFromTheirHeadOrMapped) {
  // A file of at most 256 KiB is never mapped. Above that, one that is not a JPEG is mapped, and
  // so is a JPEG whose scan needs more than the first 1 MiB. Otherwise the head grows by at least
  // doubling: with 64 KiB read and 70000 bytes needed, the next read reaches 128 KiB, file size
  // permitting.
  for (auto [name, mapped] :
       std::vector<std::pair<std::string, bool>>{{"photo.jpg", false},
                                                 {"big.jpg", false},
                                                 {"bigmeta.jpg", false},
                                                 {"hugemeta.jpg", true},
                                                 {"big.tif", true},
                                                 {"model.tif", false}}) {
    SCOPED_TRACE(name);
    FileReader reader(path(name));
    // The lookup has to come first, since the choice between head and mapping is made while the
    // image is loaded; before that imageMapped is false.
    ASSERT_TRUE(resolve(parsed("{exif.model}"), reader).found);
    EXPECT_EQ(reader.imageMapped(), mapped);
  }
}

TEST_F(Media, OnlyWhatIsAskedIsRead) {
  FileReader reader(path("photo.jpg"), kSourceStat);
  Resolution r = resolve(parsed("{size}"), reader);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.text, std::to_string(tt::readFile(path("photo.jpg")).size()));
  // Size and modification time come from the same statx, so neither needs the content opened.
  resolve(parsed("{mtime}"), reader);
  EXPECT_EQ(reader.contentOpens(), 0);
  EXPECT_EQ(reader.digestReads(), 0);
}

TEST(Digests, KnownDigests) {
  tt::TempDir dir;
  tt::writeFile(dir / "abc", "abc");
  tt::writeFile(dir / "empty", "");
  const std::vector<Case> cases = {
      {"abc", "{hash.sha256}",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc", "{hash.md5}", "900150983cd24fb0d6963f7d28e17f72"},
      {"abc", "{hash.xxh64}", "44bc2cf5ad770999"},
      {"abc", "{hash.sha256:8}", "ba7816bf"},
      {"abc", "{hash.md5:1}", "9"},
      {"empty", "{hash.sha256}",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"empty", "{hash.md5}", "d41d8cd98f00b204e9800998ecf8427e"},
      {"empty", "{hash.xxh64}", "ef46db3751d8e999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.variable);
    // With no sources given, the digest asked for is the only one computed. A number after the
    // colon keeps that many leading hex digits: 8 of "ba7816bf8f01..." gives "ba7816bf".
    FileReader reader(dir / c.file);
    Resolution r = resolve(parsed(c.variable), reader);
    ASSERT_TRUE(r.found) << r.reason;
    EXPECT_EQ(r.text, c.text);
  }
}

// Across reads of more than one buffer, against the system's own tools.
TEST(Digests, LargeFileMatchesCoreutils) {
  tt::TempDir dir;
  std::string content;
  // Grows to at least 3 MiB (3145728 bytes) as "0,7919,15838,...". The numbers keep rising, so no
  // block repeats, and a buffer skipped, hashed twice or taken out of order would change the
  // digest.
  for (int64_t i = 0; content.size() < 3u << 20; ++i) {
    content += std::to_string(i * 7919) + ",";
  }
  tt::writeFile(dir / "big", content);
  FileReader reader(dir / "big", kSourceSha256 | kSourceMd5);
  for (const char* tool : {"sha256sum", "md5sum"}) {
    SCOPED_TRACE(tool);
    tt::RunResult r = tt::run({tt::findProgram(tool), dir / "big"});
    ASSERT_EQ(r.status, 0) << r.err;
    Resolution got = resolve(
        parsed(std::string(tool) == "md5sum" ? "{hash.md5}" : "{hash.sha256}"),
        reader);
    ASSERT_TRUE(got.found) << got.reason;
    // The tools print the digest, then spaces and the file name; only what precedes the first
    // space is compared.
    EXPECT_EQ(got.text, r.out.substr(0, r.out.find(' ')));
  }
  // Two digests were resolved but the content was read once, as both were named to the
  // constructor.
  EXPECT_EQ(reader.digestReads(), 1);
}

TEST_F(Media, LinksFifosDevicesAndDirectoriesAreNotRead) {
  tt::TempDir dir;
  tt::makeSymlink(path("photo.jpg"), dir / "link.jpg");
  ASSERT_EQ(mkfifo((dir / "fifo.jpg").c_str(), 0644), 0);
  tt::makeDirs(dir / "sub.jpg");
  const std::vector<Case> cases = {
      {dir / "link.jpg", "{exif.model}",
       "missing: {exif.model}: not a regular file: a symbolic link"},
      {dir / "link.jpg", "{hash.md5}",
       "missing: {hash.md5}: not a regular file: a symbolic link"},
      // A FIFO without a writer would block an open without O_NONBLOCK, and
      // a read for ever.
      {dir / "fifo.jpg", "{exif.model}",
       "missing: {exif.model}: not a regular file: a FIFO"},
      {dir / "fifo.jpg", "{tag.artist}",
       "missing: {tag.artist}: not a regular file: a FIFO"},
      {dir / "sub.jpg", "{hash.sha256}",
       "missing: {hash.sha256}: not a regular file: a directory"},
      {"/dev/null", "{exif.model}",
       "missing: {exif.model}: not a regular file: a character device"},
      {dir / "none.jpg", "{exif.model}",
       "missing: {exif.model}: cannot stat: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.variable);
    // The statx does not follow links, so each of these is turned away by its type, or by the
    // failed statx, before any open.
    FileReader reader(c.file);
    Resolution r = resolve(parsed(c.variable), reader);
    EXPECT_EQ(r.found ? r.text : "missing: " + r.reason, c.text);
  }
  // The times and size of a link are its own.
  struct stat st;
  ASSERT_EQ(lstat((dir / "link.jpg").c_str(), &st), 0);
  FileReader link(dir / "link.jpg");
  Resolution size = resolve(parsed("{size}"), link);
  ASSERT_TRUE(size.found);
  EXPECT_EQ(size.text, std::to_string(st.st_size));
  EXPECT_EQ(link.contentOpens(), 0);
}

// An entry replaced between its stat and the open of its content is not
// read as what it has become.
TEST_F(Media, EntryReplacedAfterItsStat) {
  tt::TempDir dir;
  for (const std::string now : {"fifo", "other file"}) {
    SCOPED_TRACE(now);
    // Clears what the round before left behind. After the "fifo" round that is a FIFO, and opening
    // it to write the photo could wait for a reader. In the first round there is nothing to remove
    // and the failure is ignored.
    unlink((dir / "photo.jpg").c_str());
    tt::writeFile(dir / "photo.jpg", tt::readFile(path("photo.jpg")));
    FileReader reader(dir / "photo.jpg");
    // Asking for the size makes the reader do its statx now and keep it; the later open is
    // compared with that.
    ASSERT_TRUE(resolve(parsed("{size}"), reader).found);
    if (now == "fifo") {
      ASSERT_EQ(mkfifo((dir / "new").c_str(), 0644), 0);
    } else {
      // The same bytes, so only the file's identity can give the swap away. It is made while the
      // old file still exists, so the two cannot share an inode number.
      tt::writeFile(dir / "new", tt::readFile(path("photo.jpg")));
    }
    ASSERT_EQ(rename((dir / "new").c_str(), (dir / "photo.jpg").c_str()), 0);
    Resolution r = resolve(parsed("{exif.model}"), reader);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.reason, now == "fifo"
                            ? "{exif.model}: not a regular file: a FIFO"
                            : "{exif.model}: the file was replaced while it "
                              "was read");
  }
}

// exiv2 reads standard input for a path "-"; the reader gives it bytes.
TEST_F(Media, FileNamedDashIsNotStandardInput) {
  tt::TempDir dir;
  tt::writeFile(dir / "-", tt::readFile(path("photo.jpg")));
  const std::string got = tt::inChild({}, [&] {
    // Standard input that never ends: a read of it would hang, so the
    // alarm ends the child.
    int fds[2];
    // The write end, fds[1], stays open, so a read of standard input would block and not see an
    // end of file.
    if (pipe(fds) != 0 || dup2(fds[0], 0) < 0) {
      return std::string("no pipe");
    }
    alarm(20);
    // The reader must be given exactly "-", as a path with a directory in front would not show the
    // case, so the child moves to where the file is.
    tt::ScopedChdir cd(dir.path());
    FileReader reader("-");
    Resolution r = resolve(parsed("{exif.model}"), reader);
    return r.found ? r.text : r.reason;
  });
  EXPECT_EQ(got, "_.._etc_x");
}

TEST_F(Media, MtimeInLocalTime) {
  tt::TempDir dir;
  tt::writeFile(dir / "f", "x");
  // 2023-11-14 22:13:20 UTC
  const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  const char* old = getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "JST-9", 1);
  tzset();
  {
    FileReader reader(dir / "f");
    EXPECT_EQ(resolve(parsed("{mtime:%Y%m%d_%H%M%S}"), reader).text,
              "20231115_071320");
    // No EXIF date: the chain falls back to the file's time, in the
    // chain's format.
    FileReader photo(path("plain.jpg"));
    // Setting the time after the reader is built still works, because nothing is read before the
    // first lookup.
    ASSERT_EQ(utimensat(AT_FDCWD, path("plain.jpg").c_str(), times, 0), 0);
    EXPECT_EQ(resolve(parsed("{exif.date|mtime:%Y%m%d}"), photo).text,
              "20231115");
  }
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(Media, BirthTimeWhereTheFileSystemHasIt) {
  struct statx stx;
  ASSERT_EQ(statx(AT_FDCWD, path("photo.jpg").c_str(), AT_SYMLINK_NOFOLLOW,
                  STATX_BTIME, &stx),
            0);
  FileReader reader(path("photo.jpg"));
  Resolution r = resolve(parsed("{btime:%s}"), reader);
  // The mask tells whether the file system supplied a birth time, so the test follows either
  // outcome. %s gives seconds since the epoch, which compare directly with tv_sec.
  if ((stx.stx_mask & STATX_BTIME) != 0) {
    ASSERT_TRUE(r.found) << r.reason;
    EXPECT_EQ(r.text, std::to_string(stx.stx_btime.tv_sec));
  } else {
    EXPECT_EQ(r.reason, "{btime:%s}: no birth time on this file system");
  }
}

// Readers of different files on several threads at once give what one
// thread gives.
TEST_F(Media, ManyThreadsAtOnce) {
  const std::vector<std::pair<std::string, std::string>> work = {
      {"photo.jpg", "{exif.model}_{exif.date:%Y%m%d}"},
      {"xmp.jpg", "{exif.date:%H%M%S}"},
      {"model.tif", "{exif.model}"},
      {"model.png", "{exif.model}"},
      {"photo.heic", "{exif.make}"},
      {"song.mp3", "{tag.artist}"},
      {"song.flac", "{tag.artist}"},
      {"song.ogg", "{tag.track}"},
      {"photo.jpg", "{hash.xxh64}"},
  };
  // Resolves the variables in the text and ends each result with "|"; literal text between them is
  // dropped, so the first entry gives "_.._etc_x|20230501|" without its underscore separator.
  auto expandAll = [&](const std::pair<std::string, std::string>& w) {
    std::vector<Found> found;
    EXPECT_TRUE(findVariables(w.second, &found).ok());
    FileReader reader(path(w.first), sourcesOf(found));
    std::string out;
    for (const Found& f : found) {
      Resolution r = resolve(f.var, reader);
      out += r.found ? r.text : r.reason;
      out += "|";
    }
    return out;
  };
  std::vector<std::string> expected;
  // Worked out on one thread before the others start; afterwards the threads only read this
  // vector.
  for (const auto& w : work) {
    expected.push_back(expandAll(w));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Thread t starts at entry t and steps through the nine in turn, so different files are in
        // progress together while the same file also comes up on several threads.
        const size_t k = static_cast<size_t>(t + i) % work.size();
        if (expandAll(work[k]) != expected[k]) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // Fixed texts as well, since comparing the threads with the single run alone would pass if both
  // were wrong in the same way.
  EXPECT_EQ(expected[0], "_.._etc_x|20230501|");
  EXPECT_EQ(expected[5], "Bad_Artist|");
}

}  // namespace
}  // namespace tolvasp::attributes
