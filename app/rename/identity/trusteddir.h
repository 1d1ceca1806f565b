// Directories reached only through symbolic links that the user running the
// tool (its effective uid) or root owns. Undo moves entries back by paths
// that were recorded long before, in trees that other users may have
// changed since: one of them could have put a link where a directory was,
// and a move back through it would reach into a directory of the link's
// choosing. The opener checks every element as it resolves it, and moves
// are then made relative to the descriptor it returns, so nothing checked
// earlier is relied on. Stateless; reentrant.
#ifndef TOLVASP_APP_RENAME_IDENTITY_TRUSTEDDIR_H_
#define TOLVASP_APP_RENAME_IDENTITY_TRUSTEDDIR_H_

#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvasp {

// Opens the directory dir names (relative to the working directory unless it
// begins with "/"), following a symbolic link on the way only when this
// user or root owns it; *fd is then an O_PATH descriptor of it, for the
// caller to close. Fails with "refusing to follow <link>: it is owned by uid
// <n>, not by you or root" (kInvalidArgument, EPERM), the link named as
// reached, or with the system's error of the element that could not be
// opened, its errno kept (ENOENT for a missing one, ENOTDIR for a file, ELOOP
// past 40 links); *fd is then untouched.
Status openTrustedDirectory(std::string_view dir, int* fd);

// Whether err came from the refusal of an untrusted link.
bool isUntrustedLink(const Status& err);

// A descriptor closed when the holder goes; -1 holds nothing.
class DirectoryHandle {
 public:
  DirectoryHandle() = default;
  explicit DirectoryHandle(int fd) : fd_(fd) {}
  ~DirectoryHandle() { reset(); }
  DirectoryHandle(DirectoryHandle&& other) noexcept;
  DirectoryHandle& operator=(DirectoryHandle&& other) noexcept;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_IDENTITY_TRUSTEDDIR_H_
