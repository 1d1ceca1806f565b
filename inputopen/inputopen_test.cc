/*
 * Exercises the opener from end to end with real files, pipes, commands and compression programs,
 * and the buffering layers with a StringSource that can deliver small pieces and end in an error.
 * Input is often run twice, plain and compressed, and must read the same. Tests of standard input
 * replace descriptor 0 through ScopedStdin, which restores it even after a Reader has closed it.
 * The test that gives up its privileges does so in a forked child, so the test process keeps its
 * own.
 */
#include "inputopen/inputopen.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inputopen/gzip_reader.h"
#include "inputopen/testutil.h"
#include "testing/testing.h"

namespace tolvasp::inputopen {
namespace {

using ::testing::StartsWith;
using testutil::decodeBytes;
using testutil::kvLines;
using testutil::openAll;
using testutil::readAll;
using testutil::shell;
using testutil::StringSource;

// ---- The byte-order mark

TEST(ByteOrderMark, LeadingMarkIsDropped) {
  const std::string kBom = "\xEF\xBB\xBF";
  struct Case {
    std::string data;
    std::string want;
  };
  // Only one mark at the very start may go: a doubled mark leaves one behind, and a cut-off mark
  // or one after other data stays.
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
    // Printed with escapes, since the data holds bytes that are not readable text.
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
  // The last line has no line feed, so the test also covers a piece that only the error ends.
  const std::string kText = "line one\nline two\npartial";
  for (bool packed : {false, true}) {
    SCOPED_TRACE(packed);
    std::string data = packed ? shell("gzip -c", kText) : kText;
    if (packed) {
      // These eight bytes are the checksum and length that end a gzip member. All compressed data
      // stays in place, so the whole text still decodes before the error.
      data.resize(data.size() - 8);  // no trailer: the read must hit boom
    }
    // With pieces of five bytes the six-byte peek in Buf needs more than one read, and boom comes
    // only after the data.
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
    // The buffer is empty by now, so this answer comes from the stored error.
    EXPECT_EQ(r->readString('\n', &line, &eof).message(), "read test: boom");
  }
}

TEST(Buf, FailureLeavesTheSourceWithTheCaller) {
  std::unique_ptr<Source> src = std::make_unique<StringSource>("");
  Source* raw = src.get();
  std::unique_ptr<Reader> r;
  EXPECT_TRUE(Buf(&src, &r).isNoContent());
  // The same pointer shows that src was neither moved from nor replaced, and the count below that
  // it was not closed on the caller's behalf.
  EXPECT_EQ(src.get(), raw);
  EXPECT_EQ(static_cast<StringSource*>(raw)->closes(), 0);
  EXPECT_EQ(r, nullptr);
}

TEST(Buf, ReaderClosesTheSourceOnce) {
  auto owned = std::make_unique<StringSource>("x\n");
  // Kept to watch the source after its ownership has moved into the Reader.
  StringSource* raw = owned.get();
  std::unique_ptr<Source> src = std::move(owned);
  std::unique_ptr<Reader> r;
  ASSERT_OK(Buf(&src, &r));
  // The count is read before Close, because Close destroys the source and leaves raw dangling.
  EXPECT_EQ(raw->closes(), 0);
  EXPECT_OK(r->Close());
  // Returns the stored result of the first call; the source no longer exists.
  EXPECT_OK(r->Close());
  // Reading after Close fails instead of touching freed buffers.
  std::string line;
  bool eof = false;
  EXPECT_EQ(r->readString('\n', &line, &eof).message(),
            "rudlix: read from a closed reader");
}

TEST(Reader, LinesAcrossBufferBoundaries) {
  // 196625 bytes against buffers of 65536: three full pieces are collected before the last 17
  // bytes and the line feed complete the line.
  std::string longline(3 * kBufferSize + 17, 'x');
  std::string data = "short\n" + longline + "\n\nlast without newline";
  for (const std::string& input : {data, shell("zstd -q -c", data)}) {
    // The first size is larger than a buffer. The second is odd and so does not divide the buffer
    // size, which makes refills end at uneven places.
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
        // Stored before eof is tested again, because the last piece arrives in the same call that
        // sets eof.
        lines.push_back(line);
      }
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0], "short\n");
      EXPECT_TRUE(lines[1] == longline + "\n") << lines[1].size();
      EXPECT_EQ(lines[2], "\n");
      EXPECT_EQ(lines[3], "last without newline");
      // After the end, more ends.
      std::string_view v = "junk";
      // v starts non-empty, so the check below shows that the call really empties it.
      ASSERT_OK(r->readStringView('\n', &v, &eof));
      EXPECT_TRUE(eof);
      EXPECT_EQ(v, "");
      EXPECT_OK(r->Close());
    }
  }
}

TEST(Reader, PeekAndRead) {
  // Pieces of two bytes make the six-byte peek in Buf fill the buffer three times; the later peek
  // of four then finds its bytes there.
  std::unique_ptr<Source> src = std::make_unique<StringSource>("abcdef", 2);
  std::unique_ptr<Reader> r;
  ASSERT_OK(Buf(&src, &r));
  std::string_view v;
  ASSERT_OK(r->peek(4, &v));
  EXPECT_EQ(v, "abcd");
  char buf[3];
  size_t got = 0;
  ASSERT_OK(r->Read(buf, sizeof buf, &got));
  // Starts at "a" although "abcd" was peeked before: peeking consumes nothing.
  EXPECT_EQ(std::string(buf, got), "abc");
  ASSERT_OK(r->peek(10, &v));  // shorter: the input ends
  EXPECT_EQ(v, "def");
}

class StringWriter : public Writer {
 public:
  // Takes everything, so a failing WriteTo in these tests can only come from the reading side.
  Status write(std::string_view data) override {
    out.append(data);
    return Status();
  }
  std::string out;
};

TEST(Reader, WriteToCopiesEverything) {
  std::string text = kvLines(20000);
  // The second input is two gzip members in a row, which must decode as one text with "tail" at
  // its end.
  for (const std::string& input :
       {text, shell("gzip -c", text) + shell("gzip -c", "tail\n")}) {
    std::unique_ptr<Source> src = std::make_unique<StringSource>(input);
    std::unique_ptr<Reader> r;
    ASSERT_OK(Buf(&src, &r));
    std::string first;
    bool eof = false;
    // Reading a line first leaves bytes in the buffer, so WriteTo has to hand those over before it
    // turns to the source.
    ASSERT_OK(r->readString('\n', &first, &eof));
    StringWriter w;
    uint64_t n = 0;
    ASSERT_OK(r->WriteTo(&w, &n));
    EXPECT_EQ(n, w.out.size());
    std::string want = input == text ? text : text + "tail\n";
    // Compared as a bool, so that a mismatch does not print the whole text.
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
  // The message names stat because the path is examined before it is opened.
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
    // The group is changed first: once the user id is given up, the process may no longer change
    // its group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      // Status 2 tells a failed setup from a wrong result, which is 1. _exit also keeps the child
      // from running the parent's exit handlers.
      _exit(2);
    }
    std::unique_ptr<Reader> r;
    Status s = Ropen(path, &r);
    // stat needs no read permission on the file itself, so the refusal is expected from open.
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
  // The text is copied into the returned string at once, as getpwuid may overwrite its storage on
  // the next call. An unknown user gives an empty string.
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
  // "~/" loses its slash because nothing follows it, while "~/a/b/" keeps the last one. A tilde
  // that is not the first character is ordinary text.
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
  // The name in the message has neither the tilde nor the rest of the path.
  Status s = ExpandUser("~tolvasp-no-such-user/kv", &out);
  EXPECT_TRUE(s.isNotFound());
  EXPECT_EQ(s.message(), "user: unknown user tolvasp-no-such-user");
  // And the opener passes the lookup error through.
  EXPECT_EQ(openAll("~tolvasp-no-such-user/kv", &out).message(), s.message());
}

TEST(ExpandUser, OpenerReadsTheExpandedPath) {
  std::string home = homeOf(getuid());
  struct stat st;
  // The path built below walks through the home directory, so it resolves only where that
  // directory exists.
  if (home.empty() || stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    GTEST_SKIP() << "no home directory";
  }
  // "~/../../<scratch dir>/f" walks from the home directory to the file.
  testing::TempDir dir;
  testing::writeFile(dir / "f", "via tilde\n");
  std::string up;
  // One step up per slash: "/home/u" has two, so "../../" leads from there to the root. Steps
  // beyond the root would stay at the root.
  for (char c : home) {
    if (c == '/') {
      up += "../";
    }
  }
  std::string out;
  // substr(1) drops the leading slash of the scratch path, as up already ends in one.
  ASSERT_OK(openAll("~/" + up + dir.path().substr(1) + "/f", &out));
  EXPECT_EQ(out, "via tilde\n");
}

// ---- Standard input
// ---------------------------------------------------------------

// Puts fd on standard input for the scope; restores the old one after.
class ScopedStdin {
 public:
  // With fd closed again, descriptor 0 is the only one left from this call, so a test can tell
  // whether the Reader closed it.
  explicit ScopedStdin(int fd) : saved_(dup(0)) {
    dup2(fd, 0);
    close(fd);
  }
  ~ScopedStdin() {
    // dup2 works whether or not descriptor 0 is still open, so the old input returns even after a
    // Reader closed it.
    if (saved_ >= 0) {
      dup2(saved_, 0);
      close(saved_);
    } else {
      // There was no standard input to begin with, so that state is restored.
      close(0);
    }
  }

 private:
  // Copy of the former standard input, or -1 when it was closed.
  int saved_;
};

// Returns the read end of a pipe that already holds data, or -1 on failure. Nobody reads during
// the write, so data must fit into the pipe's capacity.
int pipeWith(const std::string& data) {
  int p[2];
  if (pipe(p) != 0) {
    return -1;
  }
  if (write(p[1], data.data(), data.size()) !=
      static_cast<ssize_t>(data.size())) {
    return -1;
  }
  // With an open write end the reader would wait for more instead of seeing the end of input.
  close(p[1]);
  return p[0];
}

TEST(Stdin, PipeIsRead) {
  // The compressed input shows that the format is detected on a pipe too, where nothing can be
  // read twice.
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
  // The open failed, so the descriptor was released instead of closed, unlike after a successful
  // read.
  EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST(Stdin, TerminalOrNullDeviceIsNotDetected) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  // The other side cannot be opened until access is granted and the pair is unlocked.
  ASSERT_EQ(unlockpt(master), 0);
  std::vector<int> fds = {open(ptsname(master), O_RDWR | O_NOCTTY),
                          open("/dev/null", O_RDONLY)};
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    ScopedStdin in(fd);
    // Both kinds are character devices, which is the only thing looked at.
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
  // The doubled backslashes reach the command as "\t" and "\n", and printf turns them into a tab
  // and a line feed.
  ASSERT_OK(openAll("|printf 'a\\tb\\nc\\td\\n'", &out));
  EXPECT_EQ(out, "a\tb\nc\td\n");

  testing::TempDir dir;
  testing::writeFile(dir / "kv.gz", shell("gzip -c", "z\t1\n"));
  // The command only passes the compressed bytes on; they are unpacked on this side.
  ASSERT_OK(openAll("|cat '" + (dir / "kv.gz") + "'", &out));
  EXPECT_EQ(out, "z\t1\n");
}

TEST(Ropen, FailedCommandIsAnError) {
  struct Case {
    const char* name;
    const char* error;
  };
  // The first two commands write nothing, so their exit status already fails the open. The error
  // names the program without its arguments. The other three are rejected for the form of the
  // command text.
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
  // The output arrives complete before the failure is reported.
  EXPECT_EQ(out, "key\tvalue\n");
  EXPECT_EQ(s.message(), "command \"sh\": exit status 4");
  // Close repeats the outcome of the wait, the same each time.
  Status c = r->Close();
  EXPECT_EQ(c.message(), s.message());
  EXPECT_EQ(r->Close().message(), c.message());
}

TEST(Ropen, ClosingEarlyKillsTheCommand) {
  std::unique_ptr<Reader> r;
  // yes never stops by itself, so Close can return only if the command is ended.
  ASSERT_OK(Ropen("|yes", &r));
  std::string line;
  bool eof = false;
  ASSERT_OK(r->readString('\n', &line, &eof));
  EXPECT_EQ(line, "y\n");
  Status c = r->Close();
  // Only the start is compared, which leaves open which signal it was.
  EXPECT_THAT(c.message(), StartsWith("command \"yes\": killed by signal"));
  EXPECT_EQ(r->Close().message(), c.message());
}

}  // namespace
}  // namespace tolvasp::inputopen
