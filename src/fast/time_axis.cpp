// Quantities of the time axis that the peak windows and the slope search use.
#include "time_axis.h"

#include <cfloat>
#include <cmath>

#include "kernels.h"
#include "measure_rules.h"

namespace cost_terms_detail {

TimeAxis describe_time_axis(const double *t, int length) {
    TimeAxis axis;
    const double T_max = array_max_double(t, length);
    const double T_half = half_window_end(T_max);
    const double T_four_fifths = four_fifths_window_end(T_max);

    // argmin over |t[i] - T_half| as the measures form it: strict comparison,
    // so the earliest of equally near samples wins and NaN distances are skipped.
    double d_half = std::fabs(t[0] - T_half);
    double d_four_fifths = std::fabs(t[0] - T_four_fifths);
    axis.idx_T_half = 0;
    axis.idx_T_four_fifths = 0;
    for (int i = 1; i < length; ++i) {
        const double a = std::fabs(t[i] - T_half);
        const double b = std::fabs(t[i] - T_four_fifths);
        if (a < d_half) { d_half = a; axis.idx_T_half = i; }
        if (b < d_four_fifths) { d_four_fifths = b; axis.idx_T_four_fifths = i; }
    }

    double step_min = DBL_MAX;
    double step_max = 0.0;
    axis.steps_positive = true;
    for (int i = 0; i + 1 < length; ++i) {
        const double h = t[i + 1] - t[i];
        if (!(h > 0.0 && h <= DBL_MAX)) { axis.steps_positive = false; break; }
        if (h < step_min) step_min = h;
        if (h > step_max) step_max = h;
    }
    // 0 screens nothing out.
    axis.slope_ratio = 0.0;
    if (axis.steps_positive && length >= 2 && step_min >= kScreenFloor &&
        step_max <= kScreenCeiling) {
        const double r = step_min / step_max;
        if (r >= kScreenFloor) axis.slope_ratio = r * kScreenShrink;
    }
    return axis;
}

}  // namespace cost_terms_detail
