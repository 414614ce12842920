// The measures of one trace share almost everything: the peak windows
// depend only on t, the peak of a window is a prefix maximum of one pass,
// and all crossing searches that start from the same peak become one pass
// over many levels.  Each value is still formed by the same operations on
// the same operands as in the measures, so the bits agree.
#include "fast_trace.h"

#include <array>
#include <limits>
#include <utility>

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

// How many percentages, hence levels, a measure takes.
constexpr int level_count(Measure m) {
    return m == Measure::apd || m == Measure::area                               ? 1
           : m == Measure::upstroke || m == Measure::rise || m == Measure::decay ? 2
                                                                                 : 0;
}

// The distinct percentages of the terms of one window, in table order, and
// for each term the positions of its percentages in that list: found at
// compile time, so that a trace only fills in the levels.
struct WindowLevels {
    int count = 0;
    int factor[2 * kTermsPerTrace] = {};

    constexpr int index_of(int f) const {
        for (int j = 0; j < count; ++j)
            if (factor[j] == f) return j;
        return -1;
    }
};

constexpr WindowLevels window_levels(Window w) {
    WindowLevels l;
    for (const Term &term : kTraceTerms) {
        if (window_of(term.measure) != w) continue;
        const int f[2] = {term.percent_a, term.percent_b};
        for (int i = 0; i < level_count(term.measure); ++i)
            if (l.index_of(f[i]) < 0) l.factor[l.count++] = f[i];
    }
    return l;
}

inline constexpr WindowLevels kWindowLevels[kWindows] = {
    window_levels(half), window_levels(four_fifths), window_levels(whole)};

// Windows whose peaks coincide share one search, so one search may hold
// the levels of all three.
static_assert(kWindowLevels[half].count + kWindowLevels[four_fifths].count +
                      kWindowLevels[whole].count <= kMaxLevels,
              "one crossing pass holds every level");

struct TermLevels {
    int a, b;
};

constexpr TermLevels term_levels(const Term &term) {
    const WindowLevels &l = kWindowLevels[window_of(term.measure)];
    const int n = level_count(term.measure);
    return {n >= 1 ? l.index_of(term.percent_a) : 0, n >= 2 ? l.index_of(term.percent_b) : 0};
}

template <int... slot>
constexpr auto all_term_levels(std::integer_sequence<int, slot...>) {
    return std::array<TermLevels, kTermsPerTrace>{term_levels(kTraceTerms[slot])...};
}
inline constexpr auto kTermLevels =
    all_term_levels(std::make_integer_sequence<int, kTermsPerTrace>{});

// The levels sought from one peak, with the first upward pair before it and
// the first downward pair after it for each.
struct PeakSearch {
    Peak peak;
    int count = 0;
    int factor[kMaxLevels];
    double th[kMaxLevels];
    int up[kMaxLevels];
    int down[kMaxLevels];

    int add(int f, double V_min) {
        factor[count] = f;
        th[count] = amplitude_level(f, peak.value, V_min);
        return count++;
    }
    // Equal peaks give equal levels for equal percentages.
    int find_or_add(int f, double V_min) {
        for (int j = 0; j < count; ++j)
            if (factor[j] == f) return j;
        return add(f, V_min);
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

    // level_index[w][j]: where the j-th level of window w sits in its search.
    int level_index[kWindows][kMaxLevels];
    for (int w = 0; w < kWindows; ++w) {
        PeakSearch *s = search_of[w];
        const WindowLevels &l = kWindowLevels[w];
        for (int j = 0; j < l.count; ++j)
            level_index[w][j] = s == &searches[w] ? s->add(l.factor[j], V_min)
                                                  : s->find_or_add(l.factor[j], V_min);
    }
    for (PeakSearch &s : searches)
        if (s.count > 0) s.run(b);

    const Peak whole_trace = peaks[whole];
    const double t_peak = t[peaks[four_fifths].idx];
    // The levels of a term's first and second percentage.
    auto level_a = [&](const Term &term) {
        const Window w = window_of(term.measure);
        return Level{search_of[w], level_index[w][kTermLevels[term.slot].a]};
    };
    auto level_b = [&](const Term &term) {
        const Window w = window_of(term.measure);
        return Level{search_of[w], level_index[w][kTermLevels[term.slot].b]};
    };
    for (const Term &term : kTraceTerms) {
        double &r = R[term.slot];
        switch (term.measure) {
            case Measure::peak: r = whole_trace.value; break;
            case Measure::trough: r = V_min; break;
            case Measure::peak_index: r = static_cast<double>(whole_trace.idx); break;
            case Measure::slope: r = steepest_slope(b, t, axis); break;
            case Measure::apd: {
                const Level a = level_a(term);
                r = a.t_down(V, t, kInf) - a.t_up(V, t, 0.0);
                break;
            }
            case Measure::upstroke: {
                if (term.percent_a >= term.percent_b) {
                    r = term.percent_a > term.percent_b ? -kInf : 0.0;
                    break;
                }
                const double tx = level_a(term).t_up(V, t, 0.0);
                r = tx - level_b(term).t_up(V, t, tx);
                break;
            }
            case Measure::area: {
                // The index searches give the samples above the level.
                const Level a = level_a(term);
                const AreaSpan span =
                    area_span(a.up() < 0 ? 0 : a.up() + 1, a.down() < 0 ? 0 : a.down());
                r = span.formed ? trapz(V + span.first, t + span.first, span.count, -a.th())
                                : kInf;
                break;
            }
            case Measure::rise: {
                // percent_a is factor_low (the higher level), percent_b factor_high.
                const Level low = level_a(term), high = level_b(term);
                const double t_start_up = high.t_up(V, t, 0.0);
                r = low.t_up(V, t, t_peak) - t_start_up;
                break;
            }
            case Measure::decay: {
                const Level low = level_a(term), high = level_b(term);
                const double t_end_up = low.t_up(V, t, t_peak);
                r = high.t_down(V, t, t_end_up) - low.t_down(V, t, t_end_up);
                break;
            }
        }
    }
}

}  // namespace cost_terms_detail
