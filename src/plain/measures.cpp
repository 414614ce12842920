// Measures of one trace: durations between level crossings, the maximal
// upstroke slope and the area above a level.
#include <limits>

#include "kernels.h"
#include "measure_rules.h"

namespace cost_terms_detail {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// V_max and max_idx come from the same strict comparisons, so V_max is V[max_idx], the first of
// equal peaks.
struct PeakWindow {
    double V_max;
    int max_idx;
    double V_min;
};

// The peak is sought among the samples before the one nearest to T_half;
// the trough over the whole trace.  Leaves |t[i] - T_half| in T_diff_buf.
PeakWindow peak_window(const double *V, const double *t, int length, double T_half,
                       double *T_diff_buf) {
    sub_abs(T_diff_buf, t, T_half, length);
    // The nearest sample itself is left out, and of two equally near the earlier counts. With t =
    // 0, 1, 2, 3, 4 and T_half = 2 the index is 2, so the peak is sought in samples 0 and 1. At
    // index 0 the reductions still read V[0], so the peak is then sample 0.
    const int idx_T_half = argmin(T_diff_buf, length);
    PeakWindow w;
    w.V_max = array_max_double(V, idx_T_half);
    w.max_idx = argmax(V, idx_T_half);
    w.V_min = array_min_double(V, length);
    return w;
}

PeakWindow half_window(const double *V, const double *t, int length, double *T_diff_buf) {
    // Half of the largest time value, not of the time span: times from 100 to 200 end the window
    // at 100, which leaves only sample 0.
    const double T_half = half_window_end(array_max_double(t, length));
    return peak_window(V, t, length, T_half, T_diff_buf);
}

// The four-fifths window and the two levels that time_up and time_down share.
struct TransitionLevels {
    PeakWindow w;
    double th_low;
    double th_high;
};

TransitionLevels transition_levels(const double *V, const double *t, int length,
                                   int factor_low, int factor_high, double *T_diff_buf) {
    // Holds four fifths of the largest time here: 400 when that is 500.
    const double T_half = four_fifths_window_end(array_max_double(t, length));
    TransitionLevels l;
    l.w = peak_window(V, t, length, T_half, T_diff_buf);
    // Factors count down from the peak, so the smaller factor gives the higher level. With V_max =
    // 40 and V_min = -80, factor 20 gives about 16 and factor 80 about -56.
    l.th_low = amplitude_level(factor_low, l.w.V_max, l.w.V_min);
    l.th_high = amplitude_level(factor_high, l.w.V_max, l.w.V_min);
    return l;
}

}  // namespace

double apd(const double *V, const double *t, int factor, int length, double *T_diff_buf) {
    const PeakWindow w = half_window(V, t, length, T_diff_buf);
    const double th = amplitude_level(factor, w.V_max, w.V_min);
    // With no upward crossing before the peak the duration counts from time 0; with no fall back
    // to the level it is infinite.
    const double t_start = get_t_start(w.max_idx, V, t, th, length, 0.0);
    const double t_end = get_t_end(w.max_idx, V, t, th, length, kInf);
    return t_end - t_start;
}

double apd_up_xy(const double *V, const double *t, int factor_x, int factor_y, int length,
                 double *T_diff_buf) {
    // Both early returns come before the window is formed, so T_diff_buf stays untouched.
    if (factor_x > factor_y) return -kInf;
    if (factor_x == factor_y) return 0.0;
    const PeakWindow w = half_window(V, t, length, T_diff_buf);
    const double thx = amplitude_level(factor_x, w.V_max, w.V_min);
    const double tx = get_t_start(w.max_idx, V, t, thx, length, 0.0);
    const double thy = amplitude_level(factor_y, w.V_max, w.V_min);
    // Falling back to tx makes the result 0 when the lower level thy has no upward crossing.
    const double ty = get_t_start(w.max_idx, V, t, thy, length, tx);
    return tx - ty;
}

double time_up(const double *V, const double *t, int length, int factor_low,
               int factor_high, double *T_diff_buf) {
    const TransitionLevels l =
        transition_levels(V, t, length, factor_low, factor_high, T_diff_buf);
    const int max_idx = l.w.max_idx;
    // th_high is the lower voltage when factor_low < factor_high, so a rising trace meets it
    // first.
    const double t_start_up = get_t_start(max_idx, V, t, l.th_high, length, 0.0);
    const double t_end_up = get_t_start(max_idx, V, t, l.th_low, length, t[max_idx]);
    return t_end_up - t_start_up;
}

double time_down(const double *V, const double *t, int length, int factor_low,
                 int factor_high, double *T_diff_buf) {
    const TransitionLevels l =
        transition_levels(V, t, length, factor_low, factor_high, T_diff_buf);
    const int max_idx = l.w.max_idx;
    const double t_end_up = get_t_start(max_idx, V, t, l.th_low, length, t[max_idx]);
    // t_end_up serves only as the fallback of both searches, so a trace that falls through neither
    // level gives 0.
    const double t_start_down = get_t_end(max_idx, V, t, l.th_low, length, t_end_up);
    const double t_end_down = get_t_end(max_idx, V, t, l.th_high, length, t_end_up);
    return t_end_down - t_start_down;
}

// The maximum starts at +0.0 and only a strictly greater slope replaces it,
// so falling traces give +0.0 and NaN slopes (0/0, NaN samples) are skipped.
double dv_dt_max(const double *V, const double *t, int length) {
    double max_dv_dt = 0.0;
    for (int i = 0; i + 1 < length; ++i) {
        // A rise between two equal times gives an infinite slope, which then stays the maximum.
        const double dv_dt = (V[i + 1] - V[i]) / (t[i + 1] - t[i]);
        if (dv_dt > max_dv_dt) max_dv_dt = dv_dt;
    }
    return max_dv_dt;
}

// One running sum in index order: no pairwise or compensated summation.
double trapz(const double *V, const double *T, int length, double extra) {
    double sum = 0.0;
    if (length <= 1) return sum;
    // Doubled because each trapezoid adds two samples, each shifted by extra. For samples 10 and
    // 20, extra = -5 and a step of 2, the area is (30 - 10) * 2 * 0.5 = 20.
    const double e = extra + extra;
    for (int j = 0; j + 1 < length; ++j) {
        const double h = T[j + 1] - T[j];
        const double s = (V[j] + V[j + 1]) + e;
        const double p = s * h;
        sum = sum + p * 0.5;
    }
    return sum;
}

double compute_integral(const double *V, const double *t, int length, int factor) {
    const double V_max = array_max_double(V, length);
    // The peak is sought over the whole trace here, with no window.
    const int max_idx = argmax(V, length);
    const double V_min = array_min_double(V, length);
    const double th = amplitude_level(factor, V_max, V_min);
    // If the rise ends at sample 3 and sample 6 is the last above the level, the span is 6 - 3 - 1
    // = 2 samples, 3 and 4.
    const AreaSpan span =
        area_span(get_dt_start(max_idx, V, th, length), get_dt_end(max_idx, V, th, length));
    if (!span.formed) return kInf;
    return trapz(V + span.first, t + span.first, span.count, -th);
}

}  // namespace cost_terms_detail
