// The one error type of the program: a message plus the system error number
// it came from and a kind to branch on. Returned by value; OK is empty and
// cheap. Wrapping adds context and keeps the cause's errno and kind, so that
// callers can still tell "not found" from other failures. Immutable, so safe
// to share between threads.
#ifndef TOLVASP_BASE_STATUS_H_
#define TOLVASP_BASE_STATUS_H_

#include <memory>
#include <string>
#include <string_view>

namespace tolvasp {

enum class ErrorKind {
  kOk,
  kNotFound,         // ENOENT and "the entry does not exist" in general
  kExists,           // EEXIST, ENOTEMPTY
  kNotDirectory,     // ENOTDIR
  kInvalidArgument,  // bad input: options, malformed records, bad data
  kIOError,          // any other system failure
  kNoContent,        // an input that holds no data at all
  kCorruption,       // damaged stored or compressed data
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // OK

  // An error with its own message; the kind defaults from the errno.
  static Status error(std::string message, int sys_errno = 0);
  static Status error(ErrorKind kind, std::string message, int sys_errno = 0);
  // "context: strerror(err)", kind taken from err.
  static Status fromErrno(std::string_view context, int err);
  // "context: cause", keeping the cause's errno and kind. OK stays OK.
  static Status wrap(const Status& cause, std::string_view context);

  // "cause; extra", keeping errno and kind. OK stays OK.
  Status withSuffix(std::string_view extra) const;

  bool ok() const { return state_ == nullptr; }
  const std::string& message() const;
  int sys_errno() const { return state_ ? state_->sys_errno : 0; }
  ErrorKind kind() const { return state_ ? state_->kind : ErrorKind::kOk; }

  bool isNotFound() const { return kind() == ErrorKind::kNotFound; }
  bool isExists() const { return kind() == ErrorKind::kExists; }
  bool isNotDirectory() const { return kind() == ErrorKind::kNotDirectory; }
  bool isInvalidArgument() const {
    return kind() == ErrorKind::kInvalidArgument;
  }
  bool isNoContent() const { return kind() == ErrorKind::kNoContent; }
  bool isCorruption() const { return kind() == ErrorKind::kCorruption; }

 private:
  struct State {
    ErrorKind kind;
    int sys_errno;
    std::string message;
  };
  explicit Status(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

// The kind a system error number stands for.
ErrorKind kindFromErrno(int err);

}  // namespace tolvasp

#endif  // TOLVASP_BASE_STATUS_H_
