// The measures of one trace share almost everything: the peak windows
// depend only on t, the peak of a window is a prefix maximum of one pass,
// and all crossing searches that start from the same peak become one pass
// over many levels.  Each value is still formed by the same operations on
// the same operands as in the measures, so the bits agree.
//
// Which levels each window needs, and where each term finds its own, is
// worked out from the term table at compile time; a trace only forms the
// levels, runs the searches and reads off the terms.
#include "fast_trace.h"

#include <limits>
#include <utility>

#include "area_sums.h"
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

// The distinct percentages of the terms of one window, in table order.
struct WindowLevels {
    int count = 0;
    int factor[kMaxLevels] = {};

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

// For a window w whose search belongs to an earlier window v: where w's
// j-th percentage already sits among v's own levels, or -1.
struct SharedLevels {
    int at[kWindows][kWindows][kMaxLevels] = {};
};

constexpr SharedLevels shared_levels() {
    SharedLevels s;
    for (int w = 0; w < kWindows; ++w)
        for (int v = 0; v < w; ++v)
            for (int j = 0; j < kWindowLevels[w].count; ++j)
                s.at[w][v][j] = kWindowLevels[v].index_of(kWindowLevels[w].factor[j]);
    return s;
}
inline constexpr SharedLevels kSharedLevels = shared_levels();

// The levels sought from one peak, with the first upward pair before it and
// the first downward pair after it for each.
struct PeakSearch {
    Peak peak;
    int count = 0;
    int factor[kMaxLevels];
    double th[kMaxLevels];
    int up[kMaxLevels];
    int down[kMaxLevels];

    // A level of a later window whose percentage is not among the owner's
    // own: appended once, after them, however many windows ask for it.
    int shared_level(int f, double V_min, int own_count) {
        for (int j = own_count; j < count; ++j)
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
        first_crossings_both_ways(b, start_search_bound(peak.idx, length),
                                  end_search_bound(peak.idx) - 1, length - 1, th, count, up,
                                  down);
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
        return p < 0 ? fallback : upward_crossing_time(th(), V, t, p);
    }
    double t_down(const double *V, const double *t, double fallback) const {
        const int p = down();
        return p < 0 ? fallback : downward_crossing_time(th(), V, t, p);
    }
};

// Everything the terms of one trace are read off from.
struct TraceSearches {
    const double *V;
    const double *t;
    const TraceBlocks *b;
    const TimeAxis *axis;
    AreaQueue *areas;
    double V_min;
    Peak peaks[kWindows];
    PeakSearch searches[kWindows];
    int owner[kWindows];                       // the window whose search w uses
    int level_index[kWindows][kMaxLevels];     // w's j-th level in that search

    // The level of window w's j-th percentage.  The first window has no
    // earlier one to share with: its search is its own, its levels in order.
    template <Window w, int j>
    Level level() const {
        if constexpr (w == 0)
            return {&searches[0], j};
        else
            return {&searches[owner[w]], level_index[w][j]};
    }
};

// Forms the levels of window w in the search it uses: its own, or that of
// the first earlier window with the same peak sample (equal peak indices
// mean equal peaks, hence equal levels for equal percentages).
template <int w>
void place_levels(TraceSearches &s) {
    constexpr WindowLevels l = kWindowLevels[w];
    int v = 0;
    while (s.peaks[v].idx != s.peaks[w].idx) ++v;
    s.owner[w] = v;
    PeakSearch &search = s.searches[v];
    if (v == w) {
        search.peak = s.peaks[w];
        for (int j = 0; j < l.count; ++j) {
            search.th[j] = amplitude_level(l.factor[j], search.peak.value, s.V_min);
            if constexpr (w != 0) s.level_index[w][j] = j;
        }
        search.count = l.count;
        return;
    }
    for (int j = 0; j < l.count; ++j) {
        const int at = kSharedLevels.at[w][v][j];
        s.level_index[w][j] =
            at >= 0 ? at : search.shared_level(l.factor[j], s.V_min, kWindowLevels[v].count);
    }
}

// Writes the term of one slot, or queues its area sum; every choice is
// made at compile time.
template <int slot>
void write_term(double *R, const TraceSearches &s) {
    constexpr Term term = kTraceTerms[slot];
    constexpr Window w = window_of(term.measure);
    constexpr int a = kWindowLevels[w].index_of(term.percent_a);
    constexpr int b = kWindowLevels[w].index_of(term.percent_b);
    const double *V = s.V, *t = s.t;
    double &r = R[slot];
    if constexpr (term.measure == Measure::peak) {
        r = s.peaks[whole].value;
    } else if constexpr (term.measure == Measure::trough) {
        r = s.V_min;
    } else if constexpr (term.measure == Measure::peak_index) {
        r = static_cast<double>(s.peaks[whole].idx);
    } else if constexpr (term.measure == Measure::slope) {
        r = steepest_slope(*s.b, t, *s.axis);
    } else if constexpr (term.measure == Measure::apd) {
        const Level l = s.level<w, a>();
        r = l.t_down(V, t, kInf) - l.t_up(V, t, 0.0);
    } else if constexpr (term.measure == Measure::upstroke) {
        if constexpr (term.percent_a > term.percent_b) {
            r = -kInf;
        } else if constexpr (term.percent_a == term.percent_b) {
            r = 0.0;
        } else {
            const double tx = s.level<w, a>().t_up(V, t, 0.0);
            r = tx - s.level<w, b>().t_up(V, t, tx);
        }
    } else if constexpr (term.measure == Measure::area) {
        // The index searches give the samples above the level.
        const Level l = s.level<w, a>();
        const AreaSpan span = area_span(l.up() < 0 ? 0 : l.up() + 1, l.down() < 0 ? 0 : l.down());
        if (span.formed)
            s.areas->push({V + span.first, t + span.first, span.count, -l.th(), &r});
        else
            r = kInf;
    } else {
        // rise and decay: percent_a is factor_low (the higher level),
        // percent_b factor_high; t_peak is the time of the window's peak.
        const Level low = s.level<w, a>(), high = s.level<w, b>();
        const double t_peak = t[s.peaks[w].idx];
        if constexpr (term.measure == Measure::rise) {
            const double t_start_up = high.t_up(V, t, 0.0);
            r = low.t_up(V, t, t_peak) - t_start_up;
        } else {
            const double t_end_up = low.t_up(V, t, t_peak);
            r = high.t_down(V, t, t_end_up) - low.t_down(V, t, t_end_up);
        }
    }
}

template <int... slot>
void write_terms(double *R, const TraceSearches &s, std::integer_sequence<int, slot...>) {
    (write_term<slot>(R, s), ...);
}

}  // namespace

void fast_cost_terms_trace(double *R, const double *V, const double *t, int length,
                           const TimeAxis &axis, double *workspace, AreaQueue *areas) {
    // Tiny traces have fewer doubles of scratch than blocks need.
    double small[3 * 4];
    double *ws = block_workspace_size(length) <= length ? workspace : small;
    const TraceBlocks b = summarise_blocks(V, length, ws);

    TraceSearches s;
    s.V = V;
    s.t = t;
    s.b = &b;
    s.axis = &axis;
    s.areas = areas;
    s.V_min = trace_trough(b);
    const int counts[kWindows] = {axis.idx_T_half, axis.idx_T_four_fifths, length};
    prefix_peaks(b, counts, s.peaks);

    place_levels<half>(s);
    place_levels<four_fifths>(s);
    place_levels<whole>(s);
    for (PeakSearch &search : s.searches)
        if (search.count > 0) search.run(b);

    write_terms(R, s, std::make_integer_sequence<int, kTermsPerTrace>{});
}

}  // namespace cost_terms_detail
