#include "app/history/log/historypath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "app/rename/identity/pathkey.h"
#include "base/pathtext.h"
#include "base/unicode.h"
#include "base/viewhash.h"

namespace tolvasp {

Status checkHistoryPlace(const std::string& log_path) {
  const std::string dir = rawDirectory(log_path);
  const std::string context =
      "history log " + log_path + " cannot be created in " + dir;
  // The effective ids are the ones the run's open would be judged by.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Status::fromErrno(context, errno);
  }
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) {
    return Status::fromErrno(context, EROFS);
  }
  struct stat log_st;
  struct stat dir_st;
  if (::lstat(log_path.c_str(), &log_st) != 0 ||
      ::stat(dir.c_str(), &dir_st) != 0) {
    return Status();  // no log to replace, or validateHistoryPath's to say
  }
  // In a sticky directory only the owner of an entry or of the directory
  // may rename onto it; root may anyway.
  const uid_t me = ::geteuid();
  if ((dir_st.st_mode & S_ISVTX) != 0 && me != 0 && log_st.st_uid != me &&
      dir_st.st_uid != me) {
    return Status::error(
        ErrorKind::kInvalidArgument,
        fmt::format("history log {} cannot be replaced: it is owned by uid {} "
                    "in the sticky directory {}",
                    log_path, static_cast<unsigned long>(log_st.st_uid), dir),
        EPERM);
  }
  return Status();
}

namespace {

// Whether the last element of path is a name looked up in its directory:
// not empty (a trailing "/"), ".", "..", and no NUL byte cuts the path.
bool hasPlainLastElement(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return false;
  }
  const std::string_view last = lastElement(path);
  return !last.empty() && last != "." && last != "..";
}

// Which paths could be a directory entry of the log. A log with a single
// link has one, so only a path whose directory is the log's own can name it;
// the paths elsewhere need no lstat of their own. Each directory is asked
// once.
class LogEntryProbe {
 public:
  LogEntryProbe(const std::string& log_path, const struct stat& log_st,
                bool log_exists)
      : single_link_(log_exists && log_st.st_nlink == 1 &&
                     ::stat(rawDirectory(log_path).c_str(), &log_dir_st_) ==
                         0) {}

  bool mayName(const std::string& path) {
    if (!single_link_ || !hasPlainLastElement(path)) {
      return true;
    }
    const std::string_view dir = rawDirectoryView(path);
    if (!last_dir_.empty() && dir == last_dir_) {
      return last_beside_;
    }
    auto [it, inserted] = beside_log_.try_emplace(dir, true);
    if (inserted) {
      struct stat dir_st;
      it->second = ::stat(it->first.c_str(), &dir_st) != 0 ||
                   (dir_st.st_dev == log_dir_st_.st_dev &&
                    dir_st.st_ino == log_dir_st_.st_ino);
    }
    last_dir_ = it->first;
    last_beside_ = it->second;
    return last_beside_;
  }

 private:
  struct stat log_dir_st_ {};
  const bool single_link_;
  absl::flat_hash_map<std::string, bool, ViewHash, ViewEq> beside_log_;
  // The answer for the directory asked last: the paths of one directory
  // come in a row.
  std::string last_dir_;
  bool last_beside_ = true;
};

// Whether a key is the log's or lies below it, compared in lower case. Keys
// are absolute and clean, and lowering keeps every "/", so a key's lowered
// form is its lowered directory, "/" and its lowered name. The part that
// depends on the directory is computed once for a run of keys in one
// directory (as a search hands them over).
class LowerCaseConflict {
 public:
  explicit LowerCaseConflict(const std::string& log_key)
      : lower_log_key_(toLower(log_key)),
        lower_log_dir_(rawDirectoryView(lower_log_key_)),
        lower_log_name_(lastElement(lower_log_key_)) {}
  LowerCaseConflict(const LowerCaseConflict&) = delete;
  LowerCaseConflict& operator=(const LowerCaseConflict&) = delete;

  bool operator()(const std::string& key) {
    const std::string_view name = lastElement(key);
    if (key.empty() || key[0] != '/' || name.empty()) {
      return containsPath(lower_log_key_, toLower(key));
    }
    const std::string_view dir = rawDirectoryView(key);
    if (!memo_valid_ || dir != memo_dir_) {
      memo_dir_ = dir;
      const std::string lower_dir = toLower(dir);
      memo_contained_ = containsPath(lower_log_key_, lower_dir);
      memo_log_dir_ = lower_dir == lower_log_dir_;
      memo_valid_ = true;
    }
    if (memo_contained_) {
      return true;
    }
    if (!memo_log_dir_) {
      return false;
    }
    toLowerInto(name, &lower_name_);
    return lower_name_ == lower_log_name_;
  }

 private:
  const std::string lower_log_key_;
  const std::string_view lower_log_dir_;  // views into lower_log_key_
  const std::string_view lower_log_name_;
  std::string memo_dir_;
  bool memo_valid_ = false;
  bool memo_contained_ = false;  // the lowered directory lies in the log's
  bool memo_log_dir_ = false;    // the lowered directory is the log's own
  std::string lower_name_;       // reused for each lowered name
};

// The keys of the paths checked, or their absolute clean paths where a key
// cannot be had. A key is its directory's resolution and the last element
// as written, so paths written in one directory (a record's two, a search's
// run) share the part before the last element: it is resolved once for a
// run of them.
class RunKeys {
 public:
  Status keyOf(const std::string& path, std::string* key) {
    const std::string_view dir = directoryPrefix(path);
    const std::string_view name = std::string_view(path).substr(dir.size());
    const bool plain = !name.empty() && name != "." && name != "..";
    if (plain && !run_prefix_.empty() && dir == run_dir_) {
      key->assign(run_prefix_).append(name);
      return Status();
    }
    run_prefix_.clear();
    if (!pathKey(path, key).ok()) {
      return absolutePath(path, key);
    }
    if (plain && key->ends_with(name)) {
      run_dir_ = dir;
      run_prefix_ = key->substr(0, key->size() - name.size());
    }
    return Status();
  }

 private:
  std::string run_dir_;     // the written directory, with its "/"
  std::string run_prefix_;  // its part of the key, empty when not known
};

}  // namespace

Status validateHistoryPaths(const std::string& log_path, size_t count,
                            const HistoryPathAt& path_at) {
  struct stat log_st;
  bool log_exists = true;
  if (::lstat(log_path.c_str(), &log_st) != 0) {
    if (errno != ENOENT) {
      return Status::fromErrno("lstat " + log_path, errno);
    }
    log_exists = false;
  }
  if (log_exists && !S_ISREG(log_st.st_mode)) {
    return logNotRegular(log_path);
  }
  // Nothing is moved while the paths are checked, so the paths in one
  // directory share one resolution of it; the cache ends with this call.
  ScopedDirectoryCache directories;
  std::string log_key;
  Status s = pathKey(log_path, &log_key);
  if (!s.ok()) {
    return s;
  }
  LogEntryProbe probe(log_path, log_st, log_exists);
  LowerCaseConflict lower_conflict(log_key);
  RunKeys keys;
  std::string key;
  for (size_t at = 0; at < count; ++at) {
    const std::string& path = path_at(at);
    if (s = keys.keyOf(path, &key); !s.ok()) {
      return s;
    }
    // On a case-insensitive file system a spelling of the log's name in
    // another letter case is the log itself; the log's name is never a
    // legitimate target, so refuse it whatever the file system. Lowering
    // keeps every "/" and ".", so a key within the log's is within it in
    // lower case too: the one comparison in lower case covers both.
    bool conflict = lower_conflict(key);
    struct stat st;
    if (!conflict && log_exists && probe.mayName(path) &&
        ::lstat(path.c_str(), &st) == 0) {
      conflict = st.st_dev == log_st.st_dev && st.st_ino == log_st.st_ino;
    }
    if (conflict) {
      return Status::error(
          ErrorKind::kInvalidArgument,
          fmt::format("undo log conflicts with renamed path: {}", path));
    }
  }
  return Status();
}

}  // namespace tolvasp
