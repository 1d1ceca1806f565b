#include "inputopen/inputopen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inputopen/gzip_reader.h"
#include "inputopen/testutil.h"
#include "testing/testing.h"

namespace tolvasp::inputopen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::decodeBytes;
using testutil::readAll;
using testutil::shell;
using testutil::StringSource;

// "key<i>\tvalue <i*i>\n" lines, n of them.
std::string kvLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "key" + std::to_string(i) + "\tvalue " +
           std::to_string(static_cast<long long>(i) * i) + "\n";
  }
  return out;
}

struct Format {
  const char* name;
  const char* cmd;   // compresses standard input to standard output
  size_t signature;  // length of its signature
  bool checked;      // every damaged byte is detected or harmless
};

const Format kFormats[] = {
    {"gzip", "gzip -c", 2, true},
    {"zstd", "zstd -q -c", 4, true},
    {"xz", "xz -c", 6, true},
    {"bzip2", "bzip2 -c", 3, true},
    {"lz4", "lz4 -q -c", 4, true},
    // The legacy format carries no checksum at all.
    {"lz4-legacy", "lz4 -q -l -c", 4, false},
};

// Opens name and reads it to the end; the first failure wins, Close's too.
Status openAll(const std::string& name, std::string* out) {
  out->clear();
  std::unique_ptr<Reader> r;
  Status s = Ropen(name, &r);
  if (!s.ok()) {
    return s;
  }
  s = readAll(r.get(), out);
  Status c = r->Close();
  return s.ok() ? c : s;
}

// ---- Formats
// ------------------------------------------------------------------

TEST(Formats, DecodeWhatTheToolsMake) {
  const std::string kSmall = "a\tb\nc\td\n";
  const std::string big = kvLines(60000);  // about 1.5 MB
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    for (const std::string* text : {&kSmall, &big}) {
      std::string data = shell(f.cmd, *text);
      std::string out;
      ASSERT_OK(decodeBytes(data, &out));
      EXPECT_TRUE(out == *text) << "got " << out.size() << " bytes";
      // Odd input pieces move every boundary of the decoder's input.
      ASSERT_OK(decodeBytes(data, &out, 997));
      EXPECT_TRUE(out == *text) << "got " << out.size() << " bytes";
    }
  }
}

TEST(Formats, EmptyDataIsNoContent) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    std::string out;
    Status s = decodeBytes(shell(f.cmd, ""), &out);
    EXPECT_TRUE(s.isNoContent()) << s.message();
    EXPECT_EQ(s.message(), "rudlix: no content");
  }
}

TEST(Formats, TruncatedAtEveryLengthFails) {
  const std::string kText = "alpha\tone\nbeta\ttwo\ngamma\tthree\n";
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    std::string data = shell(f.cmd, kText);
    for (size_t len = 0; len < data.size(); ++len) {
      SCOPED_TRACE(len);
      std::string prefix = data.substr(0, len);
      std::string out;
      Status s = decodeBytes(prefix, &out);
      if (len == 0) {
        EXPECT_TRUE(s.isNoContent()) << s.message();
      } else if (len < f.signature) {
        // Too short to be recognised: plain text.
        EXPECT_OK(s);
        EXPECT_EQ(out, prefix);
      } else {
        // All of the text may have come through before the damage showed;
        // what matters is that the read does not end as if all were well.
        EXPECT_FALSE(s.ok()) << "read " << out.size() << " bytes";
        EXPECT_TRUE(s.isCorruption() || s.isNoContent()) << s.message();
      }
    }
  }
}

TEST(Formats, DamagedBytesFailOrChangeNothing) {
  const std::string kText = "alpha\tone\nbeta\ttwo\ngamma\tthree\n";
  for (const Format& f : kFormats) {
    if (!f.checked) {
      continue;
    }
    SCOPED_TRACE(f.name);
    std::string data = shell(f.cmd, kText);
    int errors = 0;
    for (size_t pos = f.signature; pos < data.size(); ++pos) {
      SCOPED_TRACE(pos);
      std::string damaged = data;
      damaged[pos] ^= 0x55;
      std::string out;
      Status s = decodeBytes(damaged, &out);
      if (s.ok()) {
        // Only fields that do not matter (a time stamp, a flag) may change.
        EXPECT_EQ(out, kText);
      } else {
        ++errors;
        EXPECT_FALSE(s.message().empty());
      }
    }
    EXPECT_GT(errors, static_cast<int>(data.size() - f.signature) / 2);
  }
}

TEST(Formats, TrailingGarbageFails) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    std::string data = shell(f.cmd, "payload\n") + "this is not compressed";
    std::string out;
    Status s = decodeBytes(data, &out);
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(s.isCorruption()) << s.message();
  }
}

TEST(Formats, ConcatenatedStreamsReadAsOne) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    std::string data = shell(f.cmd, "first\n") + shell(f.cmd, "second\n");
    std::string out;
    ASSERT_OK(decodeBytes(data, &out));
    EXPECT_EQ(out, "first\nsecond\n");
  }
}

TEST(Formats, Lz4FrameAndLegacyStreamsMix) {
  std::string data = shell("lz4 -q -l -c", "legacy\n") +
                     shell("lz4 -q -c", "frame\n") +
                     shell("lz4 -q -l -c", "legacy again\n");
  std::string out;
  ASSERT_OK(decodeBytes(data, &out));
  EXPECT_EQ(out, "legacy\nframe\nlegacy again\n");
}

TEST(Formats, Lz4LegacyWithManyBlocks) {
  // Legacy blocks hold 8 MiB each: this needs two.
  std::string text = kvLines(400000);
  ASSERT_GT(text.size(), size_t{9} << 20);
  std::string out;
  ASSERT_OK(decodeBytes(shell("lz4 -q -l -c", text), &out));
  EXPECT_TRUE(out == text) << "got " << out.size() << " bytes";
}

TEST(Formats, Lz4LegacyDamagedBlockSize) {
  std::string data = shell("lz4 -q -l -c", "payload payload payload\n");
  ASSERT_GE(data.size(), 8u);
  struct Case {
    uint32_t size;
    const char* error;
  };
  const Case kCases[] = {
      {0, "lz4: corrupt legacy block"},
      {1000, "lz4: unexpected end of input"},
      {0xFFFFFFF0, "lz4: data after the end of a frame is not an lz4 frame"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    std::string damaged = data;
    for (int i = 0; i < 4; ++i) {
      damaged[4 + i] = static_cast<char>(c.size >> (8 * i));
    }
    std::string out;
    EXPECT_EQ(decodeBytes(damaged, &out).message(), c.error);
  }
}

// ---- Detection and the byte-order mark
// ---------------------------------------

TEST(Detection, ShortOrLookalikeData) {
  struct Case {
    std::string data;
    std::string want;  // read back when the open succeeds
    bool corrupt;      // fails as damaged compressed data
  };
  const Case kCases[] = {
      {"a", "a", false},
      {"\x1f", "\x1f", false},
      {"BZ", "BZ", false},
      {"\x28\xb5\x2f", "\x28\xb5\x2f", false},
      {"\xfd"
       "7zXZ",
       "\xfd"
       "7zXZ",
       false},
      {"\x04\x22\x4d", "\x04\x22\x4d", false},
      {"plain text\n", "plain text\n", false},
      {"\x1f\x8bnot gzip at all", "", true},
      {"BZh", "", true},
      {"BZh91AY&SY", "", true},
      {"\x28\xb5\x2f\xfd", "", true},
      {std::string("\xfd"
                   "7zXZ\0",
                   6),
       "", true},
      {"\x04\x22\x4d\x18", "", true},
      {"\x02\x21\x4c\x18", "", false},  // a legacy frame of no blocks
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    std::string out;
    Status s = decodeBytes(c.data, &out);
    if (c.corrupt) {
      EXPECT_TRUE(s.isCorruption()) << s.message();
    } else if (c.want.empty()) {
      EXPECT_TRUE(s.isNoContent()) << s.message();
    } else {
      ASSERT_OK(s);
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(Detection, ByContentNeverByName) {
  testing::TempDir dir;
  testing::writeFile(dir / "plain.gz", "a\tb\n");
  testing::writeFile(dir / "packed.txt", shell("gzip -c", "c\td\n"));
  testing::writeFile(dir / "packed", shell("xz -c", "e\tf\n"));
  std::string out;
  ASSERT_OK(openAll(dir / "plain.gz", &out));
  EXPECT_EQ(out, "a\tb\n");
  ASSERT_OK(openAll(dir / "packed.txt", &out));
  EXPECT_EQ(out, "c\td\n");
  ASSERT_OK(openAll(dir / "packed", &out));
  EXPECT_EQ(out, "e\tf\n");
}

TEST(ByteOrderMark, LeadingMarkIsDropped) {
  const std::string kBom = "\xEF\xBB\xBF";
  struct Case {
    std::string data;
    std::string want;
  };
  const Case kCases[] = {
      {kBom + "a\tb\n", "a\tb\n"},
      {kBom, ""},  // opens, then reads as empty
      {kBom + kBom + "x", kBom + "x"},
      {"\xEF\xBB", "\xEF\xBB"},
      {"\xEF\xBBx", "\xEF\xBBx"},
      {"\xFFx", "\xFFx"},
      {"x" + kBom, "x" + kBom},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.data));
    std::string out;
    ASSERT_OK(decodeBytes(c.data, &out));
    EXPECT_EQ(out, c.want);
    // The same after decompression.
    ASSERT_OK(decodeBytes(shell("gzip -c", c.data), &out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(ByteOrderMark, EmptyDataIsNoContent) {
  std::string out;
  Status s = decodeBytes("", &out);
  EXPECT_TRUE(s.isNoContent());
  EXPECT_EQ(s.message(), kNoContentMessage);
}

// ---- Buf and Reader
// ------------------------------------------------------------

TEST(Buf, SourceErrorComesAfterTheData) {
  Status boom = Status::error(ErrorKind::kIOError, "read test: boom", EIO);
  const std::string kText = "line one\nline two\npartial";
  for (bool packed : {false, true}) {
    SCOPED_TRACE(packed);
    std::string data = packed ? shell("gzip -c", kText) : kText;
    if (packed) {
      data.resize(data.size() - 8);  // no trailer: the read must hit boom
    }
    std::unique_ptr<Source> src = std::make_unique<StringSource>(data, 5, boom);
    std::unique_ptr<Reader> r;
    ASSERT_OK(Buf(&src, &r));
    std::string out;
    Status s = readAll(r.get(), &out);
    EXPECT_EQ(s.message(), "read test: boom");
    EXPECT_EQ(s.sys_errno(), EIO);
    EXPECT_EQ(out, kText);
    // Sticky.
    std::string line;
    bool eof = false;
    EXPECT_EQ(r->readString('\n', &line, &eof).message(), "read test: boom");
  }
}

TEST(Buf, FailureLeavesTheSourceWithTheCaller) {
  std::unique_ptr<Source> src = std::make_unique<StringSource>("");
  Source* raw = src.get();
  std::unique_ptr<Reader> r;
  EXPECT_TRUE(Buf(&src, &r).isNoContent());
  EXPECT_EQ(src.get(), raw);
  EXPECT_EQ(static_cast<StringSource*>(raw)->closes(), 0);
  EXPECT_EQ(r, nullptr);
}

TEST(Buf, ReaderClosesTheSourceOnce) {
  auto owned = std::make_unique<StringSource>("x\n");
  StringSource* raw = owned.get();
  std::unique_ptr<Source> src = std::move(owned);
  std::unique_ptr<Reader> r;
  ASSERT_OK(Buf(&src, &r));
  EXPECT_EQ(raw->closes(), 0);
  EXPECT_OK(r->Close());
  EXPECT_OK(r->Close());
  // Reading after Close fails instead of touching freed buffers.
  std::string line;
  bool eof = false;
  EXPECT_EQ(r->readString('\n', &line, &eof).message(),
            "rudlix: read from a closed reader");
}

TEST(Reader, LinesAcrossBufferBoundaries) {
  std::string longline(3 * kBufferSize + 17, 'x');
  std::string data = "short\n" + longline + "\n\nlast without newline";
  for (const std::string& input : {data, shell("zstd -q -c", data)}) {
    for (size_t chunk : {size_t{1} << 20, size_t{4093}}) {
      std::unique_ptr<Source> src =
          std::make_unique<StringSource>(input, chunk);
      std::unique_ptr<Reader> r;
      ASSERT_OK(Buf(&src, &r));
      std::vector<std::string> lines;
      bool eof = false;
      while (!eof) {
        std::string line;
        ASSERT_OK(r->readString('\n', &line, &eof));
        lines.push_back(line);
      }
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0], "short\n");
      EXPECT_TRUE(lines[1] == longline + "\n") << lines[1].size();
      EXPECT_EQ(lines[2], "\n");
      EXPECT_EQ(lines[3], "last without newline");
      // After the end, more ends.
      std::string_view v = "junk";
      ASSERT_OK(r->readStringView('\n', &v, &eof));
      EXPECT_TRUE(eof);
      EXPECT_EQ(v, "");
      EXPECT_OK(r->Close());
    }
  }
}

TEST(Reader, PeekAndRead) {
  std::unique_ptr<Source> src = std::make_unique<StringSource>("abcdef", 2);
  std::unique_ptr<Reader> r;
  ASSERT_OK(Buf(&src, &r));
  std::string_view v;
  ASSERT_OK(r->peek(4, &v));
  EXPECT_EQ(v, "abcd");
  char buf[3];
  size_t got = 0;
  ASSERT_OK(r->Read(buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "abc");
  ASSERT_OK(r->peek(10, &v));  // shorter: the input ends
  EXPECT_EQ(v, "def");
}

class StringWriter : public Writer {
 public:
  Status write(std::string_view data) override {
    out.append(data);
    return Status();
  }
  std::string out;
};

TEST(Reader, WriteToCopiesEverything) {
  std::string text = kvLines(20000);
  for (const std::string& input :
       {text, shell("gzip -c", text) + shell("gzip -c", "tail\n")}) {
    std::unique_ptr<Source> src = std::make_unique<StringSource>(input);
    std::unique_ptr<Reader> r;
    ASSERT_OK(Buf(&src, &r));
    std::string first;
    bool eof = false;
    ASSERT_OK(r->readString('\n', &first, &eof));
    StringWriter w;
    uint64_t n = 0;
    ASSERT_OK(r->WriteTo(&w, &n));
    EXPECT_EQ(n, w.out.size());
    std::string want = input == text ? text : text + "tail\n";
    EXPECT_TRUE(first + w.out == want);
    EXPECT_OK(r->Close());
  }
}

// ---- Names: files, "~", errors ---------------------------------------------

TEST(Ropen, FileErrors) {
  testing::TempDir dir;
  testing::makeDirs(dir / "sub");
  std::string out;

  Status s = openAll("", &out);
  EXPECT_EQ(s.message(), "rudlix: empty input path");

  s = openAll(dir / "missing", &out);
  EXPECT_TRUE(s.isNotFound()) << s.message();
  EXPECT_EQ(s.message(),
            "stat " + (dir / "missing") + ": No such file or directory");

  s = openAll(dir / "sub", &out);
  EXPECT_EQ(s.message(), kDirectoryMessage);

  // Only the exact lower-case prefixes mean HTTP.
  testing::ScopedChdir cd(dir.path());
  testing::writeFile(dir / "HTTP:/x", "upper\n");
  ASSERT_OK(openAll("HTTP://x", &out));
  EXPECT_EQ(out, "upper\n");
}

TEST(Ropen, PermissionDeniedPassesThrough) {
  testing::TempDir dir;
  std::string path = dir / "secret";
  testing::writeFile(path, "k\tv\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // As root the open would succeed: try as an unprivileged user.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(2);
    }
    std::unique_ptr<Reader> r;
    Status s = Ropen(path, &r);
    bool good = s.sys_errno() == EACCES &&
                s.message() == "open " + path + ": Permission denied";
    _exit(good ? 0 : 1);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
}

std::string homeOf(uid_t uid) {
  passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_dir : "";
}

TEST(ExpandUser, TildeForms) {
  std::string home = homeOf(getuid());
  ASSERT_FALSE(home.empty());
  std::string root_home = homeOf(0);
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"~", home},
      {"~/", home},
      {"~/kv.txt", home + "/kv.txt"},
      {"~/a/b/", home + "/a/b/"},
      {"~root", root_home},
      {"~root/x", root_home + "/x"},
      {"a~b", "a~b"},
      {"/x/~/y", "/x/~/y"},
      {"./~", "./~"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string out;
    ASSERT_OK(ExpandUser(c.in, &out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(ExpandUser, UnknownUserFails) {
  std::string out;
  Status s = ExpandUser("~tolvasp-no-such-user/kv", &out);
  EXPECT_TRUE(s.isNotFound());
  EXPECT_EQ(s.message(), "user: unknown user tolvasp-no-such-user");
  // And the opener passes the lookup error through.
  EXPECT_EQ(openAll("~tolvasp-no-such-user/kv", &out).message(), s.message());
}

TEST(ExpandUser, OpenerReadsTheExpandedPath) {
  std::string home = homeOf(getuid());
  struct stat st;
  if (home.empty() || stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    GTEST_SKIP() << "no home directory";
  }
  // "~/../../<scratch dir>/f" walks from the home directory to the file.
  testing::TempDir dir;
  testing::writeFile(dir / "f", "via tilde\n");
  std::string up;
  for (char c : home) {
    if (c == '/') {
      up += "../";
    }
  }
  std::string out;
  ASSERT_OK(openAll("~/" + up + dir.path().substr(1) + "/f", &out));
  EXPECT_EQ(out, "via tilde\n");
}

// ---- Standard input
// ---------------------------------------------------------------

// Puts fd on standard input for the scope; restores the old one after.
class ScopedStdin {
 public:
  explicit ScopedStdin(int fd) : saved_(dup(0)) {
    dup2(fd, 0);
    close(fd);
  }
  ~ScopedStdin() {
    if (saved_ >= 0) {
      dup2(saved_, 0);
      close(saved_);
    } else {
      close(0);
    }
  }

 private:
  int saved_;
};

int pipeWith(const std::string& data) {
  int p[2];
  if (pipe(p) != 0) {
    return -1;
  }
  if (write(p[1], data.data(), data.size()) !=
      static_cast<ssize_t>(data.size())) {
    return -1;
  }
  close(p[1]);
  return p[0];
}

TEST(Stdin, PipeIsRead) {
  for (const std::string& data :
       {std::string("k\tv\n"), shell("bzip2 -c", "k\tv\n")}) {
    int fd = pipeWith(data);
    ASSERT_GE(fd, 0);
    ScopedStdin in(fd);
    EXPECT_TRUE(IsStdin());
    std::string out;
    ASSERT_OK(openAll("-", &out));
    EXPECT_EQ(out, "k\tv\n");
    // Closing the Reader closed standard input too.
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
  }
}

TEST(Stdin, RedirectedFileIsRead) {
  testing::TempDir dir;
  testing::writeFile(dir / "kv", "a\tb\n");
  int fd = open((dir / "kv").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ScopedStdin in(fd);
  std::string out;
  ASSERT_OK(openAll("-", &out));
  EXPECT_EQ(out, "a\tb\n");
}

TEST(Stdin, EmptyPipeIsNoContentAndStaysOpen) {
  int fd = pipeWith("");
  ASSERT_GE(fd, 0);
  ScopedStdin in(fd);
  std::string out;
  EXPECT_TRUE(openAll("-", &out).isNoContent());
  EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST(Stdin, TerminalOrNullDeviceIsNotDetected) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::vector<int> fds = {open(ptsname(master), O_RDWR | O_NOCTTY),
                          open("/dev/null", O_RDONLY)};
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    ScopedStdin in(fd);
    EXPECT_FALSE(IsStdin());
    std::string out;
    EXPECT_EQ(openAll("-", &out).message(), "stdin not detected");
  }
  close(master);
}

// ---- Commands
// -----------------------------------------------------------------

TEST(Ropen, CommandOutputIsTheInput) {
  std::string out;
  ASSERT_OK(openAll("|printf 'a\\tb\\nc\\td\\n'", &out));
  EXPECT_EQ(out, "a\tb\nc\td\n");

  testing::TempDir dir;
  testing::writeFile(dir / "kv.gz", shell("gzip -c", "z\t1\n"));
  ASSERT_OK(openAll("|cat '" + (dir / "kv.gz") + "'", &out));
  EXPECT_EQ(out, "z\t1\n");
}

TEST(Ropen, FailedCommandIsAnError) {
  struct Case {
    const char* name;
    const char* error;
  };
  const Case kCases[] = {
      {"|false", "command \"false\": exit status 1"},
      {"|sh -c 'exit 7'", "command \"sh\": exit status 7"},
      {"|", "rudlix: empty command"},
      {"|''", "rudlix: empty command"},
      {"|printf 'x", "rudlix: unterminated quote in command"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(openAll(c.name, &out).message(), c.error);
  }
  std::string out;
  Status s = openAll("|tolvasp-no-such-program", &out);
  EXPECT_TRUE(s.isNotFound()) << s.message();
}

TEST(Ropen, CommandFailingAfterOutputFailsTheLastRead) {
  std::unique_ptr<Reader> r;
  // More than the six bytes that are looked at to detect compression, so
  // that the failure shows only at the end.
  ASSERT_OK(Ropen("|sh -c 'printf \"key\\tvalue\\n\"; exit 4'", &r));
  std::string out;
  Status s = readAll(r.get(), &out);
  EXPECT_EQ(out, "key\tvalue\n");
  EXPECT_EQ(s.message(), "command \"sh\": exit status 4");
  // Close repeats the outcome of the wait, the same each time.
  Status c = r->Close();
  EXPECT_EQ(c.message(), s.message());
  EXPECT_EQ(r->Close().message(), c.message());
}

TEST(Ropen, ClosingEarlyKillsTheCommand) {
  std::unique_ptr<Reader> r;
  ASSERT_OK(Ropen("|yes", &r));
  std::string line;
  bool eof = false;
  ASSERT_OK(r->readString('\n', &line, &eof));
  EXPECT_EQ(line, "y\n");
  Status c = r->Close();
  EXPECT_THAT(c.message(), StartsWith("command \"yes\": killed by signal"));
  EXPECT_EQ(r->Close().message(), c.message());
}

// ---- HTTP -------------------------------------------------------------------

std::string response(const std::string& status, const std::string& body,
                     const std::string& headers = "") {
  return "HTTP/1.1 " + status +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// A small HTTP server on 127.0.0.1 serving fixed raw responses by path, one
// connection at a time, until it is destroyed.
class HttpServer {
 public:
  explicit HttpServer(std::map<std::string, std::string> routes)
      : routes_(std::move(routes)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("http test server: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        continue;
      }
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        serve(c);
        close(c);
      }
    }
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        return;
      }
      req.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = req.find(' ');
    size_t sp2 = req.find(' ', sp1 + 1);
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    auto it = routes_.find(path);
    std::string resp = it != routes_.end()
                           ? it->second
                           : response("404 Not Found", "no such page\n");
    size_t sent = 0;
    while (sent < resp.size()) {
      ssize_t n = send(c, resp.data() + sent, resp.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += static_cast<size_t>(n);
    }
    shutdown(c, SHUT_WR);
  }

  std::map<std::string, std::string> routes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

class Http : public ::testing::Test {
 protected:
  static std::string bigText() { return kvLines(80000); }

  Http()
      : server_({
            {"/kv", response("200 OK", "a\tb\n")},
            {"/old", response("302 Found", "moved\n", "Location: /kv\r\n")},
            {"/older",
             response("301 Moved Permanently", "", "Location: /old\r\n")},
            {"/loop", response("302 Found", "", "Location: /loop\r\n")},
            {"/file",
             response("302 Found", "", "Location: file:///etc/passwd\r\n")},
            {"/boom", response("500 Internal Server Error", "oops\n")},
            {"/empty", response("200 OK", "")},
            {"/bare", response("403", "")},  // no reason phrase
            {"/big.xz", response("200 OK", shell("xz -0 -c", bigText()))},
            {"/short",
             "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"
             "Connection: close\r\n\r\nonly ten b"},
        }) {}

  HttpServer server_;
};

TEST_F(Http, StatusOkBodyIsTheInput) {
  std::string out;
  ASSERT_OK(openAll(server_.url("/kv"), &out));
  EXPECT_EQ(out, "a\tb\n");
  // No credentials of any kind go out.
  for (const std::string& req : server_.requests()) {
    EXPECT_THAT(req, Not(HasSubstr("Authorization")));
  }
}

TEST_F(Http, RedirectsAreFollowed) {
  std::string out;
  ASSERT_OK(openAll(server_.url("/older"), &out));
  EXPECT_EQ(out, "a\tb\n");  // not the body of a redirect
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(Http, OtherStatusIsAnError) {
  std::string out;
  Status s = openAll(server_.url("/missing"), &out);
  EXPECT_EQ(s.message(), "http error downloading " + server_.url("/missing") +
                             ". status: 404 Not Found");
  EXPECT_TRUE(s.isNotFound());
  s = openAll(server_.url("/boom"), &out);
  EXPECT_EQ(s.message(), "http error downloading " + server_.url("/boom") +
                             ". status: 500 Internal Server Error");
  s = openAll(server_.url("/bare"), &out);
  EXPECT_EQ(s.message(), "http error downloading " + server_.url("/bare") +
                             ". status: 403 Forbidden");
}

TEST_F(Http, CompressedBodyIsStreamedAndDecoded) {
  std::string out;
  ASSERT_OK(openAll(server_.url("/big.xz"), &out));
  EXPECT_TRUE(out == bigText()) << "got " << out.size() << " bytes";
}

TEST_F(Http, EmptyBodyIsNoContent) {
  std::string out;
  EXPECT_TRUE(openAll(server_.url("/empty"), &out).isNoContent());
}

TEST_F(Http, CutBodyIsAnError) {
  std::string out;
  // The bytes that did arrive may have been handed out already; what counts
  // is that the read ends in an error, never as a complete input.
  Status s = openAll(server_.url("/short"), &out);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), StartsWith("get \"" + server_.url("/short") + "\""));
}

TEST_F(Http, TransportFailuresAreErrors) {
  std::string out;
  Status s = openAll(server_.url("/loop"), &out);
  EXPECT_THAT(s.message(), StartsWith("get \"" + server_.url("/loop") + "\""));
  // A redirect may not lead out of HTTP.
  s = openAll(server_.url("/file"), &out);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(out, Not(HasSubstr("root:")));

  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/kv";
  s = openAll(url, &out);
  EXPECT_THAT(s.message(), StartsWith("get \"" + url + "\": "));
}

}  // namespace
}  // namespace tolvasp::inputopen
