/*
 * Picks out, from the entries of a log's directory, the files that runs and undos make beside it.
 * One text-only classifier serves both the name test and the directory scan, so the two agree on
 * the patterns. The scan then looks at the file itself: its type, its owner and whether another
 * holds it. The caller's list is filled only once the whole directory has been read.
 */
#include "app/history/log/leftovers.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/history/log/historylog.h"
#include "base/dirreader.h"
#include "base/pathtext.h"

namespace tolvasp {
namespace {

// Consumes "<infix><digits>" at the front of *rest.
bool takeNumbered(std::string_view* rest, std::string_view infix) {
  if (!rest->starts_with(infix)) {
    return false;
  }
  rest->remove_prefix(infix.size());
  size_t digits = 0;
  while (digits < rest->size() && (*rest)[digits] >= '0' &&
         (*rest)[digits] <= '9') {
    ++digits;
  }
  rest->remove_prefix(digits);
  return digits > 0;
}

// What name is beside a log named base: 0 none of its files, 1 a run's
// temporary log, 2 an undo's recovery file, 3 a run's log written anew.
int historyFileKind(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) {
    return 0;
  }
  std::string_view rest = name.substr(base.size());
  // Tried on a copy, so a name that is no rewrite leaves rest whole for the patterns below.
  if (std::string_view number = rest;
      takeNumbered(&number, kHistoryRewriteInfix) && number.empty()) {
    return 3;
  }
  const bool run = takeNumbered(&rest, kHistoryTempInfix);
  if (run && rest.empty()) {
    return 1;
  }
  // For ".tmp-3.undo-4" the run's part is already taken, so ".undo-4" is used up here and gives 2;
  // ".undo-2.tmp-1" leaves ".tmp-1" over and gives 0.
  if (!takeNumbered(&rest, kHistoryRecoveryInfix) || !rest.empty()) {
    return 0;
  }
  return 2;
}

}  // namespace

bool isTemporaryHistoryName(std::string_view name, std::string_view log_name) {
  return historyFileKind(name, log_name) != 0;
}

Status findLeftoverHistory(const std::string& log_path,
                           std::vector<LeftoverHistory>* out) {
  out->clear();
  const std::string dir(writtenDirectory(log_path));
  // Paths beside a log written without a directory read "./<name>".
  const std::string prefix = directoryPrefix(log_path).empty() ? "./" : dir;
  const std::string_view base = lastElement(log_path);
  std::vector<LeftoverHistory> found;
  Status s = forEachEntry(dir, [&](const DirectoryEntry& e) {
    const int kind = historyFileKind(e.name, base);
    if (kind == 0) {
      return true;
    }
    LeftoverHistory f;
    f.path = prefix;
    f.path += e.name;
    f.recovery = kind >= 2;
    struct stat st;
    // lstat does not follow links, so a symlink with a matching name is passed over, as is a file
    // gone since it was listed.
    if (::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return true;
    }
    f.owner = st.st_uid;
    f.foreign = !ownHistoryFile(st.st_uid);
    // Another user's file skips this check and is listed whether held or not.
    if (!f.foreign && heldByAnother(f.path)) {
      return true;
    }
    f.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    found.push_back(std::move(f));
    return true;
  });
  if (!s.ok()) {
    return s;
  }
  // Paths compare as text, not by number: ".tmp-10" sorts before ".tmp-2".
  std::sort(found.begin(), found.end(),
            [](const LeftoverHistory& a, const LeftoverHistory& b) {
              return a.path < b.path;
            });
  *out = std::move(found);
  return Status();
}

}  // namespace tolvasp
