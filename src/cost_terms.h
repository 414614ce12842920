/*
 * cost_terms: the cost terms of simulated excitable-cell traces.
 *
 * For every parameter set the host supplies a voltage trace V and a calcium
 * trace Ca sampled on one time axis t.  Each trace yields 30 cost terms;
 * a parameter set yields 60 (those of V, then those of Ca).
 *
 * Every function is a plain C function: arguments are not validated, the
 * library keeps no state between calls and reports nothing but its results.
 * A measure that cannot be formed says so in its value (+inf, -inf, 0 or a
 * caller-given default, as documented per function).
 *
 * Memory: cost_terms_trace takes one scratch array of `length` doubles per
 * trace from the heap; all_cost_terms takes 64 bytes of progress counters
 * per batch.  Both are released before the call returns.
 *
 * Allocation failure: nothing is ever read or written through a null
 * pointer.  When the scratch array of a trace cannot be allocated, all 30
 * slots of that trace are written with NaN (a value no measure uses to say
 * that it cannot be formed) and the caller carries on; when the counters of
 * a batch cannot be allocated, every row is still written and every progress
 * report still made.
 */
#ifndef COST_TERMS_H
#define COST_TERMS_H

#include <stdint.h>

/* The library's version: the one source for the build, the soname and the
 * Python package. */
#define COST_TERMS_VERSION_MAJOR 0
#define COST_TERMS_VERSION_MINOR 2
#define COST_TERMS_VERSION_PATCH 0
#define COST_TERMS_VERSION "0.2.0"

#if defined(COST_TERMS_BUILDING)
#  define COST_TERMS_API __attribute__((visibility("default")))
#else
#  define COST_TERMS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Progress callback: receives the number of parameter sets finished so far.
 * Its return value is ignored; a null pointer means no progress reports. */
typedef int (*progress_update_func_ptr)(int);

/* Array primitives.  The reductions always read x[0]; length <= 1 yields
 * x[0] (value) or 0 (index).  Ties keep the first occurrence, NaN elements
 * after x[0] are skipped, a NaN x[0] sticks. */
COST_TERMS_API double array_max_double(const double *x, int length);
COST_TERMS_API double array_min_double(const double *x, int length);
COST_TERMS_API int    argmax(const double *x, int length);
COST_TERMS_API int    argmin(const double *x, int length);
COST_TERMS_API int    max_int(int x1, int x2);
COST_TERMS_API int    min_int(int x1, int x2);
/* s[i] = |x[i] - y| for i < length, one element after the other, so s may
 * be x itself or overlap it. */
COST_TERMS_API void   sub_abs(double *s, const double *x, double y, int length);

/* Threshold crossing search around the peak sample max_idx.
 * Start search: first upward crossing among samples 0 .. min(length-1, max_idx).
 * End search:   first downward crossing from the pair (max(1,max_idx)-1, ...) on.
 * The time variants return the interpolated crossing time or their default;
 * the index variants return the index of the sample above th, or 0.
 * T and the sixth argument of the index variants are not used. */
COST_TERMS_API int    get_dt_start(int max_idx, const double *V, const double *T,
                                   double th, int length, double dt_start);
COST_TERMS_API double get_t_start(int max_idx, const double *V, const double *T,
                                  double th, int length, double t_start);
COST_TERMS_API int    get_dt_end(int max_idx, const double *V, const double *T,
                                 double th, int length, double dt_end);
COST_TERMS_API double get_t_end(int max_idx, const double *V, const double *T,
                                double th, int length, double t_end);

/* Durations between level crossings.  T_diff_buf is a scratch array of at
 * least `length` doubles that overlaps neither V nor t; it is overwritten. */
COST_TERMS_API double apd(const double *V, const double *t, int factor,
                          int length, double *T_diff_buf);
COST_TERMS_API double apd_up_xy(const double *V, const double *t, int factor_x,
                                int factor_y, int length, double *T_diff_buf);
COST_TERMS_API double time_up(const double *V, const double *t, int length,
                              int factor_low, int factor_high, double *T_diff_buf);
COST_TERMS_API double time_down(const double *V, const double *t, int length,
                                int factor_low, int factor_high, double *T_diff_buf);

/* Largest forward-difference slope, +0.0 when no pair rises. */
COST_TERMS_API double dv_dt_max(const double *V, const double *t, int length);

/* Trapezoidal integral of V + extra over T, summed in index order. */
COST_TERMS_API double trapz(const double *V, const double *T, int length, double extra);
/* Area of V above the level of `factor` around the peak; +inf when the span
 * holds fewer than two samples. */
COST_TERMS_API double compute_integral(const double *V, const double *t, int length,
                                       int factor);

/* Cost vector: 30 terms per trace, 60 per parameter set (V, then Ca). */
COST_TERMS_API int    get_num_cost_terms(void);
COST_TERMS_API void   cost_terms_trace(double *R, const double *V, const double *t,
                                       int length);
COST_TERMS_API void   full_cost_terms(double *R, const double *V, const double *Ca,
                                      const double *t, int length);
COST_TERMS_API void   fill_cost_array_with_inf(double *R);

/* Batch: row n of R (60 doubles) from V = traces + 2*length*n and
 * Ca = V + length, or 60 x +inf when mask[n] == 1.  progress_update, if not
 * null, is called after every set whose index is a positive multiple of 1024
 * (with index + 1) and once at the end (with num_parameter_sets). */
COST_TERMS_API void   all_cost_terms(double *R, const double *traces, const double *t,
                                     const uint8_t *mask, long length,
                                     long num_parameter_sets,
                                     progress_update_func_ptr progress_update);

#ifdef __cplusplus
}
#endif

#endif /* COST_TERMS_H */
