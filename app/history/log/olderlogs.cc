#include "app/history/log/olderlogs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/history/log/historylog.h"
#include "base/dirreader.h"
#include "base/pathtext.h"

namespace tolvasp {
namespace {

// The renames that give each log of a stack its new number, the order kept:
// those that go down the numbers first, lowest first, then those that go
// up, highest first. Each then lands on a free name, and at every step the
// logs stand in their order.
void renumber(const std::string& log_path,
              const std::vector<std::pair<int64_t, int64_t>>& moves,
              StackShift* out) {
  for (const auto& [from, to] : moves) {
    if (to < from) {
      out->renames.emplace_back(olderLogPath(log_path, from),
                                olderLogPath(log_path, to));
    }
  }
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (it->second > it->first) {
      out->renames.emplace_back(olderLogPath(log_path, it->first),
                                olderLogPath(log_path, it->second));
    }
  }
}

// checkHistoryTrusted for a file that is moved, not read: one this user
// may not open (root's log of mode 0600) is judged by its lstat alone.
Status checkMovable(const std::string& path) {
  Status s = checkHistoryTrusted(path);
  struct stat st;
  if (s.sys_errno() == EACCES && ::lstat(path.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode) && ownHistoryFile(st.st_uid) &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return Status();
  }
  return s;
}

bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string olderLogPath(const std::string& log_path, int64_t number) {
  return number == 0 ? log_path : log_path + "." + std::to_string(number);
}

bool isOlderLogName(std::string_view name, std::string_view log_name) {
  if (!name.starts_with(log_name) || name.size() < log_name.size() + 2 ||
      name[log_name.size()] != '.') {
    return false;
  }
  const std::string_view digits = name.substr(log_name.size() + 1);
  // Eighteen digits always fit a number.
  if (digits.size() > 18 || digits.front() == '0') {
    return false;
  }
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

Status findOlderLogs(const std::string& log_path,
                     std::vector<StackedLog>* out) {
  out->clear();
  const std::string dir(writtenDirectory(log_path));
  const std::string_view base = lastElement(log_path);
  std::vector<StackedLog> found;
  Status s = forEachEntry(dir, [&](const DirectoryEntry& e) {
    if (isOlderLogName(e.name, base)) {
      StackedLog log;
      log.number = std::stoll(std::string(e.name.substr(base.size() + 1)));
      log.path = olderLogPath(log_path, log.number);
      found.push_back(std::move(log));
    }
    return true;
  });
  if (s.isNotFound()) {
    return Status();
  }
  if (!s.ok()) {
    return s;
  }
  std::sort(found.begin(), found.end(),
            [](const StackedLog& a, const StackedLog& b) {
              return a.number < b.number;
            });
  *out = std::move(found);
  return Status();
}

Status planStackShift(const std::string& log_path, int64_t keep,
                      StackShift* out) {
  *out = StackShift();
  std::vector<StackedLog> older;
  Status found = findOlderLogs(log_path, &older);
  if (found.sys_errno() == EACCES) {
    // A directory this user may not read cannot be locked either (only
    // the log's own lock keeps runs apart there, and it moves with the
    // log): the log is replaced as it always was, and nothing is shifted.
    return Status();
  }
  if (!found.ok()) {
    return found;
  }
  struct stat dir_st;
  const bool sticky =
      ::stat(std::string(writtenDirectory(log_path)).c_str(), &dir_st) == 0 &&
      (dir_st.st_mode & S_ISVTX) != 0 && dir_st.st_uid != ::geteuid() &&
      ::geteuid() != 0;
  // In a sticky directory only a file's owner may move or remove it.
  auto pinned = [sticky](const std::string& path, struct stat* st) {
    return sticky && ::lstat(path.c_str(), st) == 0 &&
           st->st_uid != ::geteuid();
  };
  if (keep <= 1) {
    // Only the newest is kept: the log is replaced as it always was, and
    // of the older logs those this user may trust and remove go.
    for (auto it = older.rbegin(); it != older.rend(); ++it) {
      struct stat st;
      if (!pinned(it->path, &st) && checkHistoryTrusted(it->path).ok()) {
        out->removed.push_back(it->path);
      }
    }
    return Status();
  }
  std::vector<StackedLog> stack;
  if (present(log_path)) {
    stack.push_back(StackedLog{log_path, 0});
  }
  stack.insert(stack.end(), older.begin(), older.end());
  for (const StackedLog& log : stack) {
    struct stat st;
    if (pinned(log.path, &st)) {
      return Status::error(
          ErrorKind::kInvalidArgument,
          fmt::format("cannot keep the earlier runs' logs: {} is owned by "
                      "uid {} in a sticky directory, so it cannot be moved; "
                      "remove it, or keep one run with --keep-runs 1",
                      log.path, static_cast<unsigned long>(st.st_uid)),
          EPERM);
    }
    if (Status s = checkMovable(log.path); !s.ok()) {
      return Status::wrap(s, "cannot keep the earlier runs' logs");
    }
  }
  std::vector<std::pair<int64_t, int64_t>> moves;
  for (size_t rank = 0; rank < stack.size(); ++rank) {
    const auto to = static_cast<int64_t>(rank) + 1;
    if (to < keep) {
      moves.emplace_back(stack[rank].number, to);
    }
  }
  for (size_t rank = stack.size(); rank-- > moves.size();) {
    out->removed.push_back(stack[rank].path);
  }
  renumber(log_path, moves, out);
  return Status();
}

Status makeStackShift(const StackShift& shift) {
  for (const std::string& path : shift.removed) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Status::fromErrno("remove " + path, errno);
    }
  }
  for (const auto& [from, to] : shift.renames) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Status::fromErrno("rename " + from + " " + to, errno);
    }
  }
  return Status();
}

Status promoteOlderLog(const std::string& log_path, bool* promoted) {
  *promoted = false;
  const bool log_there = present(log_path);
  std::vector<StackedLog> older;
  if (Status s = findOlderLogs(log_path, &older); !s.ok() || older.empty()) {
    return s;
  }
  if (!log_there) {
    if (Status s = checkHistoryTrusted(older.front().path); !s.ok()) {
      return s;
    }
  }
  // Numbered from 0 (the log) without a log, else from 1; the logs after
  // one that may not be trusted keep their numbers.
  const int64_t first = log_there ? 1 : 0;
  std::vector<std::pair<int64_t, int64_t>> moves;
  for (size_t rank = 0; rank < older.size(); ++rank) {
    if ((log_there || rank > 0) &&
        !checkHistoryTrusted(older[rank].path).ok()) {
      break;
    }
    moves.emplace_back(older[rank].number, first + static_cast<int64_t>(rank));
  }
  StackShift shift;
  renumber(log_path, moves, &shift);
  if (Status s = makeStackShift(shift); !s.ok()) {
    return s;
  }
  *promoted = !log_there;
  return Status();
}

}  // namespace tolvasp
