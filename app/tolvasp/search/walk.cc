#include "app/tolvasp/search/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "app/rename/identity/pathkey.h"
#include "app/tolvasp/search/check.h"
#include "app/tolvasp/search/listing.h"
#include "app/tolvasp/search/prefetch.h"
#include "base/color.h"
#include "base/pathtext.h"
#include "base/threads/batching.h"
#include "base/threads/inorder.h"
#include "base/threads/lanes.h"
#include "logging/logger.h"
#include "natorder/natorder.h"

namespace tolvasp {
namespace {

logging::Logger& log() {
  static logging::Logger logger = logging::MustGetLogger("tolvasp");
  return logger;
}

std::string baseName(const std::string& path) {
  return path == "/" ? path : std::string(lastElement(path));
}

// An entry of a directory as it was read, its name in the arena.
struct ReadEntry {
  size_t offset;
  size_t size;
  bool is_dir;
};

// The entries of dir read into the complete arena all, sorted in byte order
// and split into directories and the rest. common: the bytes all names begin
// with. *listing, when asked, gets every name, telling where it was read.
void sortEntries(const std::string& dir, std::string_view all,
                 const std::vector<ReadEntry>& entries, size_t common,
                 std::vector<std::string>* dirs,
                 std::vector<std::string_view>* files,
                 std::optional<DirectoryListing>* listing,
                 const ListedDirectory& where) {
  struct Sorted {
    SortName name;
    bool is_dir;
  };
  std::vector<Sorted> sorted;
  sorted.reserve(entries.size());
  for (const ReadEntry& e : entries) {
    sorted.push_back(
        {SortName(all.substr(e.offset, e.size), common), e.is_dir});
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Sorted& a, const Sorted& b) { return a.name < b.name; });
  if (listing != nullptr) {
    std::vector<SortName> names;
    names.reserve(sorted.size());
    for (const Sorted& e : sorted) {
      names.push_back(e.name);
    }
    listing->emplace(DirectoryListing::borrowing(dir, names, common,
                                                 /*answers=*/true, where));
  }
  files->reserve(sorted.size());
  for (const Sorted& e : sorted) {
    if (e.is_dir) {
      dirs->emplace_back(e.name.name);
    } else {
      files->push_back(e.name.name);
    }
  }
}

// The names of a directory, sorted in byte order and split into directories
// and the rest; "." and ".." are dropped. A symbolic link is never a
// directory here. The names are kept in *arena, which files and the listing
// point into: a directory of many entries costs one buffer, not a string for
// each. *listing, when asked, gets every name read.
Status readDirectory(const std::string& dir, std::string* arena,
                     std::vector<std::string>* dirs,
                     std::vector<std::string_view>* files,
                     std::optional<DirectoryListing>* listing = nullptr) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return Status::fromErrno("open " + dir, errno);
  }
  std::vector<ReadEntry> entries;
  arena->clear();
  size_t common = SIZE_MAX;  // the bytes all names begin with
  errno = 0;
  while (dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    entries.push_back({arena->size(), name.size(), is_dir});
    arena->append(name);
    common = sharedPrefix(std::string_view(*arena).substr(0, entries[0].size),
                          name, common);
    errno = 0;
  }
  int err = errno;
  ListedDirectory where;
  const bool answers =
      listing != nullptr && listingAnswersLookups(dirfd(d), &where.name_max);
  struct stat dir_st;
  if (answers && fstat(dirfd(d), &dir_st) == 0) {
    where.dev = dir_st.st_dev;
    where.ino = dir_st.st_ino;
  } else {
    where.name_max = -1;  // not known to be the limit of any directory
  }
  closedir(d);
  if (err != 0) {
    return Status::fromErrno("read " + dir, err);
  }
  // The arena is complete, so views into it stay valid from here on.
  sortEntries(dir, *arena, entries, common, dirs, files,
              answers ? listing : nullptr, where);
  return Status();
}

Status consumerStopped() {
  return Status::error(ErrorKind::kIOError,
                       "the consumer stopped taking operations");
}

// Checks path and, when it takes part, sends its operation. is_file: the
// listing or status just read says path is there and no directory; listing,
// if any, is that of the directory holding path.
Status checkAndSend(const Options& opts, SearchState& state, WalkSink& sink,
                    std::string path, bool is_file,
                    const DirectoryListing* listing = nullptr) {
  operation op;
  bool ok = false;
  Status s =
      checkOperation(opts, state, std::move(path), &op, &ok, is_file, listing);
  if (!s.ok()) {
    return s;
  }
  if (ok && !sink.send(std::move(op))) {
    return consumerStopped();
  }
  return Status();
}

// joinPath(dir, name) for a normalized dir and a name read from it (no "/",
// never "." or ".."), which needs no cleaning.
std::string childPath(const std::string& dir, std::string_view name) {
  return dir == "." ? std::string(name) : joinPlainName(dir, name);
}

bool anyMatch(const std::vector<std::shared_ptr<const Regex>>& res,
              std::string_view name) {
  for (const auto& re : res) {
    if (re->search(name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

size_t CheckThreads::defaultCheckThreads() {
  return std::min<size_t>(threadBudget() - 1, 3);
}

bool excluded(const Options& opts, std::string_view name) {
  return anyMatch(opts.SkipFilterRes, name) ||
         anyMatch(opts.ExcludeFilterRes, name);
}

bool ignore(const Options& opts, std::string_view name) {
  return excluded(opts, name) || !anyMatch(opts.IncludeFilterRes, name);
}

bool ignoreRoot(const Options& opts, std::string_view name) {
  if (opts.SkipFiltersGiven || name == "." || name == "..") {
    return ignore(opts, name);
  }
  return anyMatch(opts.ExcludeFilterRes, name) ||
         !anyMatch(opts.IncludeFilterRes, name);
}

namespace {

// The names are checked in their sorted order but lie in the order the
// directory was read, all over the arena: each is asked for a few names
// ahead, and is in the cache when its check comes.
constexpr size_t kNamesAhead = 8;

void prefetchName(const std::vector<std::string_view>& names, size_t i) {
  if (i + kNamesAhead < names.size()) {
    __builtin_prefetch(names[i + kNamesAhead].data());
  }
}

// The files of dir, checked and sent in order on the walk's thread.
Status checkFiles(const Options& opts, SearchState& state, WalkSink& sink,
                  const std::string& dir,
                  const std::vector<std::string_view>& files,
                  const DirectoryListing* listing) {
  for (size_t i = 0; i < files.size(); ++i) {
    prefetchName(files, i);
    if (!ignore(opts, files[i])) {
      Status s = checkAndSend(opts, state, sink, childPath(dir, files[i]), true,
                              listing);
      if (!s.ok()) {
        return s;
      }
    }
  }
  return Status();
}

// One file's check, made on a thread of the pool and taken on the walk's.
struct CheckedFile {
  bool skip = false;  // the filters leave it out
  Status status;
  bool ok = false;
  bool claim = false;  // its target's key is to be claimed
  uint64_t hash = 0;
  std::string key;
  operation op;
};

// What the threads that check one directory's files read, and never
// write: the search's state is none of it.
struct FilesToCheck {
  const IndependentChecks& checks;
  const std::string& dir;
  const std::vector<std::string_view>& files;
  const DirectoryListing* listing;
};

// Checks the files [first, last) into out, on a checking thread with its
// scratch. The chunk's files share their directory's resolution.
void checkChunk(const FilesToCheck& in, CheckScratch& scratch, size_t first,
                size_t last, std::vector<CheckedFile>& out) {
  const Options& opts = in.checks.options();
  ScopedDirectoryCache directories;
  // The filters first, in a pass of their own: the names lie all over the
  // arena, and loads that wait for nothing else overlap.
  for (size_t i = first; i < last; ++i) {
    out[i - first].skip = ignore(opts, in.files[i]);
  }
  for (size_t i = first; i < last; ++i) {
    CheckedFile& r = out[i - first];
    r.status = Status();
    r.ok = false;
    r.claim = false;
    if (r.skip) {
      continue;
    }
    r.op = operation();
    TargetClaim claim;
    r.status =
        checkCandidate(in.checks, scratch, childPath(in.dir, in.files[i]),
                       &r.op, &r.ok, in.listing, &claim);
    if (!r.status.ok()) {
      return;  // the walk stops here; the rest is never taken
    }
    if (r.ok && claim.needed) {
      r.claim = true;
      r.hash = claim.hash;
      r.key.assign(claim.key);
    }
  }
}

// Claims the targets and sends the operations of one chunk's checks, in
// order, on the walk's thread. False, with *failed set, at the first error
// or when the sink refuses.
bool takeChunk(SearchState& state, WalkSink& sink, std::vector<CheckedFile>& in,
               size_t count, Status* failed) {
  constexpr size_t kClaimsAhead = 4;
  for (size_t i = 0; i < count; ++i) {
    CheckedFile& r = in[i];
    if (!r.status.ok()) {
      *failed = std::move(r.status);
      return false;
    }
    if (!r.ok) {
      continue;
    }
    if (i + kClaimsAhead < count && in[i + kClaimsAhead].claim) {
      state.plannedTargets.prefetch(in[i + kClaimsAhead].hash);
    }
    if (r.claim) {
      claimTarget(state, {.needed = true, .key = r.key, .hash = r.hash}, &r.op);
    }
    if (!sink.send(std::move(r.op))) {
      *failed = consumerStopped();
      return false;
    }
  }
  return true;
}

// checkFiles on threads: each chunk of the files is checked by a thread
// with a scratch of its own, and the walk's thread claims the targets and
// sends the operations in the files' order, so that the planned targets,
// the codes, the order sent and the first error are those of checkFiles.
Status checkFilesOnThreads(const FilesToCheck& in, SearchState& state,
                           WalkSink& sink, const CheckThreads& check_threads) {
  const size_t threads = check_threads.threads;
  const ChunkPlan plan{.items = in.files.size(),
                       .chunk = check_threads.chunk,
                       .window = 4 * threads,
                       .threads = threads};
  std::vector<std::vector<CheckedFile>> slots(
      plan.window, std::vector<CheckedFile>(plan.chunk));
  std::vector<CheckScratch> scratches(threads + 1);
  const auto work = [&in, &scratches, &slots](size_t thread, size_t slot,
                                              size_t first, size_t last) {
    checkChunk(in, scratches[thread], first, last, slots[slot]);
  };
  Status failed;
  const auto take = [&](size_t slot, size_t first, size_t last) {
    return takeChunk(state, sink, slots[slot], last - first, &failed);
  };
  runChunksInOrder(plan, work, take);
  return failed;
}

// A directory being walked: its subdirectories still to do. The walk keeps
// these on an explicit stack, so the depth of a tree never exhausts the
// thread's stack (a tree can be as deep as the path limit allows).
struct Frame {
  std::string path;
  int64_t depth;
  std::vector<std::string> dirs;
  size_t next = 0;         // index of the subdirectory to do next
  bool descended = false;  // dirs[next] has been walked, check it now
};

// Only a listing of the files checked here can answer for their targets; a
// case-insensitive run asks the file system every time. A listing run plans
// no targets.
bool wantListing(const Options& opts) {
  return !opts.OnlyDir && !opts.PathCaseInsensitive && !opts.ListPath;
}

bool withinDepth(const Options& opts, int64_t depth) {
  return opts.MaxDepth <= 0 || depth <= opts.MaxDepth;
}

// What enter reads of path at depth: its status and, for a directory, its
// names, the subdirectories in the order the walk enters them. On the walk's
// thread or, read ahead, on the prefetcher's.
void readEntered(const Options& opts, const std::string& path, int64_t depth,
                 DirectoryRead* out) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    out->lstat_errno = errno;
    return;
  }
  out->is_dir = S_ISDIR(st.st_mode);
  if (depth == 1 && S_ISLNK(st.st_mode)) {
    struct stat target;
    if (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      out->is_dir = true;
    }
  }
  if (!out->is_dir) {
    return;
  }
  out->status = readDirectory(path, &out->arena, &out->dirs, &out->files,
                              wantListing(opts) ? &out->listing : nullptr);
  if (opts.NatureSort) {
    natorder::Sort(&out->dirs);
  }
}

// The paths the walk enters right below path, read at depth into read, in
// the order it enters them. The read ahead follows these, so that it reads
// nothing the walk will not enter.
std::vector<std::string> enteredBelow(const Options& opts,
                                      const std::string& path, int64_t depth,
                                      const DirectoryRead& read) {
  std::vector<std::string> paths;
  if (read.lstat_errno != 0 || !read.is_dir || !read.status.ok() ||
      !withinDepth(opts, depth + 1)) {
    return paths;
  }
  for (const std::string& name : read.dirs) {
    if (!excluded(opts, name)) {
      paths.push_back(childPath(path, name));
    }
  }
  return paths;
}

// The end of entering path, a directory that could not be read (s): the
// walk's error, or a warning with IgnoreErr. progress: its line is shown.
Status unreadable(const Options& opts, WalkSink& sink, const std::string& path,
                  const Status& s, bool progress) {
  if (progress) {
    sink.endProgressLine();
  }
  // The system's reason, not the call that failed (open or read), tells
  // the user what to mend.
  const char* reason = std::strerror(s.sys_errno());
  if (!opts.IgnoreErr) {
    return Status::error(s.kind(),
                         "  " + red("error detected") +
                             " when reading dir: " + path + ": " + reason +
                             ", you can use -E/--ignore-err to skip this",
                         s.sys_errno());
  }
  log().Warningf("  %s when reading dir: %s: %s", yellow("err ignored"), path,
                 reason);
  return Status();
}

// The files of the directory path, as read, checked and sent in order: on
// threads when the directory is large and the checks are independent.
Status checkDirectoryFiles(const Options& opts, SearchState& state,
                           WalkSink& sink, const std::string& path,
                           DirectoryRead& read,
                           const CheckThreads& check_threads) {
  std::vector<std::string_view>& files = read.files;
  std::vector<std::string> sorted;  // the names in natural order
  if (opts.NatureSort) {
    sorted.assign(files.begin(), files.end());
    natorder::Sort(&sorted);
    files.assign(sorted.begin(), sorted.end());
  }
  const DirectoryListing* listing = read.listing ? &*read.listing : nullptr;
  std::optional<IndependentChecks> independent;
  if (check_threads.threads > 0 && files.size() >= check_threads.min_files) {
    independent = IndependentChecks::of(opts, state);
  }
  Status s = independent
                 ? checkFilesOnThreads({*independent, path, files, listing},
                                       state, sink, check_threads)
                 : checkFiles(opts, state, sink, path, files, listing);
  if (!s.ok()) {
    return s;
  }
  // What one directory gave goes on before the walk goes deeper, however
  // slowly it reads.
  if (!sink.flush()) {
    return consumerStopped();
  }
  return Status();
}

// The part of the walk done when a path is entered: everything up to and
// including its non-directory entries. *frame is set when the path is a
// directory whose subdirectories remain to be done. ahead, if any, reads
// ahead below the search root: it is started when the root is entered, and
// holds every other path read already.
Status enter(const Options& opts, SearchState& state, WalkSink& sink,
             const std::string& raw_path, int64_t depth, bool root,
             std::optional<Frame>* frame, Prefetcher* ahead,
             const CheckThreads& check_threads) {
  frame->reset();
  std::string path;
  Status s = normalizePath(raw_path, &path);
  if (!s.ok()) {
    return s;
  }
  if (!withinDepth(opts, depth)) {
    return Status();
  }
  const bool progress = !opts.Quiet && !opts.DryRun && !opts.ListPath;
  if (progress) {
    sink.showProgress(path);
  }

  // The search root's link rule is the walk's own: it is never read ahead.
  std::unique_ptr<DirectoryRead> read =
      ahead != nullptr && !root ? ahead->take(path) : nullptr;
  if (read == nullptr) {
    read = std::make_unique<DirectoryRead>();
    readEntered(opts, path, depth, read.get());
  }
  if (read->lstat_errno != 0) {
    return Status::fromErrno("lstat " + path, read->lstat_errno);
  }

  if (!read->is_dir) {
    if (opts.OnlyDir || (root ? ignoreRoot : ignore)(opts, baseName(path))) {
      return Status();
    }
    return checkAndSend(opts, state, sink, path, true);
  }
  if (!read->status.ok()) {
    return unreadable(opts, sink, path, read->status, progress);
  }

  // What lies below is read while the root's files are checked.
  if (ahead != nullptr && root) {
    ahead->start(enteredBelow(opts, path, depth, *read), depth + 1);
  }
  if (!opts.OnlyDir) {
    s = checkDirectoryFiles(opts, state, sink, path, *read, check_threads);
    if (!s.ok()) {
      return s;
    }
  }
  *frame = Frame{std::move(path), depth, std::move(read->dirs)};
  return Status();
}

Status walkFrom(const Options& opts, SearchState& state, WalkSink& sink,
                const std::string& path, int64_t depth,
                const ReadAhead& read_ahead,
                const CheckThreads& check_threads) {
  const bool dirs_are_candidates = opts.OnlyDir || opts.IncludingDir;
  std::vector<Frame> stack;
  std::optional<Frame> entered;
  // Its thread is joined on every return, an error's too.
  std::optional<Prefetcher> ahead;
  // Every recursive walk reads ahead, a listing's too: with a window read
  // ahead the walk waits for a read so rarely that the hand-over costs less
  // than the reads it saves.
  if (read_ahead.window > 0 && opts.Recursive) {
    ahead.emplace(
        [&opts, &read_ahead](const std::string& dir, int64_t at,
                             DirectoryRead* out) {
          if (read_ahead.on_read) {
            read_ahead.on_read(dir);
          }
          readEntered(opts, dir, at, out);
        },
        [&opts](const std::string& dir, int64_t at, const DirectoryRead& read) {
          return enteredBelow(opts, dir, at, read);
        },
        read_ahead.window);
  }
  Prefetcher* const prefetcher = ahead ? &*ahead : nullptr;
  Status s = enter(opts, state, sink, path, depth, /*root=*/true, &entered,
                   prefetcher, check_threads);
  if (!s.ok() || !entered) {
    return s;
  }
  stack.push_back(std::move(*entered));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.dirs.size()) {
      Frame done = std::move(top);
      stack.pop_back();
      if (stack.empty() && done.depth <= 1 && dirs_are_candidates &&
          !ignoreRoot(opts, baseName(done.path))) {
        return checkAndSend(opts, state, sink, std::move(done.path), false);
      }
      continue;
    }
    const std::string& name = top.dirs[top.next];
    if (!top.descended && excluded(opts, name)) {
      ++top.next;  // neither entered nor checked
      continue;
    }
    std::string sub = childPath(top.path, name);
    if (!top.descended) {
      top.descended = true;
      if (opts.Recursive) {
        s = enter(opts, state, sink, sub, top.depth + 1, /*root=*/false,
                  &entered, prefetcher, check_threads);
        if (!s.ok()) {
          return s;
        }
        if (entered) {
          stack.push_back(std::move(*entered));  // invalidates top
        }
        continue;
      }
    }
    // Everything inside the subdirectory has been produced; now itself.
    top.descended = false;
    ++top.next;
    if (dirs_are_candidates && !ignore(opts, name)) {
      s = checkAndSend(opts, state, sink, sub, false);
      if (!s.ok()) {
        return s;
      }
    }
  }
  return Status();
}

}  // namespace

Status walk(const Options& opts, SearchState& state, WalkSink& sink,
            const std::string& path, int64_t depth, const ReadAhead& read_ahead,
            const CheckThreads& check_threads) {
  Status s =
      walkFrom(opts, state, sink, path, depth, read_ahead, check_threads);
  // Whatever was accepted before an error is handed over too.
  if (!sink.flush() && s.ok()) {
    return consumerStopped();
  }
  return s;
}

namespace {

// resolveAttributes of every entry, on threads: each touches its own entry
// only, and its own file.
void readSelected(const Options& opts, std::vector<SelectedEntry>* entries) {
  if (!readsAttributes(opts) || entries->empty()) {
    return;
  }
  const size_t groups = (entries->size() + kAttributeEntriesPerRead - 1) /
                        kAttributeEntriesPerRead;
  runOnLanes(std::min(threadBudget(), groups), groups,
             [&](size_t, size_t group) {
               const size_t begin = group * kAttributeEntriesPerRead;
               const size_t end =
                   std::min(entries->size(), begin + kAttributeEntriesPerRead);
               for (size_t i = begin; i < end; ++i) {
                 SelectedEntry& e = (*entries)[i];
                 resolveAttributes(opts, e.path, &e);
               }
             });
}

}  // namespace

bool selectsFirst(const Options& opts) {
  return !opts.ListPath && (!opts.SortKey.empty() || readsAttributes(opts));
}

Status sendSelected(const Options& opts, SearchState& state, WalkSink& sink) {
  if (!state.selected.has_value()) {
    return Status();
  }
  std::vector<SelectedEntry> entries = std::move(*state.selected);
  state.selected.reset();
  readSelected(opts, &entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].walked = i;
  }
  sortSelected(opts, &entries);
  // A renamed directory comes after its entries in the search's order,
  // which its moves keep: the sorted order only numbers and decides which
  // of two onto one name comes first.
  const bool walk_order = opts.IncludingDir || opts.OnlyDir;
  std::vector<std::pair<size_t, operation>> checked;
  for (SelectedEntry& entry : entries) {
    operation op;
    bool ok = false;
    const size_t walked = entry.walked;
    Status s = checkSelected(opts, state, std::move(entry), &op, &ok);
    entry = SelectedEntry();  // its texts are in the name now
    if (!s.ok()) {
      return s;
    }
    if (ok && walk_order) {
      checked.emplace_back(walked, std::move(op));
    } else if (ok && !sink.send(std::move(op))) {
      return consumerStopped();
    }
  }
  std::sort(checked.begin(), checked.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [walked, op] : checked) {
    if (!sink.send(std::move(op))) {
      return consumerStopped();
    }
  }
  if (!sink.flush()) {
    return consumerStopped();
  }
  return Status();
}

}  // namespace tolvasp
