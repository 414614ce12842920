// The measures of one trace share almost everything: the peak windows
// depend only on t, the peak of a window is a prefix maximum of one pass,
// and all crossing searches that start from the same peak become one pass
// over many levels.  Each value is still formed by the same operations on
// the same operands as in the measures, so the bits agree.
#include "fast_trace.h"

#include <limits>

#include "cost_terms.h"
#include "internal.h"
#include "level_crossings.h"
#include "steepest_slope.h"
#include "trace_blocks.h"

namespace cost_terms_detail {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// apd percentages 10, 15, ..., 90: slot 4 + k holds percentage 10 + 5 k.
constexpr int kApdCount = 17;
constexpr int apd_level(int factor) { return (factor - 10) / 5; }

// The levels sought from one peak, with the first upward pair before it and
// the first downward pair after it for each.
struct PeakSearch {
    Peak peak;
    int count = 0;
    double th[kMaxLevels];
    int up[kMaxLevels];
    int down[kMaxLevels];

    int add(int factor, double V_min) {
        th[count] = amplitude_level(factor, peak.value, V_min);
        return count++;
    }
    void run(const TraceBlocks &b) {
        const int length = b.length;
        if (length <= 1) {
            for (int j = 0; j < count; ++j) up[j] = down[j] = -1;
            return;
        }
        // Start search: pairs (n, n + 1) for n < min(length - 1, max_idx);
        // end search: pairs from (max(1, max_idx) - 1, ...) to the last.
        const int N_up = peak.idx < length - 1 ? peak.idx : length - 1;
        const int N_down = peak.idx > 1 ? peak.idx : 1;
        first_crossings(b, Direction::up, 0, N_up, th, count, up);
        first_crossings(b, Direction::down, N_down - 1, length - 1, th, count, down);
    }
};

// get_t_start / get_t_end from a pair found by the search.
double t_up(const double *V, const double *t, double th, int p, double fallback) {
    return p < 0 ? fallback : crossing_time(th, V[p], t[p], V[p + 1], t[p + 1]);
}
double t_down(const double *V, const double *t, double th, int p, double fallback) {
    return p < 0 ? fallback : crossing_time(th, V[p + 1], t[p + 1], V[p], t[p]);
}

// A reference to one level of one search.
struct LevelRef {
    const PeakSearch *s;
    int j;
    double th() const { return s->th[j]; }
    int up() const { return s->up[j]; }
    int down() const { return s->down[j]; }
};

}  // namespace

void fast_cost_terms_trace(double *R, const double *V, const double *t, int length,
                           const TimeAxis &axis, double *workspace) {
    // Tiny traces have fewer doubles of scratch than blocks need.
    double small[3 * 4];
    double *ws = block_workspace_size(length) <= length ? workspace : small;
    const TraceBlocks b = summarise_blocks(V, length, ws);

    const double V_min = trace_trough(b);
    // The peaks of the two windows (apd and apd_up_xy; time_up and
    // time_down) and of the whole trace.
    const int counts[3] = {axis.idx_T_half, axis.idx_T_four_fifths, length};
    Peak peaks[3];
    prefix_peaks(b, counts, peaks);
    const Peak whole = peaks[2];

    // Equal peak indices mean equal peaks, hence equal levels: such
    // searches are shared.
    PeakSearch half;
    half.peak = peaks[0];
    for (int factor = 10; factor <= 90; factor += 5) half.add(factor, V_min);

    PeakSearch four_fifths;
    four_fifths.peak = peaks[1];
    LevelRef low, high;  // levels of 20 and 80 in the four-fifths window
    if (four_fifths.peak.idx == half.peak.idx) {
        low = {&half, apd_level(20)};
        high = {&half, apd_level(80)};
    } else {
        low = {&four_fifths, four_fifths.add(20, V_min)};
        high = {&four_fifths, four_fifths.add(80, V_min)};
    }

    PeakSearch trace;
    trace.peak = whole;
    LevelRef area;  // level of 30 over the whole trace
    if (whole.idx == half.peak.idx)
        area = {&half, apd_level(30)};
    else if (whole.idx == four_fifths.peak.idx && four_fifths.count > 0)
        area = {&four_fifths, four_fifths.add(30, V_min)};
    else
        area = {&trace, trace.add(30, V_min)};

    half.run(b);
    if (four_fifths.count > 0) four_fifths.run(b);
    if (trace.count > 0) trace.run(b);

    R[0] = whole.value;
    R[1] = V_min;
    R[2] = static_cast<double>(whole.idx);
    R[3] = steepest_slope(b, t, axis);

    for (int k = 0; k < kApdCount; ++k) {
        const double th = half.th[k];
        const double t_start = t_up(V, t, th, half.up[k], 0.0);
        const double t_end = t_down(V, t, th, half.down[k], kInf);
        R[4 + k] = t_end - t_start;
    }
    int i = 4 + kApdCount;
    for (int factor_x = 20; factor_x < 80; factor_x += 20) {
        for (int factor_y = factor_x + 20; factor_y <= 80; factor_y += 20) {
            const int x = apd_level(factor_x), y = apd_level(factor_y);
            const double tx = t_up(V, t, half.th[x], half.up[x], 0.0);
            const double ty = t_up(V, t, half.th[y], half.up[y], tx);
            R[i++] = tx - ty;
        }
    }

    // compute_integral: the index searches give the samples above the level.
    {
        const int idx1 = area.up() < 0 ? 0 : area.up() + 1;
        const int idx2 = area.down() < 0 ? 0 : area.down();
        const int n = wrap_sub(wrap_sub(idx2, idx1), 1);
        R[27] = wrap_add(idx1, 3) > idx2 ? kInf : trapz(V + idx1, t + idx1, n, -area.th());
    }

    const double t_peak = t[four_fifths.peak.idx];
    const double t_start_up = t_up(V, t, high.th(), high.up(), 0.0);
    const double t_end_up = t_up(V, t, low.th(), low.up(), t_peak);
    R[28] = t_end_up - t_start_up;
    const double t_start_down = t_down(V, t, low.th(), low.down(), t_end_up);
    const double t_end_down = t_down(V, t, high.th(), high.down(), t_end_up);
    R[29] = t_end_down - t_start_down;
}

}  // namespace cost_terms_detail
