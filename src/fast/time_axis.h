// What the fast path needs from the time axis alone: found once per axis,
// shared by every trace sampled on it.
#ifndef COST_TERMS_TIME_AXIS_H
#define COST_TERMS_TIME_AXIS_H

namespace cost_terms_detail {

struct TimeAxis {
    // Sample nearest to T_max * 0.5 and to (T_max * 4.0) / 5.0: the peak
    // windows are the samples before these.
    int idx_T_half;
    int idx_T_four_fifths;
    // True when every step t[i + 1] - t[i] is positive and finite; then
    // slope_ratio is a double not above (smallest step) / (largest step),
    // which lets the slope search divide only near the largest rise.
    bool steps_positive;
    double slope_ratio;
};

// The slope screen works with bounds below exact quotients: each product
// or quotient it forms is shrunk by kScreenShrink, a few units in the last
// place, so that rounding cannot lift it above the exact value.  Outside
// [kScreenFloor, kScreenCeiling] (where subnormals or overflow would spoil
// that) it screens nothing out, which is slower but still exact.
constexpr double kScreenShrink = 1.0 - 0x1p-50;
constexpr double kScreenFloor = 0x1p-1000;
constexpr double kScreenCeiling = 0x1p1000;

// length >= 1.
TimeAxis describe_time_axis(const double *t, int length);

}  // namespace cost_terms_detail

#endif
