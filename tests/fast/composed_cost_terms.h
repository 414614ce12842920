// The cost vector of a trace as the plain sequence of exported calls, one
// per term of the layout table: the reference that the library's own
// evaluation must match bit for bit.
#ifndef COST_TERMS_TESTS_COMPOSED_COST_TERMS_H
#define COST_TERMS_TESTS_COMPOSED_COST_TERMS_H

#include <vector>

#include "cost_terms.h"
#include "term_layout.h"

// T_diff_buf must hold `length` doubles; length >= 1.
inline void composed_cost_terms_trace(double *R, const double *V, const double *t,
                                      int length, double *T_diff_buf) {
    using cost_terms_layout::Measure;
    for (int slot = 0; slot < cost_terms_layout::kTermsPerTrace; ++slot) {
        const auto &term = cost_terms_layout::kTraceTerms[slot];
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

inline void composed_cost_terms_trace(double *R, const double *V, const double *t,
                                      int length) {
    std::vector<double> T_diff_buf(static_cast<size_t>(length));
    composed_cost_terms_trace(R, V, t, length, T_diff_buf.data());
}

#endif
