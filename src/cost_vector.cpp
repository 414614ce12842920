// The cost vector of a trace and of a parameter set, and the batch loop.
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <optional>

#include "fast/area_sums.h"
#include "fast/fast_trace.h"
#include "kernels.h"
#include "term_layout.h"
#include "fast/time_axis.h"

namespace cost_terms_detail {

namespace {

using cost_terms_layout::kTermsPerSet;
using cost_terms_layout::kTermsPerTrace;
using cost_terms_layout::kTraceTerms;
using cost_terms_layout::Measure;

void fill(double *R, int count, double value) {
    for (int i = 0; i < count; ++i) R[i] = value;
}

// The measure calls one after another, in slot order.  Only a length below
// 1 (outside the contract) comes here, so that such a call reads exactly
// what it always did.
void composed_cost_terms_trace(double *R, const double *V, const double *t, int length,
                               double *T_diff_buf) {
    for (int slot = 0; slot < kTermsPerTrace; ++slot) {
        const auto &term = kTraceTerms[slot];
        const int a = term.percent_a, b = term.percent_b;
        double &r = R[slot];
        switch (term.measure) {
            case Measure::peak: r = array_max_double(V, length); break;
            case Measure::trough: r = array_min_double(V, length); break;
            case Measure::peak_index: r = static_cast<double>(argmax(V, length)); break;
            case Measure::slope: r = dv_dt_max(V, t, length); break;
            case Measure::apd: r = apd(V, t, a, length, T_diff_buf); break;
            case Measure::upstroke: r = apd_up_xy(V, t, a, b, length, T_diff_buf); break;
            case Measure::area: r = compute_integral(V, t, length, a); break;
            case Measure::rise: r = time_up(V, t, length, a, b, T_diff_buf); break;
            case Measure::decay: r = time_down(V, t, length, a, b, T_diff_buf); break;
        }
    }
}

using TimeAxisOnce = std::optional<TimeAxis>;

// One trace with its own scratch array, which the fast path uses as its
// workspace.  `axis` is described on first use and then kept by the caller,
// so a batch describes its time axis once.  The area terms are written when
// the caller runs `areas`.
void trace_terms(double *R, const double *V, const double *t, int length,
                 TimeAxisOnce *axis, AreaQueue *areas) {
    // The measures read the first element of the scratch array even when
    // length is 0, so it always has one.
    size_t V_size = static_cast<size_t>(length) * sizeof(double);
    if (V_size == 0) V_size = sizeof(double);
    double *T_diff_buf = static_cast<double *>(std::malloc(V_size));
    if (T_diff_buf == nullptr) {
        // No scratch array: every slot still gets a value, and NaN is one
        // that no measure uses to say it cannot be formed.
        fill(R, kTermsPerTrace, std::numeric_limits<double>::quiet_NaN());
        return;
    }
    if (length < 1) {
        composed_cost_terms_trace(R, V, t, length, T_diff_buf);
    } else {
        if (!axis->has_value()) *axis = describe_time_axis(t, length);
        fast_cost_terms_trace(R, V, t, length, **axis, T_diff_buf, areas);
    }
    std::free(T_diff_buf);
}

// The batch gathers the area sums of this many sets before it runs them.
constexpr long kSetsPerGroup = kAreaQueued / (2 * kAreaTermsPerTrace);
static_assert(kSetsPerGroup >= 1, "the area sums of one set fit the queue");

// The traces of the evaluated sets of the group from `first` on, which the
// batch reads next; a masked set's traces need not exist.
Prefetch next_traces(const double *traces, long length, const uint8_t *mask, long first,
                     long num_parameter_sets) {
    Prefetch p;
    long last = num_parameter_sets - first > kSetsPerGroup ? first + kSetsPerGroup
                                                           : num_parameter_sets;
    while (first < last && mask[first] == 1) ++first;
    while (last > first && mask[last - 1] == 1) --last;
    if (first == last) return p;
    const uintptr_t bytes_per_set = 2 * static_cast<uintptr_t>(length) * sizeof(double);
    p.next = reinterpret_cast<uintptr_t>(traces) + bytes_per_set * first;
    p.end = reinterpret_cast<uintptr_t>(traces) + bytes_per_set * last;
    return p;
}

}  // namespace

void cost_terms_trace(double *R, const double *V, const double *t, int length) {
    TimeAxisOnce axis;
    AreaQueue areas;
    trace_terms(R, V, t, length, &axis, &areas);
    areas.flush();
}

void full_cost_terms(double *R, const double *V, const double *Ca, const double *t,
                     int length) {
    TimeAxisOnce axis;
    AreaQueue areas;
    trace_terms(R, V, t, length, &axis, &areas);
    trace_terms(R + kTermsPerTrace, Ca, t, length, &axis, &areas);
    areas.flush();
}

void fill_cost_array_with_inf(double *R) {
    fill(R, kTermsPerSet, std::numeric_limits<double>::infinity());
}

void all_cost_terms(double *R, const double *traces, const double *t, const uint8_t *mask,
                    long length, long num_parameter_sets,
                    progress_update_func_ptr progress_update) {
    const int num_threads = 1;
    const int stride = 8;
    const int thread_id = 0;
    // One counter slot group per worker, 64 bytes apart.  Without the heap
    // block the loop counts in a local one: the rows and reports stay the same.
    int64_t fallback[8] = {0};
    int64_t *parameter_sets_computed_per_thread =
        static_cast<int64_t *>(std::calloc(num_threads * stride, sizeof(int64_t)));
    int64_t *counters = parameter_sets_computed_per_thread != nullptr
                            ? parameter_sets_computed_per_thread
                            : fallback;

    const int trace_length = static_cast<int>(length);  // its low 32 bits
    // Every set shares t and length: the time axis is described at the
    // first evaluated set (a batch that evaluates none never reads t).
    TimeAxisOnce axis;
    AreaQueue areas;
    // The area sums of a group of sets fill the queue; a set is counted
    // once its row is complete.  A progress report follows set n when n is
    // a multiple of 1024, before the next row is written: set 0 forms a
    // group alone, so that every such n ends a group.
    static_assert(1024 % kSetsPerGroup == 0, "groups end at reports");
    for (long group = 0, group_end = 0; group < num_parameter_sets; group = group_end) {
        const long size = group == 0 ? 1 : kSetsPerGroup;
        group_end = num_parameter_sets - group < size ? num_parameter_sets : group + size;
        for (long n = group; n < group_end; ++n) {
            double *row = R + kTermsPerSet * n;
            if (mask[n] == 1) {
                fill_cost_array_with_inf(row);
            } else {
                // Formed for evaluated sets only: the traces of an evaluated
                // set lie in the caller's block, so its offset cannot
                // overflow, while a masked set may stand for any length.
                const double *V = traces + 2 * length * n;
                trace_terms(row, V, t, trace_length, &axis, &areas);
                trace_terms(row + kTermsPerTrace, V + length, t, trace_length, &axis, &areas);
            }
        }
        areas.ahead = next_traces(traces, length, mask, group_end, num_parameter_sets);
        areas.flush();
        for (long n = group; n < group_end; ++n) {
            counters[thread_id * stride] += 1;
            if (n > 0 && progress_update != nullptr && (n & 1023) == 0) {
                int64_t parameter_sets_computed = 0;
                for (int w = 0; w < num_threads; ++w)
                    parameter_sets_computed += counters[w * stride];
                progress_update(static_cast<int>(parameter_sets_computed));
            }
        }
    }
    if (progress_update != nullptr) progress_update(static_cast<int>(num_parameter_sets));
    std::free(parameter_sets_computed_per_thread);
}

}  // namespace cost_terms_detail
