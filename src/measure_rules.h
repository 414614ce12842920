// The rules of the measures that the plain measures and the fast path both
// follow: levels, crossing times, peak windows, search bounds and the area's
// span.  Each is written once, here.
#ifndef COST_TERMS_MEASURE_RULES_H
#define COST_TERMS_MEASURE_RULES_H

#include "internal.h"

namespace cost_terms_detail {

// (1 - f/100) * (V_max - V_min) + V_min, in exactly this order.
inline double amplitude_level(int factor, double V_max, double V_min) {
    return (1.0 - static_cast<double>(factor) / 100.0) * (V_max - V_min) + V_min;
}

// Time at which the line through (t_u, v_u) and (t_o, v_o) takes the value
// th, as the reciprocal slope times (th - intercept).  The familiar
// t_u + (th - v_u) * dt / dv differs in the last bit and is not used.
inline double crossing_time(double th, double v_u, double t_u, double v_o, double t_o) {
    const double dt = t_o - t_u;
    const double dv = v_o - v_u;
    const double p = t_o * v_u;
    const double q = t_u * v_o;
    const double c = (p - q) / dt;
    const double k = dt / dv;
    return k * (th - c);
}

// The crossing time of the pair (p, p + 1) that crosses th: upward, from
// sample p at or below the level to p + 1 above it, or downward, from p
// above it to p + 1 at or below.  The sample at or below the level is
// always the first point of the line.
inline double upward_crossing_time(double th, const double *V, const double *T, int p) {
    return crossing_time(th, V[p], T[p], V[p + 1], T[p + 1]);
}
inline double downward_crossing_time(double th, const double *V, const double *T, int p) {
    return crossing_time(th, V[p + 1], T[p + 1], V[p], T[p]);
}

// Where the peak windows end: near half of the largest time (apd,
// apd_up_xy) or near four fifths of it (time_up, time_down).  Four fifths is
// (T_max * 4.0) / 5.0: T_max * 0.8 differs in the last bit.
inline double half_window_end(double T_max) { return T_max * 0.5; }
inline double four_fifths_window_end(double T_max) { return T_max * 4.0 / 5.0; }

// The start search examines the pairs (n, n + 1) for n in [0, bound), the
// end search the pairs (n - 1, n) for n in [bound, length).  A trace of one
// sample or less has no pair: the start bound is then 0, which also keeps
// length - 1 from wrapping when length is INT_MIN.
inline int start_search_bound(int max_idx, int length) {
    if (length <= 1) return 0;
    const int last = wrap_sub(length, 1);
    return last <= max_idx ? last : max_idx;
}
inline int end_search_bound(int max_idx) { return max_idx >= 1 ? max_idx : 1; }

// compute_integral integrates the n = idx2 - idx1 - 1 samples from idx1 on,
// where idx1 and idx2 are the samples above the level at the rise and the
// fall (0 where there is none); fewer than two samples give no area.  The
// arithmetic wraps, as the measure's is defined to.
struct AreaSpan {
    bool formed;
    int first;
    int count;
};
inline AreaSpan area_span(int idx1, int idx2) {
    return {!(wrap_add(idx1, 3) > idx2), idx1, wrap_sub(wrap_sub(idx2, idx1), 1)};
}

}  // namespace cost_terms_detail

#endif
