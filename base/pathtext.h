// Path text: the lexical side of paths, where a path splits into its
// directory part and its last element, and how it is cleaned and joined.
// Paths are byte strings with "/" as the only separator; nothing here looks
// at the file system, folds case or assumes an encoding. The directory part
// comes in three flavours: as written (directoryPrefix, writtenDirectory), as
// the kernel walks it (rawDirectory) and cleaned (directoryPart).
#ifndef TOLVASP_BASE_PATHTEXT_H_
#define TOLVASP_BASE_PATHTEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvasp {

// The offset of the last "/" in path, or npos: path.rfind('/'), searched
// many bytes at a time. Every path is split there, often several times; the
// helpers below say which split is meant.
size_t lastSlash(std::string_view path);
// The last element: the text after the last "/", or the whole path without
// one ("a/" gives "", "/" gives "").
std::string_view lastElement(std::string_view path);
// The directory part as written, with its "/": the text up to and including
// the last "/", or "" without one, so that directoryPrefix(p) +
// lastElement(p) == p ("a//b" gives "a//", "/a" gives "/").
std::string_view directoryPrefix(std::string_view path);
// directoryPrefix, or "." without a "/": a path that opens the directory
// the last element is looked up in.
std::string_view writtenDirectory(std::string_view path);
// path without its trailing "/"s ("a//" gives "a", "/" gives "").
std::string_view trimTrailingSlashes(std::string_view path);
// Lexical cleaning: no empty, "." or inner ".." elements, no trailing "/"
// except for the root; "" becomes ".". A leading ".." of a relative path stays.
std::string cleanPath(std::string_view path);
// True when path has no empty, "." or ".." element and no trailing "/" (the
// root alone excepted): cleanPath gives it back unchanged. False for "", "."
// and paths with a ".." even where cleaning would keep them.
bool isCleanPath(std::string_view path);
// joinPath(dir, name) for a clean dir other than "." and a name that is one
// plain element (no "/", not "." or ".."), which needs no cleaning; sized
// exactly.
std::string joinPlainName(std::string_view dir, std::string_view name);
// joinPlainName into *out, whose capacity is kept: sized exactly when fresh.
void joinPlainNameInto(std::string_view dir, std::string_view name,
                       std::string* out);
// cleanPath(a + "/" + b).
std::string joinPath(std::string_view a, std::string_view b);
// The directory part used to compare where moves go: the path up to and
// including its last "/", cleaned ("/a" gives "/", "a/b" gives "a"), or "."
// when there is no "/".
std::string directoryPart(std::string_view path);
// directoryPart(a) == directoryPart(b), without building either when both
// paths are clean.
bool sameDirectoryPart(std::string_view a, std::string_view b);
// The directory part of path exactly as the kernel walks it before looking
// up the last element: everything before the last "/" ("/" for "/a", "."
// without a "/"); not cleaned.
std::string rawDirectory(const std::string& path);
// rawDirectory without a copy.
std::string_view rawDirectoryView(std::string_view path);
// Replaces *path by its raw directory and returns true, or returns false when
// there is none to climb to: *path is "/", "" or has no "/".
bool upOneDirectory(std::string_view* path);

// Whether child lies inside parent or is it, compared lexically.
bool containsPath(std::string_view parent, std::string_view child);

}  // namespace tolvasp

#endif  // TOLVASP_BASE_PATHTEXT_H_
