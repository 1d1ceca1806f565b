#include "app/rename/identity/trusteddir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace tolvasp {
namespace {

// As many as the kernel follows in one path.
constexpr int kMostLinks = 40;

int openAt(int at, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(at, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The kernel lacks openat2, or a filter refuses it: only the walk is used.
std::atomic<bool> g_no_openat2{false};

// One call that opens dir when no element of it is a link: -1 with errno
// ELOOP when one is, or another errno the walk must answer instead.
int openWithoutLinks(const std::string& dir) {
#ifdef SYS_openat2
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno == ENOENT || errno == ENOTDIR || errno == EACCES ||
        errno == ENAMETOOLONG) {
      return static_cast<int>(fd);
    }
    if (errno == ENOSYS || errno == EPERM) {
      g_no_openat2.store(true, std::memory_order_relaxed);
    }
  }
#endif
  errno = ELOOP;
  return -1;
}

// The elements of text to walk, last first, so that the next one is at the
// back; "." and empty elements name nothing.
void pushElements(std::string_view text, std::vector<std::string>* todo) {
  size_t end = text.size();
  while (end > 0) {
    const size_t slash = text.rfind('/', end - 1);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = text.substr(start, end - start);
    if (!name.empty() && name != ".") {
      todo->emplace_back(name);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    end = slash;
  }
}

Status readLink(int at, const std::string& name, const std::string& shown,
                off_t size_hint, std::string* out) {
  std::string text(size_hint > 0 ? static_cast<size_t>(size_hint) + 1 : 256,
                   '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(at, name.c_str(), text.data(), text.size());
    if (n < 0) {
      return Status::fromErrno("readlink " + shown, errno);
    }
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      *out = std::move(text);
      return Status();
    }
    text.resize(text.size() * 2);
  }
}

// Where the walk is, as a clean path: every element is a real directory
// (a link is replaced by its text), so ".." may be taken lexically.
class WalkedPath {
 public:
  explicit WalkedPath(bool absolute) : absolute_(absolute) {}
  void restartAtRoot() {
    absolute_ = true;
    names_.clear();
  }
  void enter(const std::string& name) {
    if (name != "..") {
      names_.push_back(name);
    } else if (!names_.empty() && names_.back() != "..") {
      names_.pop_back();
    } else if (!absolute_) {
      names_.push_back(name);
    }
  }
  // The path of name in the directory reached.
  std::string of(const std::string& name) const {
    std::string path = absolute_ ? "/" : "";
    for (const std::string& n : names_) {
      path += n;
      path += '/';
    }
    return path + name;
  }

 private:
  bool absolute_;
  std::vector<std::string> names_;
};

// The walk, one element at a time: each is opened without following a link,
// and a link met is read and its text walked in its place once its owner
// proves to be this user or root.
Status walk(std::string_view dir, int* out) {
  const bool absolute = !dir.empty() && dir.front() == '/';
  int cur = openAt(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY);
  if (cur < 0) {
    return Status::fromErrno(absolute ? "open /" : "open .", errno);
  }
  WalkedPath where(absolute);
  std::vector<std::string> todo;
  pushElements(dir, &todo);
  const uid_t me = ::geteuid();
  int links = 0;
  Status failed;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    const int next =
        openAt(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (next >= 0) {
      ::close(cur);
      cur = next;
      where.enter(name);
      continue;
    }
    const int err = errno;
    struct stat st;
    if ((err == ENOTDIR || err == ELOOP) &&
        ::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      const std::string link = where.of(name);
      if (st.st_uid != me && st.st_uid != 0) {
        failed = Status::error(
            ErrorKind::kInvalidArgument,
            "refusing to follow " + link + ": it is owned by uid " +
                std::to_string(static_cast<unsigned long>(st.st_uid)) +
                ", not by you or root",
            EPERM);
        break;
      }
      if (++links > kMostLinks) {
        failed = Status::fromErrno("open " + link, ELOOP);
        break;
      }
      std::string text;
      if (failed = readLink(cur, name, link, st.st_size, &text); !failed.ok()) {
        break;
      }
      if (!text.empty() && text.front() == '/') {
        const int root = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
        if (root < 0) {
          failed = Status::fromErrno("open /", errno);
          break;
        }
        ::close(cur);
        cur = root;
        where.restartAtRoot();
      }
      pushElements(text, &todo);
      continue;
    }
    failed = Status::fromErrno("open " + where.of(name), err);
    break;
  }
  if (!failed.ok()) {
    ::close(cur);
    return failed;
  }
  *out = cur;
  return Status();
}

}  // namespace

Status openTrustedDirectory(std::string_view dir, int* fd) {
  const std::string path(dir.empty() ? std::string_view(".") : dir);
  if (path.find('\0') != std::string::npos) {
    return Status::fromErrno("open " + path, EINVAL);
  }
  // Most directories hold no link on the way: one call opens them.
  const int direct = openWithoutLinks(path);
  if (direct >= 0) {
    *fd = direct;
    return Status();
  }
  if (errno != ELOOP) {
    return Status::fromErrno("open " + path, errno);
  }
  return walk(path, fd);
}

bool isUntrustedLink(const Status& err) {
  return err.kind() == ErrorKind::kInvalidArgument && err.sys_errno() == EPERM;
}

DirectoryHandle::DirectoryHandle(DirectoryHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
  if (this != &other) {
    reset(std::exchange(other.fd_, -1));
  }
  return *this;
}

void DirectoryHandle::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace tolvasp
