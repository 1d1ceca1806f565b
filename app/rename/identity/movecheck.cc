#include "app/rename/identity/movecheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "app/rename/identity/pathkey.h"
#include "base/dirreader.h"
#include "base/pathtext.h"
#include "base/unicode.h"

namespace tolvasp {
namespace {

// lstatPath for the views the checks are handed.
int lstatView(std::string_view path, struct stat* st) {
  return lstatPath(std::string(path), st);
}

// equalFold(a, b), asked only of what follows the last "/" the two share:
// a "/" ends every character before it, so the comparison starts afresh.
bool keysEqualFold(std::string_view a, std::string_view b) {
  const size_t common = static_cast<size_t>(
      std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  const size_t from = directoryPrefix(a.substr(0, common)).size();
  return equalFold(a.substr(from), b.substr(from));
}

// What a directory listing says about two spellings of one name.
struct NameListing {
  bool source_listed = false;  // an entry is named exactly as the source
  bool target_listed = false;  // an entry is named exactly as the target
  int folded = 0;  // entries whose names equal the target's under folding
};

Status listNames(const std::string& dir, std::string_view source_name,
                 std::string_view target_name, NameListing* listing) {
  NameListing found;
  Status s = forEachEntry(dir, [&](const DirectoryEntry& e) {
    found.source_listed = found.source_listed || e.name == source_name;
    found.target_listed = found.target_listed || e.name == target_name;
    if (equalFold(e.name, target_name)) {
      ++found.folded;
    }
    return true;
  });
  if (!s.ok()) {
    return s;
  }
  *listing = found;
  return Status();
}

}  // namespace

bool plainMoveToFreeName(std::string_view source, std::string_view target,
                         bool source_is_file, bool* source_found) {
  *source_found = false;
  struct stat st;
  if (lstatView(target, &st) != ENOENT) {
    return false;
  }
  if (source_is_file) {
    *source_found = true;
    return true;
  }
  const int err = lstatView(source, &st);
  *source_found = err == 0;
  return err == ENOENT || (err == 0 && !S_ISDIR(st.st_mode));
}

Status validateDirectoryMove(std::string_view source, std::string_view target) {
  std::string wd_key;
  bool have_wd = false;
  const std::string_view paths[] = {source, target};
  for (int i = 0; i < 2; ++i) {
    const std::string_view path = paths[i];
    struct stat st;
    if (int err = lstatView(path, &st); err != 0) {
      if (err == ENOENT) {
        continue;
      }
      return Status::fromErrno("lstat " + std::string(path), err);
    }
    // A link to a directory is renamed as a link, so it is never refused.
    if (!S_ISDIR(st.st_mode)) {
      continue;
    }
    if (!have_wd) {
      Status s = pathKey(".", &wd_key);
      if (!s.ok()) {
        return s;
      }
      have_wd = true;
    }
    std::string key;
    Status s = pathKey(path, &key);
    if (!s.ok()) {
      return s;
    }
    if (containsPath(key, wd_key) ||
        (!startingDirectoryKey().empty() &&
         containsPath(key, startingDirectoryKey()))) {
      return Status::error(
          ErrorKind::kInvalidArgument,
          "cannot rename the working directory or its ancestor: " +
              std::string(path));
    }
    if (i == 0) {
      std::string target_key;
      s = pathKey(target, &target_key);
      if (!s.ok()) {
        return s;
      }
      if (target_key != key && containsPath(key, target_key)) {
        return Status::error(
            ErrorKind::kInvalidArgument,
            "cannot move a directory into itself: " + std::string(source) +
                " -> " + std::string(target));
      }
    }
  }
  return Status();
}

namespace {

// targetExists for a target whose status is known: there, as target_st.
// Keys not handed in (empty) are worked out here.
Status takenTargetExists(std::string_view source, std::string_view target,
                         const struct stat& target_st,
                         std::string_view known_source_key,
                         std::string_view known_target_key, bool* exists) {
  *exists = false;
  std::string source_room;
  std::string target_room;
  std::string_view source_key = known_source_key;
  std::string_view target_key = known_target_key;
  if (source_key.empty()) {
    if (Status s = pathKey(source, &source_room); !s.ok()) {
      return s;
    }
    source_key = source_room;
  }
  if (target_key.empty()) {
    if (Status s = pathKey(target, &target_room); !s.ok()) {
      return s;
    }
    target_key = target_room;
  }
  if (!keysEqualFold(source_key, target_key)) {
    *exists = true;
    return Status();
  }
  // The keys differ at most in case: on a case-insensitive file system they
  // may name one entry, so ask the file system which entries there are.
  struct stat source_st;
  if (lstatView(source, &source_st) != 0) {
    *exists = true;
    return Status();
  }
  // Some case-insensitive file systems (exFAT through FUSE) give each
  // spelling of one name its own inode number, so differing numbers alone do
  // not prove two entries; in one directory the listing decides.
  const bool same_file = sameFile(source_st, target_st);
  const std::string source_dir = directoryPart(source_key);
  const std::string target_dir = directoryPart(target_key);
  struct stat source_dir_st;
  struct stat target_dir_st;
  if (::stat(source_dir.c_str(), &source_dir_st) != 0) {
    return Status::fromErrno("stat " + source_dir, errno);
  }
  if (::stat(target_dir.c_str(), &target_dir_st) != 0) {
    return Status::fromErrno("stat " + target_dir, errno);
  }
  if (!sameFile(source_dir_st, target_dir_st)) {
    // A hard link in another directory, or another file there.
    *exists = true;
    return Status();
  }
  const std::string_view source_name = lastElement(source_key);
  const std::string_view target_name = lastElement(target_key);
  if (source_name == target_name) {
    *exists = !same_file;  // the source itself, unless it was replaced
    return Status();
  }
  NameListing listing;
  if (Status s = listNames(target_dir, source_name, target_name, &listing);
      !s.ok()) {
    return s;
  }
  if (same_file) {
    // Two listed entries are two hard links (a case-sensitive file system);
    // one listed entry reached under two spellings is a case-only rename.
    *exists = listing.source_listed && listing.target_listed;
    return Status();
  }
  // Two inode numbers are one entry only when exactly one listed name
  // matches both spellings. A second match is a distinct entry that the
  // target's spelling may reach, as K.txt is reached by k.txt next to a
  // Kelvin-sign name on exFAT, whose folding is narrower than Unicode's.
  *exists = listing.folded != 1;
  return Status();
}

}  // namespace

Status targetExists(std::string_view source, std::string_view target,
                    bool* exists) {
  *exists = false;
  struct stat target_st;
  if (int err = lstatView(target, &target_st); err != 0) {
    if (err == ENOENT) {
      return Status();
    }
    return Status::fromErrno("lstat " + std::string(target), err);
  }
  return takenTargetExists(source, target, target_st, "", "", exists);
}

namespace {

// The examination of a mover that must know whether it moves a directory:
// the source is looked at first. A move without replacing of one that is no
// directory (or is gone) has nothing to refuse; anything else gets both
// questions.
Status examineAtSource(std::string_view source, std::string_view target,
                       const MoveFacts& facts, MoveFindings* found) {
  const int err = lstatView(source, &found->source_st);
  found->source_found = err == 0;
  found->source_is_dir = err == 0 && S_ISDIR(found->source_st.st_mode);
  if (facts.may_not_replace && !facts.always_ask && !found->source_is_dir &&
      (err == 0 || err == ENOENT)) {
    found->left_to_move = true;
    return Status();
  }
  if (Status s = validateDirectoryMove(source, target); !s.ok()) {
    return s;
  }
  return targetExists(source, target, &found->target_taken);
}

}  // namespace

Status examineMove(std::string_view source, std::string_view target,
                   const MoveFacts& facts, MoveFindings* found) {
  *found = MoveFindings();
  if (!facts.always_ask && facts.listed_file &&
      (facts.listing_says_free || facts.target_directory_missing)) {
    found->source_found = true;
    found->free_name = true;
    return Status();
  }
  // Without a directory at the source nothing is refused that the kernel
  // would not refuse itself, and it refuses to replace.
  if (!facts.always_ask && facts.may_not_replace &&
      (facts.listed_file || facts.cannot_be_working_directory)) {
    found->left_to_move = true;
    found->source_found = facts.listed_file;
    return Status();
  }
  if (facts.look_at_source) {
    return examineAtSource(source, target, facts, found);
  }
  if (!facts.always_ask && facts.listed_file) {
    // The source was just listed as no directory, so the target's status
    // alone decides: a free name passes, and a name taken by another entry
    // that is no directory leaves the directory refusals nothing to refuse.
    struct stat target_st;
    const int err = lstatView(target, &target_st);
    if (err == ENOENT) {
      found->source_found = true;
      found->free_name = true;
      return Status();
    }
    if (err == 0 && !S_ISDIR(target_st.st_mode)) {
      return takenTargetExists(source, target, target_st, facts.source_key,
                               facts.target_key, &found->target_taken);
    }
  } else if (!facts.always_ask &&
             plainMoveToFreeName(source, target, false, &found->source_found) &&
             (found->source_found || !facts.stop_at_missing_source)) {
    found->free_name = true;
    return Status();
  }
  if (Status s = validateDirectoryMove(source, target); !s.ok()) {
    return s;
  }
  if (facts.stop_at_missing_source) {
    // Asked with lstat(2) itself: a path too long for it is left to the
    // target question and the move, as it always was.
    struct stat st;
    if (::lstat(std::string(source).c_str(), &st) != 0 && errno == ENOENT) {
      found->source_missing = true;
      return Status();
    }
  }
  return targetExists(source, target, &found->target_taken);
}

}  // namespace tolvasp
