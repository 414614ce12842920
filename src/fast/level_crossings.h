// Crossing searches for many levels in one pass over the block summaries.
#ifndef COST_TERMS_LEVEL_CROSSINGS_H
#define COST_TERMS_LEVEL_CROSSINGS_H

#include "trace_blocks.h"

namespace cost_terms_detail {

constexpr int kMaxLevels = 24;

enum class Direction { up, down };

// For each level th[j] (count <= kMaxLevels), the first pair p in [lo, hi),
// in increasing order, that crosses it, or -1:
//   up:   V[p] <= th < V[p + 1]
//   down: V[p + 1] <= th < V[p]
// These are the ordered comparisons of the crossing search, so a NaN level
// or a pair holding a NaN never crosses.  Needs 0 <= lo and hi <= length - 1.
void first_crossings(const TraceBlocks &b, Direction dir, int lo, int hi, const double *th,
                     int count, int *pair);

}  // namespace cost_terms_detail

#endif
