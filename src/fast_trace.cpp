// The measures of one trace share almost everything: the peak windows
// depend only on t, the peak of a window is a prefix maximum of one pass,
// and all crossing searches that start from the same peak become one pass
// over many levels.  Each value is still formed by the same operations on
// the same operands as in the measures, so the bits agree.
#include "fast_trace.h"

#include <initializer_list>
#include <limits>

#include "kernels.h"
#include "level_crossings.h"
#include "measure_rules.h"
#include "steepest_slope.h"
#include "term_layout.h"
#include "trace_blocks.h"

namespace cost_terms_detail {

namespace {

using cost_terms_layout::kTermsPerTrace;
using cost_terms_layout::kTraceTerms;
using cost_terms_layout::Measure;
using cost_terms_layout::Term;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The peak windows a term's levels are formed in.
enum Window { half, four_fifths, whole, kWindows };

constexpr Window window_of(Measure m) {
    return m == Measure::area                          ? whole
           : m == Measure::rise || m == Measure::decay ? four_fifths
                                                       : half;
}

constexpr bool has_levels(Measure m) {
    return m == Measure::apd || m == Measure::upstroke || m == Measure::area ||
           m == Measure::rise || m == Measure::decay;
}

// The most levels one search may be asked for: every percentage of the
// table in one window.
constexpr int distinct_percentages() {
    int seen[2 * kTermsPerTrace];
    int n = 0;
    for (const Term &term : kTraceTerms) {
        if (!has_levels(term.measure)) continue;
        for (const int f : {term.percent_a, term.percent_b}) {
            bool found = false;
            for (int i = 0; i < n; ++i) found = found || seen[i] == f;
            if (!found) seen[n++] = f;
        }
    }
    return n;
}
static_assert(distinct_percentages() <= kMaxLevels, "one crossing pass holds every level");

// The levels sought from one peak, with the first upward pair before it and
// the first downward pair after it for each.
struct PeakSearch {
    Peak peak;
    int count = 0;
    int factor[kMaxLevels];
    double th[kMaxLevels];
    int up[kMaxLevels];
    int down[kMaxLevels];

    // Equal peaks give equal levels for equal percentages: one search each.
    int level(int f, double V_min) {
        for (int j = 0; j < count; ++j)
            if (factor[j] == f) return j;
        factor[count] = f;
        th[count] = amplitude_level(f, peak.value, V_min);
        return count++;
    }
    void run(const TraceBlocks &b) {
        const int length = b.length;
        if (length <= 1) {
            for (int j = 0; j < count; ++j) up[j] = down[j] = -1;
            return;
        }
        first_crossings(b, Direction::up, 0, start_search_bound(peak.idx, length), th,
                        count, up);
        first_crossings(b, Direction::down, end_search_bound(peak.idx) - 1, length - 1, th,
                        count, down);
    }
};

// One level of one search, and get_t_start / get_t_end from the pair found.
struct Level {
    const PeakSearch *s;
    int j;
    double th() const { return s->th[j]; }
    int up() const { return s->up[j]; }
    int down() const { return s->down[j]; }
    double t_up(const double *V, const double *t, double fallback) const {
        const int p = up();
        return p < 0 ? fallback : crossing_time(th(), V[p], t[p], V[p + 1], t[p + 1]);
    }
    double t_down(const double *V, const double *t, double fallback) const {
        const int p = down();
        return p < 0 ? fallback : crossing_time(th(), V[p + 1], t[p + 1], V[p], t[p]);
    }
};

}  // namespace

void fast_cost_terms_trace(double *R, const double *V, const double *t, int length,
                           const TimeAxis &axis, double *workspace) {
    // Tiny traces have fewer doubles of scratch than blocks need.
    double small[3 * 4];
    double *ws = block_workspace_size(length) <= length ? workspace : small;
    const TraceBlocks b = summarise_blocks(V, length, ws);

    const double V_min = trace_trough(b);
    const int counts[kWindows] = {axis.idx_T_half, axis.idx_T_four_fifths, length};
    Peak peaks[kWindows];
    prefix_peaks(b, counts, peaks);

    // Windows whose peaks are the same sample share one search.
    PeakSearch searches[kWindows];
    PeakSearch *search_of[kWindows];
    for (int w = 0; w < kWindows; ++w) {
        searches[w].peak = peaks[w];
        search_of[w] = &searches[w];
        for (int v = 0; v < w; ++v)
            if (peaks[v].idx == peaks[w].idx) {
                search_of[w] = search_of[v];
                break;
            }
    }

    Level level_a[kTermsPerTrace], level_b[kTermsPerTrace];
    for (const Term &term : kTraceTerms) {
        if (!has_levels(term.measure)) continue;
        PeakSearch *s = search_of[window_of(term.measure)];
        level_a[term.slot] = {s, s->level(term.percent_a, V_min)};
        if (term.measure != Measure::apd && term.measure != Measure::area)
            level_b[term.slot] = {s, s->level(term.percent_b, V_min)};
    }
    for (PeakSearch &s : searches)
        if (s.count > 0) s.run(b);

    const Peak whole_trace = peaks[whole];
    const double t_peak = t[peaks[four_fifths].idx];
    for (const Term &term : kTraceTerms) {
        const Level &a = level_a[term.slot], &l_b = level_b[term.slot];
        double &r = R[term.slot];
        switch (term.measure) {
            case Measure::peak: r = whole_trace.value; break;
            case Measure::trough: r = V_min; break;
            case Measure::peak_index: r = static_cast<double>(whole_trace.idx); break;
            case Measure::slope: r = steepest_slope(b, t, axis); break;
            case Measure::apd: r = a.t_down(V, t, kInf) - a.t_up(V, t, 0.0); break;
            case Measure::upstroke: {
                if (term.percent_a >= term.percent_b) {
                    r = term.percent_a > term.percent_b ? -kInf : 0.0;
                    break;
                }
                const double tx = a.t_up(V, t, 0.0);
                r = tx - l_b.t_up(V, t, tx);
                break;
            }
            case Measure::area: {
                // The index searches give the samples above the level.
                const AreaSpan span =
                    area_span(a.up() < 0 ? 0 : a.up() + 1, a.down() < 0 ? 0 : a.down());
                r = span.formed ? trapz(V + span.first, t + span.first, span.count, -a.th())
                                : kInf;
                break;
            }
            case Measure::rise: {
                // percent_a is factor_low (the higher level), percent_b factor_high.
                const double t_start_up = l_b.t_up(V, t, 0.0);
                r = a.t_up(V, t, t_peak) - t_start_up;
                break;
            }
            case Measure::decay: {
                const double t_end_up = a.t_up(V, t, t_peak);
                r = l_b.t_down(V, t, t_end_up) - a.t_down(V, t, t_end_up);
                break;
            }
        }
    }
}

}  // namespace cost_terms_detail
