// Commands as input for the opener: "|cmd" splits cmd into words by
// shell-like quoting rules and runs the program directly, with no shell in
// between, reading its standard output through a pipe. A commandReader
// serves one thread at a time; splitCommand is pure and thread-safe.
#ifndef TOLVASP_INPUTOPEN_COMMAND_H_
#define TOLVASP_INPUTOPEN_COMMAND_H_

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "inputopen/inputopen.h"

namespace tolvasp::inputopen {

// Splits a command line into words: blanks (space, tab, CR, LF) separate
// words; single quotes keep every byte; inside double quotes a backslash
// takes the next byte; outside quotes a backslash escapes only a blank or a
// quote. Fails (kInvalidArgument) with "rudlix: unterminated quote in
// command", "rudlix: trailing escape in command" or "rudlix: empty command"
// (no word, or an empty first word); *words is then unspecified.
Status splitCommand(std::string_view line, std::vector<std::string>* words);

// A source over a running command's standard output. The end of its output
// is an error when the command failed (non-zero exit status, a signal).
class commandReader : public Source {
 public:
  ~commandReader() override;  // closes when still open
  commandReader(const commandReader&) = delete;
  commandReader& operator=(const commandReader&) = delete;

  // Sticky once it is an error or the end of input.
  Status Read(char* buf, size_t n, size_t* got) override;
  // Closes the pipe, kills the command unless it has been waited for, and
  // returns the wait result: OK for a command that had already finished
  // well, a "killed" error for one that was still running.
  Status Close() override;

  pid_t pid() const { return cmd_; }

 private:
  friend Status openCommand(std::string_view line,
                            std::unique_ptr<commandReader>* out);
  commandReader(std::string name, pid_t cmd, int pipe)
      : name_(std::move(name)), cmd_(cmd), pipe_(pipe) {}
  // Waits for the process exactly once; later calls return the kept result.
  Status wait();

  std::string name_;  // the program, for messages
  pid_t cmd_;
  int pipe_;
  std::once_flag waitOnce_;
  bool waited_ = false;
  Status waitErr_;
  Status readErr_;
  bool eof_ = false;
};

// Splits line with splitCommand and starts the program named by its first
// word (searched on PATH when it holds no slash) with the other words as
// arguments, standard input and error on the null device. Fails with the
// split error or the start error (kNotFound for a missing program).
Status openCommand(std::string_view line, std::unique_ptr<commandReader>* out);

}  // namespace tolvasp::inputopen

#endif  // TOLVASP_INPUTOPEN_COMMAND_H_
