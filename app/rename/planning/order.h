// Ordering of checked moves so that none disturbs a path another still
// needs: a move finishes before a directory or link its paths pass through is
// renamed (also through chains of links), a move that vacates the target of
// another goes before it, other moves touching one entry keep their order,
// and cycles are refused. Main thread; touches the file system only to
// compute keys.
#ifndef TOLVASP_APP_RENAME_PLANNING_ORDER_H_
#define TOLVASP_APP_RENAME_PLANNING_ORDER_H_

#include <cstddef>
#include <vector>

#include "app/rename/operation.h"
#include "base/status.h"

namespace tolvasp {

// Puts the operations of *ops in a safe order in *ops. An operation that
// renames a link through which its own paths are written gets its source
// and target replaced by their path keys. On error (a key failure, or
// "cyclic directory dependencies: %s") *ops keeps its input order, with any
// such replacement already made. vacators, when given, names for each
// operation the one whose source is at its target (kNoVacator of chains.h
// for none) in place of those found by matching path keys; a ring of them
// is a cycle.
Status orderOperations(std::vector<operation>* ops,
                       const std::vector<size_t>* vacators = nullptr);

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_PLANNING_ORDER_H_
