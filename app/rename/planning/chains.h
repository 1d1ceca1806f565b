// Chains and cycles of moves: a move whose target is the source of another
// move of the same run must wait for that one, and a ring of such moves is
// broken by a step through a temporary name in the ring's own directory.
// Used by the run driver between the search and the ordering. Main thread;
// reads keys and directory listings, moves nothing.
#ifndef TOLVASP_APP_RENAME_PLANNING_CHAINS_H_
#define TOLVASP_APP_RENAME_PLANNING_CHAINS_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "app/rename/operation.h"
#include "app/rename/overwrite.h"
#include "base/status.h"

namespace tolvasp {

// No move of the run vacates the target.
inline constexpr size_t kNoVacator = static_cast<size_t>(-1);

// The prefix of every temporary name; a number follows.
inline constexpr std::string_view kTemporaryPrefix = ".tolvasp-tmp-";

// Where a move stands among the moves that vacate targets for each other.
enum class ChainRole {
  kNone,   // its target is not vacated by this run
  kChain,  // its target is vacated by a move that ends somewhere else
  kCycle,  // following the vacating moves leads back to it
};

// (*vacators)[i] is the index of the move of ops whose source is the entry
// at ops[i].target (compared by path key, case-folded when fold_case), or
// kNoVacator. Only moves whose code lets them go ahead in some mode (OK,
// "new path existed", "overwriting newly renamed") take part. Fails with the
// key errors only.
Status findVacators(const std::vector<operation>& ops, bool fold_case,
                    std::vector<size_t>* vacators);

// Whether op goes ahead under mode, by its code alone.
bool keptUnder(const operation& op, OverwriteMode mode);

// Settles the codes when targets vacated by the run count as free: the first
// move (in input order) onto a vacated target is OK, later ones onto it are
// "overwriting newly renamed"; then, until nothing changes, every such move
// whose vacating move is not kept under mode gets "new path existed" again,
// and so do the others onto that target. Other codes stay.
void settleChainCodes(std::vector<operation>* ops,
                      const std::vector<size_t>& vacators, OverwriteMode mode);

// The role of each move among the kept moves: none unless both it and its
// vacating move are kept under mode.
std::vector<ChainRole> chainRoles(const std::vector<operation>& ops,
                                  const std::vector<size_t>& vacators,
                                  OverwriteMode mode);

// Breaks every cycle of *ops (all kept, each vacated as *vacators says): its
// first member m becomes m.source -> temporary name, and a step from that
// name to m.target follows it; *vacators is kept in step. The temporary
// name is kTemporaryPrefix and the lowest number from *next_number on that
// neither an entry listed in m's directory nor a planned target uses
// (case-folded when fold_case); *next_number ends past the last one used.
// Fails with the listing's and the keys' errors; *ops is then unchanged.
Status breakCycles(std::vector<operation>* ops, std::vector<size_t>* vacators,
                   bool fold_case, int64_t* next_number);

}  // namespace tolvasp

#endif  // TOLVASP_APP_RENAME_PLANNING_CHAINS_H_
