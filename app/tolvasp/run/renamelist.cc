/*
 * Converts between pairs of old and new paths and a byte stream of NUL-ended paths, in both
 * directions. On the way in, runRenameList has the whole list read into memory and split into
 * pairs before the run callback sees any of it, so a list that fails to read or parse starts no
 * moves. On the way out, saveRenameList writes the same format to a new file. Failures travel up
 * as Status values, and runRenameList turns them into an exit status.
 */
#include "app/tolvasp/run/renamelist.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/tolvasp/run/fatal.h"
#include "base/pathtext.h"
#include "base/quote.h"
#include "logging/logger.h"

namespace tolvasp {
namespace {

logging::Logger& log() {
  static logging::Logger logger = logging::MustGetLogger("tolvasp");
  return logger;
}

Status invalid(std::string message) {
  return Status::error(ErrorKind::kInvalidArgument, std::move(message));
}

Status readAll(int fd, const std::string& context, std::string* out) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Status::fromErrno(context, errno);
    }
    if (n == 0) {
      return Status();
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

Status writeAll(int fd, std::string_view text, const std::string& context) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Status::fromErrno(context, errno);
    }
    // A write may take fewer bytes than asked: if 4 of 10 are accepted, the loop goes on with the
    // remaining 6.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

}  // namespace

Status parseRenameList(std::string_view name, std::string_view data,
                       std::vector<MovePair>* out) {
  out->clear();
  std::vector<std::string_view> paths;
  // A final NUL ends the last path and starts no new one: "a\0b\0" leaves pos at 4, the size,
  // while "a\0b" ends at 3 and moves pos past it. Both give two paths.
  for (size_t pos = 0; pos < data.size();) {
    size_t end = data.find('\0', pos);
    if (end == std::string_view::npos) {
      end = data.size();
    }
    paths.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  if (paths.size() % 2 != 0) {
    const std::string_view last = paths.back();
    std::string message = fmt::format(
        "rename list {}: path {} ({}) has no new path after it; the list holds "
        "old and new paths in pairs, each ended by a NUL byte",
        name, paths.size(), shown(last));
    // Line-feed input such as "a\nb\n" holds no NUL and so arrives as one path, which is when the
    // hint applies.
    if (paths.size() == 1 && last.find('\n') != std::string_view::npos) {
      message += ", not by line feeds";
    }
    return invalid(std::move(message));
  }
  out->reserve(paths.size() / 2);
  for (size_t i = 0; i < paths.size(); i += 2) {
    // Only the old path must be non-empty; an empty new path is passed on. Pairs before a refused
    // one stay in *out.
    if (paths[i].empty()) {
      return invalid(fmt::format(
          "rename list {}: pair {} has an empty old path", name, i / 2 + 1));
    }
    out->push_back({std::string(paths[i]), std::string(paths[i + 1])});
  }
  return Status();
}

Status readRenameList(const std::string& name, std::vector<MovePair>* out) {
  const bool is_stdin = name == "-";
  const std::string context = "read --renames-from " + name;
  const int fd =
      is_stdin ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Status::fromErrno(context, errno);
  }
  std::string data;
  Status s = readAll(fd, context, &data);
  if (!is_stdin) {
    ::close(fd);
  }
  if (!s.ok()) {
    return s;
  }
  return parseRenameList(is_stdin ? "on standard input" : name, data, out);
}

std::string renameListText(const std::vector<MovePair>& pairs) {
  std::string text;
  for (const MovePair& pair : pairs) {
    text += pair.source;
    // Appended as a char, since the literal "\0" would count as an empty string and add nothing.
    text += '\0';
    text += pair.target;
    text += '\0';
  }
  return text;
}

Status saveRenameList(const std::string& log_path,
                      const std::vector<MovePair>& pairs, std::string* path) {
  const std::string dir = directoryPart(log_path);
  std::string name = joinPath(dir, ".tolvasp_renames_XXXXXX");
  // mkstemp makes the file with mode 0600.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    return Status::fromErrno("create a rename list in " + shown(dir), errno);
  }
  Status s = writeAll(fd, renameListText(pairs), "write " + shown(name));
  // Closing can report a write error that came late, but an earlier error from writeAll is kept.
  if (::close(fd) != 0 && s.ok()) {
    s = Status::fromErrno("write " + shown(name), errno);
  }
  // A partial list is removed, and *path is set only on success.
  if (!s.ok()) {
    ::unlink(name.c_str());
    return s;
  }
  *path = std::move(name);
  return Status();
}

int runRenameList(const Options& opts, const PlannedRunner& run) {
  std::vector<MovePair> pairs;
  if (Status s = readRenameList(opts.RenamesFrom, &pairs); !s.ok()) {
    return reportError(s);
  }
  // An empty list counts as success, and run is not called.
  if (pairs.empty()) {
    if (!opts.Quiet) {
      log().Info("the rename list is empty; nothing was renamed");
    }
    return 0;
  }
  return run(pairs).status;
}

}  // namespace tolvasp
