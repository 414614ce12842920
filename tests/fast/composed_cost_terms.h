// The cost vector of a trace as the plain sequence of exported calls: the
// reference that the library's own evaluation must match bit for bit.
#ifndef COST_TERMS_TESTS_COMPOSED_COST_TERMS_H
#define COST_TERMS_TESTS_COMPOSED_COST_TERMS_H

#include <vector>

#include "cost_terms.h"

// T_diff_buf must hold `length` doubles; length >= 1.
inline void composed_cost_terms_trace(double *R, const double *V, const double *t,
                                      int length, double *T_diff_buf) {
    R[0] = array_max_double(V, length);
    R[1] = array_min_double(V, length);
    R[2] = static_cast<double>(argmax(V, length));
    R[3] = dv_dt_max(V, t, length);
    int i = 4;
    for (int factor = 10; i <= 20; ++i, factor += 5)
        R[i] = apd(V, t, factor, length, T_diff_buf);
    for (int factor_x = 20; factor_x < 80; factor_x += 20)
        for (int factor_y = factor_x + 20; factor_y <= 80; factor_y += 20)
            R[i++] = apd_up_xy(V, t, factor_x, factor_y, length, T_diff_buf);
    R[27] = compute_integral(V, t, length, 30);
    R[28] = time_up(V, t, length, 20, 80, T_diff_buf);
    R[29] = time_down(V, t, length, 20, 80, T_diff_buf);
}

inline void composed_cost_terms_trace(double *R, const double *V, const double *t,
                                      int length) {
    std::vector<double> T_diff_buf(static_cast<size_t>(length));
    composed_cost_terms_trace(R, V, t, length, T_diff_buf.data());
}

#endif
