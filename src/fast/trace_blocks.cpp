// Block summaries of a trace, and the extrema that follow from them.
#include "trace_blocks.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "internal.h"
#include "simd.h"
#include "wide_kernels.h"

namespace cost_terms_detail {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The sample is the first operand: pick_less and pick_greater keep the
// second when the first is NaN, so NaN samples are skipped; so is the
// difference, so NaN differences are skipped.  x[-1] is read: the block is
// not the trace's first.
void summarise_full_block(const double *x, double *lo, double *hi, double *rise) {
    using namespace simd;
    f64x2 lo0 = splat(kInf), lo1 = lo0, lo2 = lo0, lo3 = lo0;
    f64x2 hi0 = splat(-kInf), hi1 = hi0, hi2 = hi0, hi3 = hi0;
    f64x2 r0 = hi0, r1 = hi0;
    for (int j = 0; j < kBlock; j += 8) {
        const f64x2 a = load(x + j);
        const f64x2 b = load(x + j + 2);
        const f64x2 c = load(x + j + 4);
        const f64x2 d = load(x + j + 6);
        lo0 = pick_less(a, lo0);
        lo1 = pick_less(b, lo1);
        lo2 = pick_less(c, lo2);
        lo3 = pick_less(d, lo3);
        hi0 = pick_greater(a, hi0);
        hi1 = pick_greater(b, hi1);
        hi2 = pick_greater(c, hi2);
        hi3 = pick_greater(d, hi3);
        r0 = pick_greater(sub(a, load(x + j - 1)), r0);
        r1 = pick_greater(sub(b, load(x + j + 1)), r1);
        r0 = pick_greater(sub(c, load(x + j + 3)), r0);
        r1 = pick_greater(sub(d, load(x + j + 5)), r1);
    }
    // The lanes hold no NaN, so their order no longer matters but for the
    // sign of a zero, which no user of lo, hi and rise looks at.
    *lo = pick_less_lane(pick_less(pick_less(lo0, lo1), pick_less(lo2, lo3)));
    *hi = pick_greater_lane(pick_greater(pick_greater(hi0, hi1), pick_greater(hi2, hi3)));
    *rise = pick_greater_lane(pick_greater(r0, r1));
}

void summarise_samples(const double *V, int begin, int end, double *lo, double *hi) {
    double l = kInf, h = -kInf;
    for (int i = begin; i < end; ++i) {
        const double x = V[i];
        if (x < l) l = x;
        if (x > h) h = x;
    }
    *lo = l;
    *hi = h;
}

// The first pass over a trace streams it from memory; asking for the lines
// ahead keeps more of them in flight than the hardware prefetcher does
// (about 10 % on batches larger than the caches).  A prefetch never faults;
// the address is formed as an integer so that no pointer leaves its array.
void prefetch_ahead(const double *x) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(x) + kPrefetchAhead;
    for (uintptr_t line = 0; line < kBlock * sizeof(double); line += 64) simd::prefetch(at + line);
}

int block_count(int length) { return (length - 1) / kBlock + 1; }

// pick_greater over x[begin, end) from -inf, two lanes at a time; NaN
// entries are skipped.  The lanes' order matters only for the sign of a
// zero, which no caller looks at: each compares the result or finds the
// entry equal to it.
double greatest(const double *x, int begin, int end) {
    using namespace simd;
    f64x2 m0 = splat(-kInf), m1 = m0;
    int i = begin;
    for (; i + 4 <= end; i += 4) {
        m0 = pick_greater(load(x + i), m0);
        m1 = pick_greater(load(x + i + 2), m1);
    }
    double m = pick_greater_lane(pick_greater(m0, m1));
    for (; i < end; ++i)
        if (x[i] > m) m = x[i];
    return m;
}

// The same with pick_less from +inf.
double least(const double *x, int end) {
    using namespace simd;
    f64x2 m0 = splat(kInf), m1 = m0;
    int i = 0;
    for (; i + 4 <= end; i += 4) {
        m0 = pick_less(load(x + i), m0);
        m1 = pick_less(load(x + i + 2), m1);
    }
    double m = pick_less_lane(pick_less(m0, m1));
    for (; i < end; ++i)
        if (x[i] < m) m = x[i];
    return m;
}

}  // namespace

// The difference is pick_greater's first operand, so NaN ones are skipped.
double largest_rise(const double *V, int begin, int end) {
#if defined(COST_TERMS_WIDE_KERNELS)
    if (wide_kernels_usable()) return wide_largest_rise(V, begin, end);
#endif
    using namespace simd;
    f64x2 r0 = splat(-kInf), r1 = r0;
    int i = begin;
    for (; i + 4 <= end; i += 4) {
        r0 = pick_greater(sub(load(V + i), load(V + i - 1)), r0);
        r1 = pick_greater(sub(load(V + i + 2), load(V + i + 1)), r1);
    }
    double r = pick_greater_lane(pick_greater(r0, r1));
    for (; i < end; ++i) {
        const double dv = V[i] - V[i - 1];
        if (dv > r) r = dv;
    }
    return r;
}

int block_workspace_size(int length) { return 3 * block_count(length); }

TraceBlocks summarise_blocks(const double *V, int length, double *workspace) {
    TraceBlocks b;
    b.V = V;
    b.length = length;
    b.count = block_count(length);
    double *lo = workspace;
    double *hi = workspace + b.count;
    double *rise = workspace + 2 * b.count;
    b.lo = lo;
    b.hi = hi;
    b.rise = rise;
    const int full = length / kBlock;
    // The first block has no sample before it: its rises start at sample 1.
    int done = 0;
    if (full > 0) {
        summarise_samples(V, 0, kBlock, lo, hi);
        rise[0] = largest_rise(V, 1, kBlock);
        done = 1;
    }
#if defined(COST_TERMS_WIDE_KERNELS)
    if (wide_kernels_usable())
        done += wide_block_summaries(V + done * kBlock, full - done, lo + done, hi + done,
                                     rise + done);
#endif
    for (int k = done; k < full; ++k) {
        prefetch_ahead(V + k * kBlock);
        summarise_full_block(V + k * kBlock, lo + k, hi + k, rise + k);
    }
    if (full < b.count) {
        summarise_samples(V, full * kBlock, length, lo + full, hi + full);
        rise[full] = largest_rise(V, full > 0 ? full * kBlock : 1, length);
    }
    // The first block of the largest rise: the first equal to the largest.
    const double top = greatest(rise, 0, b.count);
    b.steepest = 0;
    if (top > -kInf)
        while (!(rise[b.steepest] == top)) ++b.steepest;
    return b;
}

// The scalar reductions end on the first sample equal to the extreme value
// (the first one strictly beyond everything before it), so the extreme is
// found as a value first and its first occurrence afterwards; NaN samples
// are skipped and a NaN V[0] sticks.
namespace {

Peak first_occurrence(const TraceBlocks &b, int n, double m) {
    const double *V = b.V;
    const int full = n / kBlock;
    for (int k = 0; k < full; ++k) {
        if (!(b.hi[k] == m)) continue;
        for (int i = k * kBlock; i < (k + 1) * kBlock; ++i)
            if (V[i] == m) return {V[i], i};
    }
    for (int i = full * kBlock; i < n; ++i)
        if (V[i] == m) return {V[i], i};
    return {V[0], 0};  // not reached: m is one of the samples
}

}  // namespace

void prefix_peaks(const TraceBlocks &b, const int n[3], Peak out[3]) {
    const double *V = b.V;
    int order[3] = {0, 1, 2};
    for (int i = 1; i < 3; ++i)
        for (int j = i; j > 0 && n[order[j]] < n[order[j - 1]]; --j)
            std::swap(order[j], order[j - 1]);
    // Running maximum over whole blocks, carried from one count to the next.
    double m_blocks = -kInf;
    int blocks_done = 0;
    Peak previous = {0.0, -1};
    for (const int r : order) {
        const int count = n[r];
        if (count <= 1 || V[0] != V[0]) {
            out[r] = {V[0], 0};
            continue;
        }
        const int full = count / kBlock;
        if (blocks_done < full) {
            const double m = greatest(b.hi, blocks_done, full);
            if (m > m_blocks) m_blocks = m;
            blocks_done = full;
        }
        double m = m_blocks;
        for (int i = full * kBlock; i < count; ++i)
            if (V[i] > m) m = V[i];
        // A shorter prefix with the same maximum has its first occurrence.
        if (previous.idx >= 0 && previous.value == m) {
            out[r] = previous;
            continue;
        }
        out[r] = first_occurrence(b, count, m);
        previous = out[r];
    }
}

double trace_trough(const TraceBlocks &b) {
    const double *V = b.V;
    if (V[0] != V[0]) return V[0];
    const double m = least(b.lo, b.count);
    // Only a zero has two encodings: the first zero of the trace decides.
    if (m == 0.0) {
        for (int i = 0; i < b.length; ++i)
            if (V[i] == 0.0) return V[i];
    }
    return m;
}

}  // namespace cost_terms_detail
