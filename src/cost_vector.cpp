// The cost vector of a trace and of a parameter set, and the batch loop.
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <optional>

#include "fast_trace.h"
#include "kernels.h"
#include "term_layout.h"
#include "time_axis.h"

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
    for (const auto &term : kTraceTerms) {
        const int a = term.percent_a, b = term.percent_b;
        double &r = R[term.slot];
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
// so a batch describes its time axis once.
void trace_terms(double *R, const double *V, const double *t, int length,
                 TimeAxisOnce *axis) {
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
        fast_cost_terms_trace(R, V, t, length, **axis, T_diff_buf);
    }
    std::free(T_diff_buf);
}

}  // namespace

void cost_terms_trace(double *R, const double *V, const double *t, int length) {
    TimeAxisOnce axis;
    trace_terms(R, V, t, length, &axis);
}

void full_cost_terms(double *R, const double *V, const double *Ca, const double *t,
                     int length) {
    TimeAxisOnce axis;
    trace_terms(R, V, t, length, &axis);
    trace_terms(R + kTermsPerTrace, Ca, t, length, &axis);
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
    for (long n = 0; n < num_parameter_sets; ++n) {
        double *row = R + kTermsPerSet * n;
        if (mask[n] == 1) {
            fill_cost_array_with_inf(row);
        } else {
            // Formed for evaluated sets only: the traces of an evaluated set
            // lie in the caller's block, so its offset cannot overflow, while
            // a masked set may stand for any length.
            const double *V = traces + 2 * length * n;
            trace_terms(row, V, t, trace_length, &axis);
            trace_terms(row + kTermsPerTrace, V + length, t, trace_length, &axis);
        }
        counters[thread_id * stride] += 1;
        if (n > 0 && progress_update != nullptr && (n & 1023) == 0) {
            int64_t parameter_sets_computed = 0;
            for (int w = 0; w < num_threads; ++w)
                parameter_sets_computed += counters[w * stride];
            progress_update(static_cast<int>(parameter_sets_computed));
        }
    }
    if (progress_update != nullptr) progress_update(static_cast<int>(num_parameter_sets));
    std::free(parameter_sets_computed_per_thread);
}

}  // namespace cost_terms_detail
