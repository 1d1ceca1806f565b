// Test support for the in-process tests of the command line and the run: the
// program's log records go into a string while a CapturedLog lives. One at a
// time; the logging set-up is process-wide.
#ifndef TOLVASP_APP_TOLVASP_CLI_CAPTUREDLOG_H_
#define TOLVASP_APP_TOLVASP_CLI_CAPTUREDLOG_H_

#include <unistd.h>

#include <memory>
#include <string>

#include "app/tolvasp/cli/cli.h"
#include "logging/level.h"
#include "logging/log.h"

namespace tolvasp::testing {

// Installs the program's logging over a string; the destructor restores it
// over standard error and resets the level that getOptions may have set.
class CapturedLog {
 public:
  CapturedLog() : writer_(std::make_shared<logging::StringWriter>()) {
    setUpLogging(logging::NewLineLogger(writer_, "", 0));
  }
  ~CapturedLog() {
    setUpLogging(logging::NewLineLogger(STDERR_FILENO, "", 0));
    logging::SetLevel(logging::DEBUG, kProgramName);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const { return writer_->text(); }
  void clear() { writer_->clear(); }

 private:
  std::shared_ptr<logging::StringWriter> writer_;
};

}  // namespace tolvasp::testing

#endif  // TOLVASP_APP_TOLVASP_CLI_CAPTUREDLOG_H_
