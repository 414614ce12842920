// Measures of one trace: durations between level crossings, the maximal
// upstroke slope and the area above a level.
#include "cost_terms.h"

#include <limits>

#include "internal.h"

using cost_terms_detail::amplitude_level;
using cost_terms_detail::wrap_add;
using cost_terms_detail::wrap_sub;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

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
    const int idx_T_half = argmin(T_diff_buf, length);
    PeakWindow w;
    w.V_max = array_max_double(V, idx_T_half);
    w.max_idx = argmax(V, idx_T_half);
    w.V_min = array_min_double(V, length);
    return w;
}

double half_of_T_max(const double *t, int length) {
    return array_max_double(t, length) * 0.5;
}

// Four fifths as (T_max * 4.0) / 5.0: T_max * 0.8 differs in the last bit.
double four_fifths_of_T_max(const double *t, int length) {
    return array_max_double(t, length) * 4.0 / 5.0;
}

}  // namespace

extern "C" double apd(const double *V, const double *t, int factor, int length,
                      double *T_diff_buf) {
    const PeakWindow w = peak_window(V, t, length, half_of_T_max(t, length), T_diff_buf);
    const double th = amplitude_level(factor, w.V_max, w.V_min);
    const double t_start = get_t_start(w.max_idx, V, t, th, length, 0.0);
    const double t_end = get_t_end(w.max_idx, V, t, th, length, kInf);
    return t_end - t_start;
}

extern "C" double apd_up_xy(const double *V, const double *t, int factor_x, int factor_y,
                            int length, double *T_diff_buf) {
    if (factor_x > factor_y) return -kInf;
    if (factor_x == factor_y) return 0.0;
    const PeakWindow w = peak_window(V, t, length, half_of_T_max(t, length), T_diff_buf);
    const double thx = amplitude_level(factor_x, w.V_max, w.V_min);
    const double tx = get_t_start(w.max_idx, V, t, thx, length, 0.0);
    const double thy = amplitude_level(factor_y, w.V_max, w.V_min);
    const double ty = get_t_start(w.max_idx, V, t, thy, length, tx);
    return tx - ty;
}

namespace {

// The four-fifths window and the two levels that time_up and time_down share.
struct TransitionLevels {
    PeakWindow w;
    double th_low;
    double th_high;
};

TransitionLevels transition_levels(const double *V, const double *t, int length,
                                   int factor_low, int factor_high, double *T_diff_buf) {
    TransitionLevels l;
    l.w = peak_window(V, t, length, four_fifths_of_T_max(t, length), T_diff_buf);
    l.th_low = amplitude_level(factor_low, l.w.V_max, l.w.V_min);
    l.th_high = amplitude_level(factor_high, l.w.V_max, l.w.V_min);
    return l;
}

}  // namespace

extern "C" double time_up(const double *V, const double *t, int length, int factor_low,
                          int factor_high, double *T_diff_buf) {
    const TransitionLevels l =
        transition_levels(V, t, length, factor_low, factor_high, T_diff_buf);
    const int max_idx = l.w.max_idx;
    const double t_start_up = get_t_start(max_idx, V, t, l.th_high, length, 0.0);
    const double t_end_up = get_t_start(max_idx, V, t, l.th_low, length, t[max_idx]);
    return t_end_up - t_start_up;
}

extern "C" double time_down(const double *V, const double *t, int length, int factor_low,
                            int factor_high, double *T_diff_buf) {
    const TransitionLevels l =
        transition_levels(V, t, length, factor_low, factor_high, T_diff_buf);
    const int max_idx = l.w.max_idx;
    const double t_end_up = get_t_start(max_idx, V, t, l.th_low, length, t[max_idx]);
    const double t_start_down = get_t_end(max_idx, V, t, l.th_low, length, t_end_up);
    const double t_end_down = get_t_end(max_idx, V, t, l.th_high, length, t_end_up);
    return t_end_down - t_start_down;
}

// The maximum starts at +0.0 and only a strictly greater slope replaces it,
// so falling traces give +0.0 and NaN slopes (0/0, NaN samples) are skipped.
extern "C" double dv_dt_max(const double *V, const double *t, int length) {
    double max_dv_dt = 0.0;
    for (int i = 0; i + 1 < length; ++i) {
        const double dv_dt = (V[i + 1] - V[i]) / (t[i + 1] - t[i]);
        if (dv_dt > max_dv_dt) max_dv_dt = dv_dt;
    }
    return max_dv_dt;
}

// One running sum in index order: no pairwise or compensated summation.
extern "C" double trapz(const double *V, const double *T, int length, double extra) {
    double sum = 0.0;
    if (length <= 1) return sum;
    const double e = extra + extra;
    for (int j = 0; j + 1 < length; ++j) {
        const double h = T[j + 1] - T[j];
        const double s = (V[j] + V[j + 1]) + e;
        const double p = s * h;
        sum = sum + p * 0.5;
    }
    return sum;
}

extern "C" double compute_integral(const double *V, const double *t, int length,
                                   int factor) {
    const double V_max = array_max_double(V, length);
    const int max_idx = argmax(V, length);
    const double V_min = array_min_double(V, length);
    const double th = amplitude_level(factor, V_max, V_min);
    const int idx1 = get_dt_start(max_idx, V, t, th, length, kInf);
    const int idx2 = get_dt_end(max_idx, V, t, th, length, kInf);
    const int n = wrap_sub(wrap_sub(idx2, idx1), 1);
    if (wrap_add(idx1, 3) > idx2) return kInf;
    return trapz(V + idx1, t + idx1, n, -th);
}
