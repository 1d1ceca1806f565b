#include "app/tolvasp/run/clearkept.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "app/history/log/historylog.h"
#include "app/rename/applying/step.h"
#include "app/rename/identity/trusteddir.h"
#include "base/dirreader.h"
#include "base/pathtext.h"

namespace tolvasp {
namespace {

// Whether the log at path begins with the tagged header: only such a log
// holds kept entries, so no other is read through.
bool isTaggedLog(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char head[kHistoryHeaderSize];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n == kHistoryHeaderSize &&
         std::string_view(head, sizeof head - 1) == kHistoryTaggedHeader &&
         head[sizeof head - 1] == '\n';
}

// Removes name in the directory parent and all it holds, depth first,
// never following a link; 0 or the errno of the first failure.
int removeAll(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0) {
    return 0;
  }
  if (errno != EISDIR && errno != EPERM) {
    return errno;
  }
  if (depth > 4096) {
    return ELOOP;
  }
  const int fd =
      ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  std::vector<std::string> names;
  if (Status s = forEachEntryAt(fd, name,
                                [&](const DirectoryEntry& e) {
                                  names.emplace_back(e.name);
                                  return true;
                                });
      !s.ok()) {
    ::close(fd);
    return s.sys_errno();
  }
  int err = 0;
  for (const std::string& n : names) {
    if (err = removeAll(fd, n.c_str(), depth + 1); err != 0) {
      break;
    }
  }
  ::close(fd);
  if (err != 0) {
    return err;
  }
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

std::vector<std::string> keptEntriesOf(const std::string& log_path) {
  std::vector<std::string> out;
  if (!isTaggedLog(log_path)) {
    return out;
  }
  std::vector<HistoryEntry> records;
  if (!readHistory(log_path, &records).ok()) {
    return out;
  }
  const std::string_view base = directoryPrefix(log_path);
  for (const HistoryEntry& r : records) {
    if (r.kind != HistoryKind::kKeptReplaced) {
      continue;
    }
    std::string path = r.target.starts_with('/') || base.empty()
                           ? r.target
                           : joinPath(base, r.target);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      out.push_back(std::move(path));
    }
  }
  return out;
}

Status removeKeptEntry(const std::string& path) {
  const std::string name(lastElement(path));
  if (!name.starts_with(kKeptName)) {
    return Status::error(ErrorKind::kInvalidArgument,
                         "remove " + path + ": not the name of a kept entry");
  }
  int fd = -1;
  if (Status s = openTrustedDirectory(writtenDirectory(path), &fd); !s.ok()) {
    return Status::wrap(s, "remove " + path);
  }
  DirectoryHandle dir(fd);
  // An O_PATH descriptor serves the *at calls, not reading: the directory
  // is opened for listing relative to it.
  const int listing =
      ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) {
    return Status::fromErrno("remove " + path, errno);
  }
  DirectoryHandle parent(listing);
  if (int err = removeAll(parent.get(), name.c_str(), 0); err != 0) {
    return Status::fromErrno("remove " + path, err);
  }
  return Status();
}

}  // namespace tolvasp
