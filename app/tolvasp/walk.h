// The path search: walks one search path depth first with the skip, exclude
// and include filters and the depth limit, hands every candidate to the
// operation check and sends what it accepts on the operation queue. Runs on
// the main thread of a search run; writes progress lines to standard error.
#ifndef TOLVASP_APP_TOLVASP_WALK_H_
#define TOLVASP_APP_TOLVASP_WALK_H_

#include <string>
#include <string_view>

#include "app/rename/operation.h"
#include "app/tolvasp/options.h"
#include "app/tolvasp/queue.h"
#include "app/tolvasp/searchstate.h"
#include "base/status.h"

namespace tolvasp {

inline constexpr size_t kOperationQueueCapacity = 1024;
using OperationQueue = BoundedQueue<operation>;

// True when a skip or exclude filter matches anywhere in name.
bool excluded(const Options& opts, std::string_view name);
// True when excluded, or when no include filter matches name.
bool ignore(const Options& opts, std::string_view name);

// Walks path at depth (1 for a search root). Every entry comes before the
// directory that holds it; the root comes last. Returns the first error that
// ends the walk (a path that cannot be read or normalized, an unreadable
// directory without IgnoreErr, a failed checkOperation, or "the consumer
// stopped taking operations" when the queue is closed before the walk ends);
// what was sent before stays sent. Every candidate goes through
// checkOperation with state.
Status walk(const Options& opts, SearchState& state, OperationQueue& queue,
            const std::string& path, int64_t depth);

}  // namespace tolvasp

#endif  // TOLVASP_APP_TOLVASP_WALK_H_
