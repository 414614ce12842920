// Array extrema, integer helpers, distances and the threshold crossing search.
#include "cost_terms.h"

#include <cmath>

#include "internal.h"

using cost_terms_detail::crossing_time;
using cost_terms_detail::wrap_sub;

// The reductions compare strictly, so the first of equal values stays
// (-0.0 before +0.0 included) and a NaN never replaces the running extreme.
extern "C" double array_max_double(const double *x, int length) {
    double m = x[0];
    for (int i = 1; i < length; ++i)
        if (x[i] > m) m = x[i];
    return m;
}

extern "C" double array_min_double(const double *x, int length) {
    double m = x[0];
    for (int i = 1; i < length; ++i)
        if (x[i] < m) m = x[i];
    return m;
}

extern "C" int argmax(const double *x, int length) {
    double m = x[0];
    int max_idx = 0;
    for (int i = 1; i < length; ++i)
        if (x[i] > m) { m = x[i]; max_idx = i; }
    return max_idx;
}

extern "C" int argmin(const double *x, int length) {
    double m = x[0];
    int min_idx = 0;
    for (int i = 1; i < length; ++i)
        if (x[i] < m) { m = x[i]; min_idx = i; }
    return min_idx;
}

extern "C" int max_int(int x1, int x2) { return x1 >= x2 ? x1 : x2; }

extern "C" int min_int(int x1, int x2) { return x1 <= x2 ? x1 : x2; }

// One element after the other: with s one element ahead of x each result
// feeds the next, and the compiler must not vectorise that away.
extern "C" void sub_abs(double *s, const double *x, double y, int length) {
    for (int i = 0; i < length; ++i) s[i] = std::fabs(x[i] - y);
}

// A trace of one sample or less has no pair; checking this first also keeps
// length - 1 from wrapping into a huge bound when length is INT_MIN.
static int first_upward_pair(int max_idx, const double *V, double th, int length) {
    if (length <= 1) return -1;
    const int N = min_int(wrap_sub(length, 1), max_idx);
    for (int n = 0; n < N; ++n)
        if (V[n + 1] > th && th >= V[n]) return n;
    return -1;
}

static int first_downward_pair(int max_idx, const double *V, double th, int length) {
    const int N = max_int(1, max_idx);
    for (int n = N; n < length; ++n)
        if (V[n - 1] > th && th >= V[n]) return n;
    return -1;
}

extern "C" int get_dt_start(int max_idx, const double *V, const double *, double th,
                            int length, double) {
    const int n = first_upward_pair(max_idx, V, th, length);
    return n < 0 ? 0 : n + 1;
}

extern "C" double get_t_start(int max_idx, const double *V, const double *T, double th,
                              int length, double t_start) {
    const int n = first_upward_pair(max_idx, V, th, length);
    if (n < 0) return t_start;
    return crossing_time(th, V[n], T[n], V[n + 1], T[n + 1]);
}

extern "C" int get_dt_end(int max_idx, const double *V, const double *, double th,
                          int length, double) {
    const int n = first_downward_pair(max_idx, V, th, length);
    return n < 0 ? 0 : n - 1;
}

extern "C" double get_t_end(int max_idx, const double *V, const double *T, double th,
                            int length, double t_end) {
    const int n = first_downward_pair(max_idx, V, th, length);
    if (n < 0) return t_end;
    return crossing_time(th, V[n], T[n], V[n - 1], T[n - 1]);
}
