/*
 * Builds errors and adds context to them. Each error ends up in the overload that takes a kind,
 * which allocates a constant State; copies share it, so wrap and withSuffix build a new one and
 * leave the cause as it was. A null state means OK.
 */
#include "base/status.h"

#include <cerrno>
#include <cstring>

namespace tolvasp {

ErrorKind kindFromErrno(int err) {
  switch (err) {
    // error() passes errno 0 by default, so a message without a system cause counts as bad input,
    // not as OK.
    case 0:
      return ErrorKind::kInvalidArgument;
    case ENOENT:
      return ErrorKind::kNotFound;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::kExists;
    case ENOTDIR:
      return ErrorKind::kNotDirectory;
    case EINVAL:
      return ErrorKind::kInvalidArgument;
    default:
      return ErrorKind::kIOError;
  }
}

Status Status::error(std::string message, int sys_errno) {
  return error(kindFromErrno(sys_errno), std::move(message), sys_errno);
}

Status Status::error(ErrorKind kind, std::string message, int sys_errno) {
  return Status(std::make_shared<const State>(
      State{kind, sys_errno, std::move(message)}));
}

Status Status::fromErrno(std::string_view context, int err) {
  std::string msg(context);
  msg += ": ";
  msg += std::strerror(err);
  return error(kindFromErrno(err), std::move(msg), err);
}

Status Status::wrap(const Status& cause, std::string_view context) {
  if (cause.ok()) {
    return cause;
  }
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return error(cause.kind(), std::move(msg), cause.sys_errno());
}

Status Status::withSuffix(std::string_view extra) const {
  if (ok()) {
    return *this;
  }
  std::string msg = message();
  msg += "; ";
  msg += extra;
  return error(kind(), std::move(msg), sys_errno());
}

const std::string& Status::message() const {
  // The result is a reference, so OK needs an empty string that outlives the call.
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

}  // namespace tolvasp
