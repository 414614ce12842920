// A block is skipped for a level unless the level lies in [lowest, highest)
// of the block's samples and the one after it: a crossing pair has one
// sample at or below the level and one strictly above it.  NaN samples are
// left out of the summaries, which is safe because they never cross.
#include "level_crossings.h"

#include "simd.h"
#include "wide_kernels.h"

namespace cost_terms_detail {

namespace {

struct Level {
    double th;
    int slot;
};

template <Direction dir>
bool crosses(const double *V, int p, double th) {
    if constexpr (dir == Direction::up)
        return V[p] <= th && V[p + 1] > th;
    else
        return V[p] > th && V[p + 1] <= th;
}

// Two pairs a step, with the comparisons of crosses (false for NaN); `wide`
// is wide_kernels_usable(), asked once per scan.
template <Direction dir>
int first_pair(const double *V, int begin, int end, double th, bool wide) {
#if defined(COST_TERMS_WIDE_KERNELS)
    if (wide)
        return dir == Direction::up ? wide_first_pair_up(V, begin, end, th)
                                    : wide_first_pair_down(V, begin, end, th);
#else
    (void)wide;
#endif
    using namespace simd;
    const f64x2 level = splat(th);
    int p = begin;
    for (; p + 2 <= end; p += 2) {
        const f64x2 a = load(V + p);
        const f64x2 b = load(V + p + 1);
        mask2 hit;
        if constexpr (dir == Direction::up)
            hit = both(less_equal(a, level), greater(b, level));
        else
            hit = both(greater(a, level), less_equal(b, level));
        const int bits = lanes_true(hit);
        if (bits != 0) return p + ((bits & 1) ? 0 : 1);
    }
    for (; p < end; ++p)
        if (crosses<dir>(V, p, th)) return p;
    return -1;
}

// The levels that are not NaN in increasing order, so that those inside a
// block's range lie side by side; returns how many.  Callers list levels
// from the highest down: inserting from the end keeps the insertion sort at
// one comparison per level.
int sorted_levels(const double *th, int count, Level *levels) {
    int n = 0;
    for (int j = count - 1; j >= 0; --j) {
        if (th[j] != th[j]) continue;
        int q = n++;
        while (q > 0 && levels[q - 1].th > th[j]) {
            levels[q] = levels[q - 1];
            --q;
        }
        levels[q] = {th[j], j};
    }
    return n;
}

// levels: n sorted levels, overwritten.  A found level stays in place with
// slot -1, keeping the order; live ones lie within [first, last).  pair[j]
// is written for every level found and left alone for the others.
template <Direction dir>
void scan(const TraceBlocks &b, int lo, int hi, Level *levels, int n, int *pair) {
    if (n == 0) return;
    int live = n, first = 0, last = n;
    // First level at or above the previous block's lowest sample: a trace
    // moves little from one block to the next, so this rarely moves far.
    int cursor = 0;
    const double *V = b.V;
    const bool wide = wide_kernels_usable();
    // The live levels lie within [bottom, top]; a block is looked into
    // only if [low, high) of its samples and the one after it meets that.
    double bottom = levels[first].th, top = levels[last - 1].th;
    // Blocks [lo / kBlock, k_end) hold pairs p < hi; all but the trace's
    // last block have a sample after them.
    const int k_end = hi <= 0 ? 0 : (hi - 1) / kBlock + 1;
    const int k_followed = k_end < b.count - 1 ? k_end : b.count - 1;
    for (int k = lo / kBlock;; ++k) {
        double low = 0.0, high = 0.0;
        for (; k < k_followed; ++k) {
            const double x = V[(k + 1) * kBlock];
            low = x < b.lo[k] ? x : b.lo[k];
            high = x > b.hi[k] ? x : b.hi[k];
            if (bottom < high && top >= low) break;
        }
        if (k >= k_followed) {
            if (k >= k_end) return;
            low = b.lo[k];
            high = b.hi[k];
            if (!(bottom < high && top >= low)) return;
        }
        const int block_begin = k * kBlock;
        if (cursor < first) cursor = first;
        if (cursor > last) cursor = last;
        while (cursor > first && levels[cursor - 1].th >= low) --cursor;
        while (cursor < last && levels[cursor].th < low) ++cursor;
        const int begin = lo > block_begin ? lo : block_begin;
        const int end = hi - block_begin < kBlock ? hi : block_begin + kBlock;
        for (int q = cursor; q < last && levels[q].th < high; ++q) {
            if (levels[q].slot < 0) continue;
            const int p = first_pair<dir>(V, begin, end, levels[q].th, wide);
            if (p < 0) continue;
            pair[levels[q].slot] = p;
            levels[q].slot = -1;
            --live;
        }
        if (live == 0) return;
        while (first < last && levels[first].slot < 0) ++first;
        while (last > first && levels[last - 1].slot < 0) --last;
        bottom = levels[first].th;
        top = levels[last - 1].th;
    }
}

}  // namespace

void first_crossings(const TraceBlocks &b, Direction dir, int lo, int hi, const double *th,
                     int count, int *pair) {
    for (int j = 0; j < count; ++j) pair[j] = -1;
    Level levels[kMaxLevels];
    const int n = sorted_levels(th, count, levels);
    if (dir == Direction::up)
        scan<Direction::up>(b, lo, hi, levels, n, pair);
    else
        scan<Direction::down>(b, lo, hi, levels, n, pair);
}

void first_crossings_both_ways(const TraceBlocks &b, int up_hi, int down_lo, int down_hi,
                               const double *th, int count, int *up, int *down) {
    for (int j = 0; j < count; ++j) up[j] = down[j] = -1;
    Level levels[kMaxLevels], scratch[kMaxLevels];
    const int n = sorted_levels(th, count, levels);
    for (int q = 0; q < n; ++q) scratch[q] = levels[q];
    scan<Direction::up>(b, 0, up_hi, scratch, n, up);
    scan<Direction::down>(b, down_lo, down_hi, levels, n, down);
}

}  // namespace cost_terms_detail
