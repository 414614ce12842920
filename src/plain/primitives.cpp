// Array extrema, integer helpers, distances and the threshold crossing search.
#include <cmath>

#include "kernels.h"
#include "measure_rules.h"

namespace cost_terms_detail {

// The reductions compare strictly, so the first of equal values stays
// (-0.0 before +0.0 included) and a NaN never replaces the running extreme.
double array_max_double(const double *x, int length) {
    double m = x[0];
    for (int i = 1; i < length; ++i)
        if (x[i] > m) m = x[i];
    return m;
}

double array_min_double(const double *x, int length) {
    double m = x[0];
    for (int i = 1; i < length; ++i)
        if (x[i] < m) m = x[i];
    return m;
}

int argmax(const double *x, int length) {
    double m = x[0];
    int max_idx = 0;
    for (int i = 1; i < length; ++i)
        if (x[i] > m) { m = x[i]; max_idx = i; }
    return max_idx;
}

int argmin(const double *x, int length) {
    double m = x[0];
    int min_idx = 0;
    for (int i = 1; i < length; ++i)
        if (x[i] < m) { m = x[i]; min_idx = i; }
    return min_idx;
}

int max_int(int x1, int x2) { return x1 >= x2 ? x1 : x2; }

int min_int(int x1, int x2) { return x1 <= x2 ? x1 : x2; }

// One element after the other: with s one element ahead of x each result
// feeds the next, and the compiler must not vectorise that away.
void sub_abs(double *s, const double *x, double y, int length) {
    for (int i = 0; i < length; ++i) s[i] = std::fabs(x[i] - y);
}

namespace {

int first_upward_pair(int max_idx, const double *V, double th, int length) {
    const int N = start_search_bound(max_idx, length);
    for (int n = 0; n < N; ++n)
        if (V[n + 1] > th && th >= V[n]) return n;
    return -1;
}

int first_downward_pair(int max_idx, const double *V, double th, int length) {
    for (int n = end_search_bound(max_idx); n < length; ++n)
        if (V[n - 1] > th && th >= V[n]) return n;
    return -1;
}

}  // namespace

int get_dt_start(int max_idx, const double *V, double th, int length) {
    const int n = first_upward_pair(max_idx, V, th, length);
    return n < 0 ? 0 : n + 1;
}

double get_t_start(int max_idx, const double *V, const double *T, double th, int length,
                   double t_start) {
    const int n = first_upward_pair(max_idx, V, th, length);
    if (n < 0) return t_start;
    return upward_crossing_time(th, V, T, n);
}

int get_dt_end(int max_idx, const double *V, double th, int length) {
    const int n = first_downward_pair(max_idx, V, th, length);
    return n < 0 ? 0 : n - 1;
}

double get_t_end(int max_idx, const double *V, const double *T, double th, int length,
                 double t_end) {
    const int n = first_downward_pair(max_idx, V, th, length);
    if (n < 0) return t_end;
    return downward_crossing_time(th, V, T, n - 1);
}

}  // namespace cost_terms_detail
