// End to end: --edit with an editor script named through EDITOR, run on a
// terminal of the test's own (a pseudo-terminal that is the binary's
// controlling terminal, its standard streams pipes), and --renames-from.
// Each case checks the tree, the output and that undo brings the tree back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace tolvasp {
namespace {

using testing::RunResult;
using testing::snapshot;
using testing::TempDir;
using testing::Tree;

// The options for runs without a terminal of their own: input becomes the standard input, which
// the rename-list cases use to pass a list for "--renames-from -", and env carries an EDITOR where
// one is needed.
testing::RunOptions in(const std::string& cwd, const std::string& input = "",
                       const std::vector<std::string>& env = {}) {
  testing::RunOptions o;
  o.cwd = cwd;
  o.input = input;
  o.env = env;
  return o;
}

// The output and error streams are pipes while the terminal is a separate channel, so a test can
// tell a message on standard error from a question or an editor's text on the screen.
struct TtyRun {
  RunResult result;
  std::string screen;  // what the binary and the editor wrote to the terminal
};

// Runs the binary in cwd with a new session whose controlling terminal is a
// pseudo-terminal; standard input is that terminal when stdin_is_tty (else
// /dev/null), the outputs are captured. typed goes to the terminal first.
TtyRun runOnTerminal(const std::string& cwd,
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& env,
                     bool stdin_is_tty = false, const std::string& typed = "") {
  TtyRun run;
  // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test process
  // itself; the child is to have it.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  // ptsname returns a buffer that a later call may overwrite, so the name is copied here, before
  // the fork.
  const std::string slave = ptsname(master);
  int out[2];
  int err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const std::string bin = testing::binaryPath();
  const pid_t pid = fork();
  if (pid == 0) {
    // The order matters: setsid makes the child a session leader without a controlling terminal,
    // and on Linux the first terminal such a leader opens without O_NOCTTY becomes its controlling
    // one. Without setsid, /dev/tty would still mean the terminal the tests were started from, if
    // there is one.
    setsid();
    const int tty = open(slave.c_str(), O_RDWR);  // the controlling terminal
    // With /dev/null here the binary can reach the terminal through /dev/tty but cannot take its
    // standard input for one.
    const int in = stdin_is_tty ? tty : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (chdir(cwd.c_str()) != 0) {
      // _exit, not exit: the child is a copy of the test process and must not run its exit
      // handlers or flush its buffered output a second time. The codes 126 and 127 reach the test
      // as the run's status.
      _exit(126);
    }
    // execve passes on this list and nothing else, so an EDITOR or VISUAL set where the tests run
    // cannot change a result.
    std::vector<std::string> envs = {"NO_COLOR=1", "TERM=dumb",
                                     "PATH=/usr/local/bin:/usr/bin:/bin",
                                     "HOME=/root"};
    envs.insert(envs.end(), env.begin(), env.end());
    // The pointers lead into the strings of envs, so envs must not grow or change from here until
    // execve; the same holds for argv and a below. Each array ends with the null pointer execve
    // needs.
    std::vector<char*> e;
    for (std::string& s : envs) {
      e.push_back(s.data());
    }
    e.push_back(nullptr);
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    for (std::string& s : argv) {
      a.push_back(s.data());
    }
    a.push_back(nullptr);
    execve(bin.c_str(), a.data(), e.data());
    _exit(127);
  }
  // The parent must drop its copies of the write ends, or the pipes would never report their end
  // and the loop below would run until its deadline.
  close(out[1]);
  close(err[1]);
  // Nothing needs to be reading yet: the terminal keeps the typed line until the binary asks for
  // it.
  if (!typed.empty()) {
    EXPECT_EQ(write(master, typed.data(), typed.size()),
              static_cast<ssize_t>(typed.size()));
  }
  bool out_open = true;
  bool err_open = true;
  bool tty_open = true;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The two pipes decide when the loop ends, not the terminal: on Linux a read from the master
  // fails once nobody holds the other side open, and that just clears tty_open. The terminal is
  // read in the same loop so that an editor writing much to it does not block.
  while ((out_open || err_open) &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd fds[3] = {{out[0], POLLIN, 0},
                     {err[0], POLLIN, 0},
                     {master, static_cast<short>(tty_open ? POLLIN : 0), 0}};
    // A timeout or an interrupted poll goes back to the loop's condition, so the deadline is
    // looked at about once a second even when the binary is silent.
    if (poll(fds, 3, 1000) <= 0) {
      continue;
    }
    char buf[4096];
    for (int i = 0; i < 3; ++i) {
      // POLLHUP counts as ready because a pipe whose writers are gone may report that alone; the
      // read that follows then returns 0 and marks the stream closed.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : i == 1 ? err_open : tty_open) = false;
        continue;
      }
      (i == 0   ? run.result.out
       : i == 1 ? run.result.err
                : run.screen)
          .append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported the way a shell does it, as 128 plus the signal: SIGKILL, which
  // is 9, gives 137.
  run.result.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  close(out[0]);
  close(err[0]);
  close(master);
  return run;
}

// The entries to rename live in dir_, the editor scripts and the files they record in scripts_.
// Keeping them apart means that a script is neither listed for editing nor seen in a tree
// comparison.
class EditE2E : public ::testing::Test {
 protected:
  // An editor script: sh commands on "$1", the file to edit.
  std::string editor(const std::string& name, const std::string& body) {
    const std::string path = scripts_ / name;
    // With set -e a command that fails ends the script with its status, so a broken edit shows up
    // as a failed editor and not as a half-edited list.
    testing::writeFile(path, "#!/bin/sh\nset -e\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  TtyRun edit(const std::string& editor_path, std::vector<std::string> args,
              bool stdin_is_tty = false, const std::string& typed = "") {
    args.insert(args.begin(), "--edit");
    return runOnTerminal(dir_.path(), args, {"EDITOR=" + editor_path},
                         stdin_is_tty, typed);
  }
  Tree tree() {
    Tree t = snapshot(dir_.path());
    // Top-level names that begin with .tolvasp, such as the log and the saved rename lists, are
    // left out, so a tree compares equal before a run and after its undo. erase returns the next
    // position, which is why the loop has no step of its own.
    for (auto it = t.begin(); it != t.end();) {
      it = it->first.rfind(".tolvasp", 0) == 0 ? t.erase(it) : std::next(it);
    }
    return t;
  }
  // This checks only that the undo reports success; the caller compares the tree afterwards.
  void undo() {
    RunResult r = testing::runToolIn(dir_.path(), {"-u"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The rename lists saved beside the log.
  std::vector<std::string> savedLists() {
    std::vector<std::string> out;
    for (const auto& [path, kind] : snapshot(dir_.path())) {
      if (path.rfind(".tolvasp_renames_", 0) == 0) {
        out.push_back(dir_ / path);
      }
    }
    return out;
  }

  TempDir dir_;
  TempDir scripts_;
};

// sed lines that swap the lines a and b of the file.
std::string swapLines(const std::string& a, const std::string& b) {
  // sed applies the three commands in turn to each line, so @@ has to hold the first name. For a
  // and b, the line "a" becomes "@@" and then "b", while "b" becomes "a" and matches nothing
  // further. With two direct commands, "a" would turn into "b" and back into "a". The names are
  // put into the pattern as they are, so they must not contain # or characters special to sed.
  return "sed -i -e 's#^" + a + "$#@@#' -e 's#^" + b + "$#" + a +
         "#' -e 's#^@@$#" + b + "#' \"$1\"";
}

TEST_F(EditE2E, EditorScriptsRenameAndUndoRestores) {
  struct Case {
    std::string name;
    Tree before;
    std::string script;
    std::vector<std::string> args;
    Tree after;
  };
  // Each file has content of its own, so a swap or a rotation, which leaves the same set of names,
  // still shows in the tree.
  const Tree abc = {{"a", "f:A"}, {"b", "f:B"}, {"c", "f:C"}};
  // In the directory case, editedMoves reads children in the tree before the directory moves. With
  // d now e, the line "e/z" stands for d/z, giving the move d/a to d/z, while "e/b" stands for
  // d/b, the old path, and gives no move. A child left as "d/a" is unchanged and simply travels
  // with d. In the -o 2 case c stays, so a is skipped, yet b still moves and the status is 0.
  const std::vector<Case> cases = {
      {"a sed expression",
       abc,
       "sed -i 's/^\\(.\\)$/\\1.txt/' \"$1\"",
       {},
       {{"a.txt", "f:A"}, {"b.txt", "f:B"}, {"c.txt", "f:C"}}},
      {"a swap",
       abc,
       swapLines("a", "b"),
       {},
       {{"a", "f:B"}, {"b", "f:A"}, {"c", "f:C"}}},
      {"a rotation of three",
       abc,
       "sed -i -e 's#^a$#@1#' -e 's#^b$#@2#' -e 's#^c$#a#' -e 's#^@1$#b#' "
       "-e 's#^@2$#c#' \"$1\"",
       {},
       {{"a", "f:C"}, {"b", "f:A"}, {"c", "f:B"}}},
      {"a chain into new folders",
       abc,
       "sed -i -e 's#^a$#x/y/a#' -e 's#^b$#a#' -e 's#^c$#b#' \"$1\"",
       {},
       {{"x", "d"},
        {"x/y", "d"},
        {"x/y/a", "f:A"},
        {"a", "f:B"},
        {"b", "f:C"}}},
      {"a directory and a child under its new name",
       {{"d", "d"}, {"d/a", "f:A"}, {"d/b", "f:B"}},
       "sed -i -e 's#^d$#e#' -e 's#^d/a$#e/z#' -e 's#^d/b$#e/b#' \"$1\"",
       {"-R", "-D"},
       {{"e", "d"}, {"e/z", "f:A"}, {"e/b", "f:B"}}},
      {"a directory, its child still under the old name",
       {{"d", "d"}, {"d/a", "f:A"}},
       "sed -i -e 's#^d$#e#' \"$1\"",
       {"-R", "-D"},
       {{"e", "d"}, {"e/a", "f:A"}}},
      {"-o 2 leaves out a move onto a name that stays",
       abc,
       "sed -i -e 's#^a$#c#' -e 's#^b$#z#' \"$1\"",
       {"-o", "2"},
       {{"a", "f:A"}, {"z", "f:B"}, {"c", "f:C"}}},
      {"only the selected entries",
       {{"a.jpg", "f:1"}, {"b.txt", "f:2"}},
       "sed -i 's#^a.jpg$#c.jpg#' \"$1\"",
       {"-p", "jpg$"},
       {{"c.jpg", "f:1"}, {"b.txt", "f:2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::build(dir_.path(), c.before);
    const TtyRun r = edit(editor("e.sh", c.script), c.args);
    EXPECT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(tree(), c.after) << r.result.err;
    undo();
    EXPECT_EQ(tree(), c.before);
    // The directory is removed and made again under the same path, so no log of this case is there
    // for the next one's undo to find.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
  }
}

TEST_F(EditE2E, NamesThatNeedQuotingAreListedQuotedAndCanBeTyped) {
  // The line feed would split the name over two lines of the list and the byte ff is not UTF-8, so
  // editLine quotes it. "#plain" is quoted for another reason: unquoted, readEditedList would skip
  // it as a comment and the count of names would be one short.
  const std::string odd = std::string("new\nline \xff");
  testing::writeFile(dir_ / odd, "odd");
  testing::writeFile(dir_ / "#plain", "hash");
  // The file holds the quoted lines; the script swaps their names.
  const std::string script = "cp \"$1\" " + (scripts_ / "seen") +
                             "\nsed -i -e 's/^\"#plain\"$/@@/' -e "
                             "'s/^\"new\\\\nline \\\\xff\"$/\"#plain\"/' "
                             "-e 's/^@@$/\"tab\\\\there\"/' \"$1\"";
  const TtyRun r = edit(editor("q.sh", script), {});
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  const std::string seen = testing::readFile(scripts_ / "seen");
  // The line feeds around the text make it match a whole line of the list as it was before sed
  // ran.
  EXPECT_NE(seen.find("\n\"#plain\"\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\n\"new\\nline \\xff\"\n"), std::string::npos) << seen;
  // The typed escape has become one real tab in the name, and "#plain" now holds the odd file's
  // content, so a name can be taken over in the run that frees it.
  EXPECT_EQ(tree(), (Tree{{"#plain", "f:odd"}, {"tab\there", "f:hash"}}));
  undo();
  EXPECT_EQ(tree(), (Tree{{odd, "f:odd"}, {"#plain", "f:hash"}}));
}

// Search paths that overlap list each entry once, as a search plans it once.
TEST_F(EditE2E, AnEntryReachedTwiceIsListedOnce) {
  testing::writeFile(dir_ / "d/x1", "X");
  // grep drops the comment lines, so seen holds just the listed paths; a second "d/x1" would make
  // the exact comparison below fail.
  const std::string script = "grep -v '^#' \"$1\" > " + (scripts_ / "seen") +
                             "\nsed -i 's#^d/x1$#d/y1#' \"$1\"";
  const TtyRun r = edit(editor("twice.sh", script), {"-p", "x", "d", "d"});
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(testing::readFile(scripts_ / "seen"), "d/x1\n");
  EXPECT_EQ(tree(), (Tree{{"d", "d"}, {"d/y1", "f:X"}}));
}

// Every refusal leaves the tree as it was; where the edits were read, they
// are saved as a rename list that applies them later.
TEST_F(EditE2E, RefusalsMoveNothing) {
  struct Case {
    std::string name;
    std::string script;
    int status;
    std::string message;
    bool saved;  // a rename list is written
  };
  // A list is saved where every line could be read as a name and just the moves were refused; with
  // a wrong count or a broken quote there are no pairs to save. The emptied line still counts,
  // since readEditedList drops trailing blank lines only while there are more names than paths:
  // three names remain, one of them empty, and that one has no target. When all of the file is
  // emptied, it counts as giving up, with status 0.
  const std::vector<Case> cases = {
      {"a deleted line", "sed -i '/^b$/d' \"$1\"", 1,
       "the list has 2 name(s) for 3 path(s)", false},
      {"an added line", "echo d >> \"$1\"", 1,
       "the list has 4 name(s) for 3 path(s)", false},
      {"a line that does not read back", "sed -i 's/^b$/\"b/' \"$1\"", 1,
       "does not read back", false},
      {"an existing target", "sed -i 's/^a$/c/' \"$1\"", 1,
       "[new path existed] a -> c", true},
      {"two onto one", "sed -i -e 's/^a$/z/' -e 's/^b$/z/' \"$1\"", 1,
       "[overwriting newly renamed path] b -> z", true},
      {"a name ending with a space", "sed -i 's/^a$/a /' \"$1\"", 1,
       "[new path ending with a space]", true},
      {"a name ending with a period", "sed -i 's/^a$/a./' \"$1\"", 1,
       "[new path ending with a period]", true},
      {"an emptied line", "sed -i 's/^a$//' \"$1\"", 1, "[missing target]",
       true},
      {"a name too long",
       "sed -i \"s/^a$/$(printf 'x%.0s' $(seq 300))/\" \"$1\"", 1,
       "[new name too long]", true},
      {"the editor fails", "exit 3", 1, "exited with status 3", false},
      {"unchanged", "true", 0, "the list is unchanged; nothing was renamed",
       false},
      {"emptied", ": > \"$1\"", 0, "the list was emptied; nothing was renamed",
       false},
  };
  const Tree before = {{"a", "f:A"}, {"b", "f:B"}, {"c", "f:C"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::build(dir_.path(), before);
    const TtyRun r = edit(editor("r.sh", c.script), {});
    EXPECT_EQ(r.result.status, c.status) << r.result.err;
    EXPECT_NE(r.result.err.find(c.message), std::string::npos) << r.result.err;
    EXPECT_EQ(tree(), before);
    // A refusal must come before the log is begun, so that there is nothing for a later undo to
    // act on.
    EXPECT_FALSE(testing::exists(dir_ / ".tolvasp_detail.txt"));
    const std::vector<std::string> saved = savedLists();
    EXPECT_EQ(saved.size(), c.saved ? 1u : 0u) << r.result.err;
    if (!saved.empty()) {
      EXPECT_NE(r.result.err.find("tolvasp --renames-from"), std::string::npos);
      struct stat st;
      ASSERT_EQ(stat(saved[0].c_str(), &st), 0);
      // The saved list shows the user's paths, so its owner alone may read or write it.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // This directory is not emptied between cases, so a list left here would be counted in the
      // next one.
      unlink(saved[0].c_str());
    }
  }
}

TEST_F(EditE2E, ADryRunShowsTheMovesInOrderAndSavesThemForLater) {
  testing::build(dir_.path(), {{"a", "f:A"}, {"b", "f:B"}});
  const TtyRun r = edit(editor("s.sh", swapLines("a", "b")), {"-d"});
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_NE(r.result.err.find("Moves in the order they will be made:"),
            std::string::npos)
      << r.result.err;
  EXPECT_NE(r.result.err.find("2 path(s) to be renamed"), std::string::npos);
  EXPECT_EQ(tree(), (Tree{{"a", "f:A"}, {"b", "f:B"}}));
  const std::vector<std::string> saved = savedLists();
  ASSERT_EQ(saved.size(), 1u);
  // Applying the saved list in a run of its own proves that it holds both halves of the swap: with
  // one pair alone the contents could not change places.
  RunResult applied =
      testing::runToolIn(dir_.path(), {"--renames-from", saved[0]});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(tree(), (Tree{{"a", "f:B"}, {"b", "f:A"}}));
}

// On a terminal the editor opens again on the user's text, with a note
// above the line it could not use; the second round fixes it.
TEST_F(EditE2E, OnATerminalTheEditorOpensAgainWithNotes) {
  testing::build(dir_.path(), {{"a", "f:A"}, {"b", "f:B"}});
  // This marker file outlives the first call of the script and tells the second call that it is
  // the second.
  const std::string round = scripts_ / "round";
  // In the first round a becomes b and collides with the b that stays. The list then reads "b",
  // "b", so the second round has to choose its line by position: awk passes comments through,
  // counts the other lines and turns the first into c. The mv puts a new file in place of the old
  // one, so the names have to be read back by path.
  const std::string by_line =
      "if [ ! -e " + round + " ]; then touch " + round +
      "; sed -i 's/^a$/b/' \"$1\"; else cp \"$1\" " + (scripts_ / "second") +
      "; awk '/^#/ {print; next} {n++; print (n == 1 ? \"c\" : $0)}' \"$1\" > "
      "\"$1.new\"; mv \"$1.new\" \"$1\"; fi";
  // The answer is typed before the question is asked and waits in the terminal. Standard input is
  // the terminal here, unlike in the refusal cases, which end after one round.
  const TtyRun r = edit(editor("t.sh", by_line), {}, true, "y\n");
  EXPECT_EQ(r.result.status, 0) << r.result.err << r.screen;
  EXPECT_NE(r.screen.find("edit the names again?"), std::string::npos)
      << r.screen;
  const std::string second = testing::readFile(scripts_ / "second");
  // The note must stand directly above the line it is about, which is how annotated places it.
  EXPECT_NE(second.find("# tolvasp: [new path existed] a -> b\nb\n"),
            std::string::npos)
      << second;
  EXPECT_EQ(tree(), (Tree{{"c", "f:A"}, {"b", "f:B"}}));
}

TEST_F(EditE2E, WithoutAControllingTerminalEditRefuses) {
  testing::build(dir_.path(), {{"a", "f:A"}});
  RunResult r =
      testing::run({"/usr/bin/setsid", testing::binaryPath(), "--edit"},
                   in(dir_.path(), "", {"EDITOR=" + editor("n.sh", "exit 0")}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("there is none: open /dev/tty"), std::string::npos)
      << r.err;
  // A single line shows that the run stopped at this message.
  EXPECT_EQ(testing::splitLines(r.err).size(), 1u) << r.err;
}

TEST_F(EditE2E, TheEditorCommandIsSplitAsAShellWouldButNeverRun) {
  testing::build(dir_.path(), {{"a", "f:A"}});
  // The script wants --wait as its first argument and the list as its second. Had the quoted path
  // and the option been passed on as one word, or the option dropped, the test in brackets would
  // fail and set -e would end the script.
  const std::string e =
      editor("w.sh", "[ \"$1\" = --wait ]; sed -i 's/^a$/b/' \"$2\"");
  TtyRun r =
      runOnTerminal(dir_.path(), {"--edit"}, {"VISUAL='" + e + "' --wait"});
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(tree(), (Tree{{"b", "f:A"}}));
  // If a shell ever ran this value, touch would create the file ran, so its absence shows that the
  // value was refused unexecuted.
  r = runOnTerminal(dir_.path(), {"--edit"},
                    {"EDITOR=$(touch " + (scripts_ / "ran") + ")"});
  EXPECT_EQ(r.result.status, 1);
  EXPECT_NE(r.result.err.find("command substitution"), std::string::npos)
      << r.result.err;
  EXPECT_FALSE(testing::exists(scripts_ / "ran"));
}

TEST_F(EditE2E, FlagsThatConflictAreRefused) {
  // Each entry pairs --edit or --renames-from with an option or argument it cannot be combined
  // with. The tree is built once for all of them.
  const std::vector<std::vector<std::string>> refused = {
      {"--edit", "-r", "x"},
      {"--edit", "-l"},
      {"--edit", "-u"},
      {"--edit", "--clear"},
      {"--edit", "-V"},
      {"--edit", "-k", "kv.tsv"},
      {"--edit", "--renames-from", "-"},
      {"--renames-from", "-", "-R"},
      {"--renames-from", "-", "-p", "a"},
      {"--renames-from", "-", "-f", "a"},
      {"--renames-from", "-", "dir"},
      {"--renames-from", "-", "--files0-from", "x"},
      {"--renames-from", "-", "-n", "3"},
  };
  testing::build(dir_.path(), {{"a", "f:A"}, {"dir", "d"}});
  for (const auto& args : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = testing::runToolIn(dir_.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot be "), std::string::npos) << r.err;
  }
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// The real vi (Debian's vim-tiny) in a tmux pane: the test types a swap of
// two lines, saves, and the two files have swapped.
TEST_F(EditE2E, RealViInTmuxSwapsTwoFiles) {
  const std::string tmux = testing::findProgram("tmux");
  const std::string vi = testing::findProgram("vim.tiny");
  if (tmux.empty() || vi.empty()) {
    GTEST_SKIP() << "needs tmux and vim.tiny";
  }
  testing::build(dir_.path(), {{"a", "f:A"}, {"b", "f:B"}, {"c", "f:C"}});
  // The process id in the socket name gives this test a tmux server of its own, apart from the
  // user's and from other test runs, and the empty configuration keeps personal key bindings out.
  const std::string socket = "tolvasp-edit-" + std::to_string(getpid());
  auto tmuxRun = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {tmux, "-L", socket, "-f", "/dev/null"});
    return testing::run(args);
  };
  // The editor command is quoted once for the pane's shell and then split into words by the
  // binary. The echo shows the exit status after a marker, and the sleep keeps the pane open so
  // that its screen can still be captured.
  const std::string command = "cd " + shellQuote(dir_.path()) +
                              " && EDITOR=" + shellQuote(vi + " -u NONE -N") +
                              " " + shellQuote(testing::binaryPath()) +
                              " --edit; echo __END__$?; sleep 60";
  RunResult r = tmuxRun(
      {"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", command});
  ASSERT_EQ(r.status, 0) << r.err;
  auto screen = [&] {
    // -J joins lines wrapped at the pane's width, so a text broken at column 100 is still found.
    return tmuxRun({"capture-pane", "-p", "-J", "-t", "t"}).out;
  };
  // Polls the screen every 50 milliseconds for up to 30 seconds. A timeout records a failure but
  // still returns the last screen, so the test goes on to the step that stops the tmux server.
  auto waitFor = [&](const std::string& text) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string shown;
    while (std::chrono::steady_clock::now() < deadline) {
      shown = screen();
      if (shown.find(text) != std::string::npos) {
        return shown;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no \"" << text << "\" on the screen:\n" << shown;
    return shown;
  };
  // Keys are sent once the list is on the screen; sent earlier, they might not reach the editor as
  // commands.
  waitFor("# tolvasp --edit");
  // To the line "a", cut it and put it below "b": the two lines swap.
  tmuxRun({"send-keys", "-t", "t", "/^a$", "Enter"});
  // Cutting "a" leaves the cursor on "b", and p puts the cut line below it: a, b, c becomes b, a,
  // c. Names belong to paths by position, so a is to become b and b is to become a.
  tmuxRun({"send-keys", "-t", "t", "d", "d", "p"});
  tmuxRun({"send-keys", "-t", "t", ":wq", "Enter"});
  const std::string end = waitFor("__END__");
  // This also ends the shell still waiting in its sleep.
  tmuxRun({"kill-server"});
  EXPECT_NE(end.find("__END__0"), std::string::npos) << end;
  EXPECT_EQ(tree(), (Tree{{"a", "f:B"}, {"b", "f:A"}, {"c", "f:C"}}));
  undo();
  EXPECT_EQ(tree(), (Tree{{"a", "f:A"}, {"b", "f:B"}, {"c", "f:C"}}));
}

// 10,000 pairs, a cycle of three among them, renamed and undone exactly.
TEST_F(EditE2E, TenThousandPairsWithACycleAreUndoneExactly) {
  Tree before;
  std::string list;
  for (int i = 0; i < 10000; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Each file holds its own number, so the final comparison would notice any two files that were
    // mixed up.
    before[name] = "f:" + std::to_string(i);
    std::string target =
        i < 3 ? "f" + std::to_string((i + 1) % 3) : "g" + std::to_string(i);
    // Source and target each end with a NUL byte. It is built as a string of one character, since
    // a literal "\0" converted to a string would be empty.
    list += name + std::string(1, '\0') + target + std::string(1, '\0');
  }
  testing::build(dir_.path(), before);
  RunResult r =
      testing::runTool({"--renames-from", "-", "-q"}, in(dir_.path(), list));
  ASSERT_EQ(r.status, 0) << r.err;
  Tree after = tree();
  // The size is compared before the lookups below, because looking up a name that is not there
  // adds an empty entry to the tree.
  EXPECT_EQ(after.size(), before.size());
  // The cycle sends f0 to f1, f1 to f2 and f2 to f0, so f1 ends with the content of f0, and f0
  // with that of f2.
  EXPECT_EQ(after["f1"], "f:0");
  EXPECT_EQ(after["f0"], "f:2");
  EXPECT_EQ(after["g9999"], "f:9999");
  undo();
  EXPECT_EQ(tree(), before);
}

// A run of a rename list killed at some point of its moves leaves a log
// from which one plain undo restores the tree, wherever the kill fell.
TEST_F(EditE2E, AKilledRenameListIsUndoneByOnePlainUndo) {
  Tree before;
  std::string list;
  const std::string nul(1, '\0');
  // The targets spread over seven new folders, n0 to n6, so f10 goes to n3/f10. The undo must also
  // remove the folders made before the kill, or the trees would differ.
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "f" + std::to_string(i);
    before[name] = "f:" + std::to_string(i);
    // A rotation of the first three, the rest into new folders.
    list += name + nul +
            (i < 3 ? "f" + std::to_string((i + 1) % 3)
                   : "n" + std::to_string(i % 7) + "/" + name) +
            nul;
  }
  testing::writeFile(scripts_ / "list.nul", list);
  // The kill may fall before the first move, among the moves or after the last one, depending on
  // the machine; the checks below hold for all three.
  for (int delay_ms : {5, 20, 60}) {
    SCOPED_TRACE(delay_ms);
    testing::build(dir_.path(), before);
    const std::string bin = testing::binaryPath();
    const std::string list_path = scripts_ / "list.nul";
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.path().c_str()) != 0) {
        _exit(126);
      }
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl(bin.c_str(), bin.c_str(), "--serial", "--renames-from",
            list_path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // SIGKILL cannot be caught, so what is already in the log must be enough for the undo. If the
    // run has finished by itself, the signal does no harm: its process id stays taken until
    // waitpid collects it.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Without a log no move may have been made, so the tree must match as it is; this holds only
    // if the log is begun before the first move.
    if (testing::exists(dir_ / ".tolvasp_detail.txt")) {
      undo();
    }
    EXPECT_EQ(tree(), before);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
  }
}

// Another user's run may not move root's entries: each is reported, and
// nothing moves.
TEST_F(EditE2E, ARenameListOfEntriesTheUserMayNotMoveMovesNothing) {
  testing::build(dir_.path(), {{"a", "f:A"}, {"b", "f:B"}});
  // Others may enter and list this directory but not write to it, and renaming an entry needs
  // write permission on the directory that holds it.
  chmod(dir_.path().c_str(), 0755);
  const std::string nul(1, '\0');
  // The pairs are a to c and b to a, a chain in which b can move only after a has.
  testing::writeFile(scripts_ / "list.nul",
                     "a" + nul + "c" + nul + "b" + nul + "a" + nul);
  // The other user must be able to reach and read the list, so that the refusal comes from the
  // moves and not from opening the file.
  chmod(scripts_.path().c_str(), 0755);
  chmod((scripts_ / "list.nul").c_str(), 0644);
  RunResult r = testing::runToolIn(
      dir_.path(), {"-x", "--renames-from", scripts_ / "list.nul"}, 65534);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("[permission denied] a -> c"), std::string::npos)
      << r.err;
  EXPECT_EQ(tree(), (Tree{{"a", "f:A"}, {"b", "f:B"}}));
}

TEST_F(EditE2E, RenameListsReportMissingSourcesAndRefuseRepeats) {
  testing::build(dir_.path(), {{"a", "f:A"}});
  const std::string nul(1, '\0');
  // The list is a to b, x to y and z to w. Both missing sources are reported in one run, and the
  // good pair a to b is not made either.
  RunResult r =
      testing::runTool({"--renames-from", "-"},
                       in(dir_.path(), "a" + nul + "b" + nul + "x" + nul + "y" +
                                           nul + "z" + nul + "w" + nul));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[source missing] x -> y"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[source missing] z -> w"), std::string::npos) << r.err;
  // "a" and "./a" are one entry once the paths are cleaned, and one entry cannot go to both b and
  // c.
  r = testing::runTool(
      {"--renames-from", "-"},
      in(dir_.path(), "a" + nul + "b" + nul + "./a" + nul + "c" + nul));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("source given twice: a"), std::string::npos) << r.err;
  EXPECT_EQ(tree(), (Tree{{"a", "f:A"}}));
}

}  // namespace
}  // namespace tolvasp
