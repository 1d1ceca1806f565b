// End to end on a real terminal: the built binary runs in a detached tmux
// pane, and the test reads back the screen tmux shows (with and without its
// colours) and the raw bytes the pane received. Skipped without tmux.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::splitLines;

using testing::RunResult;
using testing::TempDir;

constexpr int kRows = 30;
constexpr char kEndMarker[] = "__END__";

std::string findExecutable(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr && *env != '\0' ? env : "/usr/bin:/bin";
  size_t from = 0;
  while (from <= path.size()) {
    size_t to = path.find(':', from);
    if (to == std::string::npos) {
      to = path.size();
    }
    std::string candidate = path.substr(from, to - from) + "/" + name;
    if (to > from && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    from = to + 1;
  }
  return "";
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// The screen as its rows read, wrapped rows joined, trailing blanks dropped.
std::string tidyScreen(const std::string& capture) {
  std::vector<std::string> lines = splitLines(capture);
  for (std::string& line : lines) {
    line.erase(line.find_last_not_of(' ') + 1);
  }
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  std::string out;
  for (const std::string& line : lines) {
    out += line + "\n";
  }
  return out;
}

// One tmux server on a socket of its own, with one detached session whose
// pane runs a shell script in a given size; the server is killed when the
// object goes away. The script waits for a start file, so that output can
// be recorded from its first byte.
class Pane {
 public:
  Pane(const std::string& tmux_path, const TempDir& dir, int columns,
       const std::string& script)
      : tmux_(tmux_path), go_(dir / ".go") {
    static int counter = 0;
    socket_ = "tolvasp-term-" + std::to_string(getpid()) + "-" +
              std::to_string(++counter);
    const std::string command =
        "while [ ! -e " + shellQuote(go_) + " ]; do sleep 0.01; done; cd " +
        shellQuote(dir.path()) + " && unset NO_COLOR && " + script + "; echo " +
        kEndMarker + "$?; sleep 60";
    RunResult r =
        tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(columns),
              "-y", std::to_string(kRows), command});
    started_ = r.status == 0;
    EXPECT_TRUE(started_) << r.err;
    if (started_) {
      r = tmux({"display-message", "-p", "-t", "t", "#{socket_path}"});
      socket_path_ = r.out.substr(0, r.out.find('\n'));
    }
  }
  ~Pane() {
    if (started_) {
      tmux({"kill-server"});
    }
    if (!socket_path_.empty()) {
      unlink(socket_path_.c_str());  // the server leaves it behind
    }
  }
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  bool started() const { return started_; }

  // Copies every byte the pane receives from now on into file.
  void recordTo(const std::string& file) {
    RunResult r =
        tmux({"pipe-pane", "-o", "-t", "t", "cat > " + shellQuote(file)});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // Starts the script and waits for its end marker; returns the tidied
  // screen (escapes: with tmux's rendering of the attributes). The exit
  // status of the script's last command goes to *status.
  std::string run(bool escapes, int* status) {
    testing::writeFile(go_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string screen;
    while (std::chrono::steady_clock::now() < deadline) {
      screen = capture(false);
      size_t at = screen.find(kEndMarker);
      if (at != std::string::npos) {
        *status = std::atoi(screen.c_str() + at + sizeof kEndMarker - 1);
        return escapes ? capture(true) : screen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the command did not finish; screen:\n" << screen;
    *status = -1;
    return screen;
  }

 private:
  std::string capture(bool escapes) {
    std::vector<std::string> args = {"capture-pane", "-p", "-J", "-t", "t"};
    if (escapes) {
      args.push_back("-e");
    }
    RunResult r = tmux(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return tidyScreen(r.out);
  }
  RunResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {tmux_, "-L", socket_, "-f", "/dev/null"});
    return testing::run(args);
  }

  std::string tmux_;
  std::string go_;
  std::string socket_;
  std::string socket_path_;
  bool started_ = false;
};

// Waits until file holds the end marker (the pipe behind pipe-pane may lag
// behind the screen) and returns it.
std::string readRecording(const std::string& file) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string bytes;
  while (std::chrono::steady_clock::now() < deadline) {
    if (testing::exists(file)) {
      bytes = testing::readFile(file);
      if (bytes.find(kEndMarker) != std::string::npos) {
        return bytes;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the recording did not end: " << bytes;
  return bytes;
}

class TerminalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = findExecutable("tmux");
    if (tmux_.empty()) {
      GTEST_SKIP() << "tmux is not installed";
    }
  }
  std::string tool(const std::string& args) const {
    return shellQuote(testing::binaryPath()) + " " + args;
  }
  std::string tmux_;
};

TEST_F(TerminalE2E, ColoursOnlyWhereTheyAreWanted) {
  struct Case {
    std::string env;     // before the command
    std::string output;  // after it
    bool colour;
  } const kCases[] = {
      {"", "", true},
      {"NO_COLOR= ", "", true},  // only a non-empty value turns colour off
      {"NO_COLOR=1 ", "", false},
      {"TERM=dumb ", "", false},
      // Colour follows the stream it is in: the coloured texts are all on
      // standard error.
      {"", " | cat", true},
      {"", " 2>&1 | cat", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("'" + c.env + "tolvasp" + c.output + "'");
    TempDir dir;
    testing::writeFile(dir / "a.jpeg");
    Pane pane(tmux_, dir, 100, c.env + tool("-p jpeg -r jpg") + c.output);
    ASSERT_TRUE(pane.started());
    int status = 0;
    const std::string screen = pane.run(true, &status);
    EXPECT_EQ(status, 0) << screen;
    const char* kMarks[] = {
        "\x1b[1mSearching for paths to rename...",
        "\x1b[32mDone searching.",
        "\x1b[1mRenaming paths...",
        "[\x1b[32mDONE\x1b[",
    };
    for (const char* mark : kMarks) {
      EXPECT_EQ(screen.find(mark) != std::string::npos, c.colour)
          << mark << "\n"
          << screen;
    }
    if (!c.colour) {
      EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
      EXPECT_NE(screen.find("\n  [DONE] a.jpeg -> a.jpg\n"), std::string::npos)
          << screen;
    }
  }
}

// A tree whose walk writes short, long and double-width progress paths; the
// last one is long, so a short final line would leave its tail on screen.
const std::string kLongDir(60, 'n');
const std::string kLongerDir(40, 'm');
const std::string kPhotos = "\xe5\x86\x99\xe7\x9c\x9f";  // two wide characters

void buildTree(const TempDir& dir) {
  testing::build(
      dir.path(),
      {{"a.jpeg", "f:"},
       {"alpha/keep.txt", "f:"},
       {"beta/inner/keep.txt", "f:"},
       {kPhotos + "/" + kLongDir + "/" + kLongerDir + "/keep.txt", "f:"}});
}

// The paths the walk of "." shows, in its order.
std::vector<std::string> walkedPaths() {
  return {".",
          "alpha",
          "beta",
          "beta/inner",
          kPhotos,
          kPhotos + "/" + kLongDir,
          kPhotos + "/" + kLongDir + "/" + kLongerDir};
}

std::string shortened(const std::string& path, size_t width, size_t head,
                      size_t tail) {
  if (path.size() <= width) {
    return path;
  }
  return path.substr(0, head) + "..." + path.substr(path.size() - tail);
}

const char kCleanScreen[] =
    "Searching for paths to rename...\n"
    "\n"
    "  Done searching.\n"
    "\n"
    "Renaming paths...\n"
    "  [DONE] a.jpeg -> a.jpg\n"
    "\n"
    "1 path(s) renamed in S seconds\n"
    "__END__0\n";

struct ProgressCase {
  int columns;
  size_t text_width, head, tail;  // of the progress text
};

// Every width: the progress line overwrites itself, "Done searching." ends
// up alone on its row, and no progress text is left anywhere on screen.
void checkProgressOnScreen(const std::string& tmux, const std::string& tool,
                           const ProgressCase& c) {
  TempDir dir;
  buildTree(dir);
  Pane pane(tmux, dir, c.columns, tool);
  ASSERT_TRUE(pane.started());
  pane.recordTo(dir / ".bytes");
  int status = 0;
  const std::string screen = pane.run(false, &status);
  EXPECT_EQ(testing::withoutSeconds(screen), kCleanScreen);
  EXPECT_EQ(status, 0);

  // What the terminal got (its line discipline turns "\n" into "\r\n"):
  // every progress line starts with a carriage return and holds the path,
  // shortened if need be and padded to the text width.
  const std::string bytes = readRecording(dir / ".bytes");
  const std::string done = "\r  \x1b[32mDone searching.\x1b[0m" +
                           std::string(c.text_width - 15, ' ') + "\r\n";
  const size_t first = bytes.find("\r  ");
  const size_t last = bytes.find(done);
  ASSERT_NE(first, std::string::npos) << bytes;
  ASSERT_NE(last, std::string::npos) << bytes;
  std::vector<std::string> lines;
  for (size_t at = first; at < last;) {
    size_t next = bytes.find('\r', at + 1);
    lines.push_back(bytes.substr(at, std::min(next, last) - at));
    at = next;
  }
  const std::vector<std::string> paths = walkedPaths();
  ASSERT_EQ(lines.size(), paths.size()) << bytes;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string text = shortened(paths[i], c.text_width, c.head, c.tail);
    ASSERT_TRUE(lines[i].starts_with("\r  " + text)) << lines[i];
    const std::string padding = lines[i].substr(3 + text.size());
    EXPECT_EQ(padding.find_first_not_of(' '), std::string::npos) << lines[i];
    if (text.find(kPhotos) == std::string::npos) {  // one byte, one column
      EXPECT_EQ(text.size() + padding.size(), c.text_width) << lines[i];
    }
  }
}

// Below 80 columns the text gets the width less three columns, so no line
// ever wraps; from 80 columns on it has its fixed 78 columns (at 80 the row
// is then full, and the carriage return of the next line still goes back to
// its start).
TEST_F(TerminalE2E, TheProgressLineOverwritesItselfAtEveryWidth) {
  const ProgressCase kCases[] = {
      {40, 37, 18, 16},
      {79, 76, 38, 35},
      {80, 78, 40, 35},
      {100, 78, 40, 35},
  };
  for (const ProgressCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns");
    checkProgressOnScreen(tmux_, tool("-R -p jpeg -r jpg ."), c);
  }
}

// Standard error in a file is no terminal, whatever the size of the pane
// that runs the command: it gets no progress line and no colour, while
// standard output is still the terminal.
TEST_F(TerminalE2E, StandardErrorInAFileGetsNoProgressAndNoColour) {
  TempDir dir;
  buildTree(dir);
  Pane pane(tmux_, dir, 40, tool("-R -p jpeg -r jpg . 2>.err"));
  ASSERT_TRUE(pane.started());
  int status = 0;
  const std::string screen = pane.run(false, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(screen, "__END__0\n");

  const std::string err = testing::readFile(dir / ".err");
  EXPECT_TRUE(
      err.starts_with("Searching for paths to rename...\n\n"
                      "\nRenaming paths...\n  [DONE] "))
      << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find("beta/inner"), std::string::npos) << err;
}

// Enough moves for the clock to be looked at several times.
constexpr int kManyMoves = 300;

void buildManyMoves(const TempDir& dir) {
  testing::Tree tree;
  for (int i = 0; i < kManyMoves; ++i) {
    tree["p/" + std::to_string(1000 + i) + ".jpeg"] = "f:";
  }
  testing::build(dir.path(), tree);
}

// On a terminal the moves keep one line of how far they have come; it is
// cleared before every report line and at the end, so the screen shows
// only what it showed without it.
TEST_F(TerminalE2E, MovesKeepAProgressLineThatNoReportLineMeets) {
  struct Case {
    std::string flags;
    bool reports;  // "[DONE]" lines are shown
  } const kCases[] = {{"-q", false}, {"", true}};
  const std::string clear = "\r  " + std::string(78, ' ') + "\r";
  for (const Case& c : kCases) {
    SCOPED_TRACE("flags '" + c.flags + "'");
    TempDir dir;
    buildManyMoves(dir);
    Pane pane(tmux_, dir, 100, tool(c.flags + " -p jpeg -r jpg p"));
    ASSERT_TRUE(pane.started());
    pane.recordTo(dir / ".bytes");
    int status = 0;
    const std::string screen = pane.run(false, &status);
    EXPECT_EQ(status, 0) << screen;
    EXPECT_EQ(screen.find("Moving:"), std::string::npos) << screen;
    // The rows still on screen hold whole report lines and nothing more,
    // down to the last move.
    std::string last_done;
    for (const std::string& line : splitLines(screen)) {
      if (line.find("DONE") == std::string::npos) {
        continue;
      }
      const std::string n = line.substr(std::min<size_t>(11, line.size()), 4);
      EXPECT_EQ(line, "  [DONE] p/" + n + ".jpeg -> p/" + n + ".jpg");
      last_done = line;
    }
    EXPECT_EQ(last_done, c.reports ? "  [DONE] p/1299.jpeg -> p/1299.jpg" : "")
        << screen;

    const std::string bytes = readRecording(dir / ".bytes");
    const std::string first =
        "\r  Moving: 64 of " + std::to_string(kManyMoves) + " done, ";
    EXPECT_NE(bytes.find(first), std::string::npos) << bytes;
    // Each line drawn is cleared before the next report line and the end.
    for (size_t at = bytes.find("\r  Moving: "); at != std::string::npos;
         at = bytes.find("\r  Moving: ", at + 1)) {
      const size_t cleared = bytes.find(clear, at);
      const size_t report =
          std::min(bytes.find("DONE", at), bytes.find("path(s) renamed", at));
      const size_t end = std::min(report, bytes.find(kEndMarker, at));
      ASSERT_NE(cleared, std::string::npos) << bytes.substr(at);
      EXPECT_LT(cleared, end) << bytes.substr(at, 400);
    }
  }
}

// Off a terminal the moves write their report lines and nothing else.
TEST_F(TerminalE2E, MovesWriteNoProgressToAFile) {
  for (const std::string flags : {"-q ", ""}) {
    SCOPED_TRACE("flags '" + flags + "'");
    TempDir dir;
    buildManyMoves(dir);
    Pane pane(tmux_, dir, 100, tool(flags + "-p jpeg -r jpg p 2>.err"));
    ASSERT_TRUE(pane.started());
    int status = 0;
    EXPECT_EQ(pane.run(false, &status), "__END__0\n");
    EXPECT_EQ(status, 0);
    const std::string err = testing::readFile(dir / ".err");
    if (flags == "-q ") {
      EXPECT_EQ(err, "");
      continue;
    }
    const size_t moving = err.find("Renaming paths...");
    ASSERT_NE(moving, std::string::npos) << err;
    const std::string report = err.substr(moving);
    EXPECT_EQ(report.find('\r'), std::string::npos) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'),
              kManyMoves + 3);  // the banner, the moves, a gap, the summary
  }
}

}  // namespace
}  // namespace tolvasp
