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

// The same for up over [0, up_hi) and down over [down_lo, down_hi), the
// levels ordered once for both.
void first_crossings_both_ways(const TraceBlocks &b, int up_hi, int down_lo, int down_hi,
                               const double *th, int count, int *up, int *down);

}  // namespace cost_terms_detail

#endif
