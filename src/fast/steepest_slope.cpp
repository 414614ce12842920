// The result is the largest slope as a value (ties need no rule), so the
// pairs may be visited in any order and most of them need no division.
//
// With positive finite steps h, correctly rounded division is monotone:
// if dv_i / h_i <= dv_j / h_j exactly, then fl(dv_i / h_i) <= fl(dv_j / h_j).
// So once pair j with rise dv_j has been divided, a pair with
// dv_i <= dv_j * (h_min / h_max) has dv_i / h_i <= dv_j / h_max <= dv_j / h_j
// and cannot beat it: only rises above that bound are divided, and whole
// blocks whose largest rise is not above it are skipped.  Starting from
// the block with the largest rise makes the bound tight from the outset.
#include "steepest_slope.h"

#include <limits>

#include "kernels.h"
#include "simd.h"

namespace cost_terms_detail {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// At or below dv * slope_ratio, shrunk past the rounding of the product;
// 0 (every rising pair is divided) in the subnormal range.
double bound_below(double dv, const TimeAxis &axis) {
    if (!(dv > 0.0)) return 0.0;
    const double bound = dv * axis.slope_ratio;
    return bound >= kScreenFloor ? bound * kScreenShrink : 0.0;
}

}  // namespace

double steepest_slope(const TraceBlocks &b, const double *t, const TimeAxis &axis) {
    const double *V = b.V;
    if (b.length <= 1) return 0.0;
    // Zero, backward or non-finite steps: no screening, the plain rule.
    if (!axis.steps_positive) return dv_dt_max(V, t, b.length);

    const int first = b.steepest;

    double max_dv_dt = 0.0;
    double best_dv = -kInf;  // largest rise of the blocks divided so far
    double bound = 0.0;
    auto visit = [&](int k) {
        const int begin = k == 0 ? 1 : k * kBlock;
        const int end = b.length - k * kBlock >= kBlock ? (k + 1) * kBlock : b.length;
        // The pair that holds the block's largest rise is divided below,
        // so that rise may set the bound at once.
        const double rise = b.rise[k];
        if (!(rise > bound)) return;
        if (rise == kInf) {  // inf / finite positive step: nothing beats it
            max_dv_dt = best_dv = bound = kInf;
            return;
        }
        if (rise > best_dv) {
            best_dv = rise;
            bound = bound_below(rise, axis);
        }
        int i = begin;
        // Most pairs of a visited block stay under the bound: test four at a
        // time and divide only from where one passes.
        using namespace simd;
        const f64x2 limit = splat(bound);
        for (; i + 4 <= end; i += 4) {
            const f64x2 a = sub(load(V + i), load(V + i - 1));
            const f64x2 c = sub(load(V + i + 2), load(V + i + 1));
            if (lanes_true(either(greater(a, limit), greater(c, limit))) != 0) break;
        }
        for (; i < end; ++i) {
            const double dv = V[i] - V[i - 1];
            if (!(dv > bound)) continue;
            const double dv_dt = dv / (t[i] - t[i - 1]);
            if (dv_dt > max_dv_dt) max_dv_dt = dv_dt;
        }
    };
    visit(first);
    // Most blocks' rises are not above the bound: four of them are tested
    // at a time, and the blocks are looked at one by one only from a group
    // where one passes.  A visit may raise the bound, never lower it.
    using namespace simd;
    int k = 0;
    while (k < b.count) {
        const f64x2 limit = splat(bound);
        while (k + 4 <= b.count &&
               lanes_true(either(greater(load(b.rise + k), limit),
                                 greater(load(b.rise + k + 2), limit))) == 0)
            k += 4;
        const int stop = k + 4 <= b.count ? k + 4 : b.count;
        for (; k < stop; ++k)
            if (k != first && b.rise[k] > bound) visit(k);
    }
    return max_dv_dt;
}

}  // namespace cost_terms_detail
