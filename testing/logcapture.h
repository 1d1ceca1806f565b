// Test support: the program's log records, rendered as bare messages, go
// into a string while a LogCapture lives. One at a time: the logging set-up
// is process-wide, and the destructor resets it.
#ifndef TOLVASP_TESTING_LOGCAPTURE_H_
#define TOLVASP_TESTING_LOGCAPTURE_H_

#include <memory>
#include <string>

#include "logging/backend.h"
#include "logging/format.h"
#include "logging/log.h"
#include "logging/logger.h"

namespace tolvasp::testing {

class LogCapture {
 public:
  LogCapture() : writer_(std::make_shared<logging::StringWriter>()) {
    logging::Reset();
    auto backend =
        logging::NewLogBackend(logging::NewLineLogger(writer_, "", 0));
    backend->Color = false;
    logging::SetBackend(logging::NewBackendFormatter(
        backend, logging::MustStringFormatter("%{message}")));
  }
  ~LogCapture() { logging::Reset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, record after record.
  std::string text() const { return writer_->text(); }
  void clear() { writer_->clear(); }

 private:
  std::shared_ptr<logging::StringWriter> writer_;
};

}  // namespace tolvasp::testing

#endif  // TOLVASP_TESTING_LOGCAPTURE_H_
