/*
 * cost_terms: the cost terms of simulated excitable-cell traces.
 *
 * For every parameter set the host supplies a voltage trace V and a calcium
 * trace Ca sampled on one time axis t.  Each trace yields
 * COST_TERMS_TERMS_PER_TRACE cost terms; a parameter set yields
 * COST_TERMS_TERMS_PER_SET (those of V, then those of Ca).
 *
 * Every function is a plain C function: arguments are not validated, the
 * library keeps no state between calls and reports nothing but its results.
 * A measure that cannot be formed says so in its value (+inf, -inf, 0 or a
 * caller-given default, as stated per function).
 *
 * Preconditions, which nothing checks: length >= 1 wherever a function
 * reads the first sample of an array (the reductions, the measures and the
 * cost vector always do); every array holds `length` doubles; output and
 * scratch arrays overlap no input.
 *
 * Exact results: every result is formed by IEEE 754 double operations in a
 * fixed order, with no fused multiply-add and no reassociation.  The cost
 * vector, the batch and the single measures give the same bits, whatever
 * the compiler, its flags (fast-math is refused) or the processor, with one
 * exception: where NaNs combine in an operation, which of them survives is
 * not fixed, so the sign and payload of a NaN result are unspecified (it is
 * still a NaN).
 *
 * Memory: cost_terms_trace takes one scratch array of `length` doubles per
 * trace from the heap; all_cost_terms takes 64 bytes of progress counters
 * per batch.  Both are released before the call returns.
 *
 * Allocation failure: nothing is ever read or written through a null
 * pointer.  When the scratch array of a trace cannot be allocated, all
 * COST_TERMS_TERMS_PER_TRACE slots of that trace are written with NaN (a
 * value no measure uses to say that it cannot be formed) and the caller
 * carries on; when the counters of a batch cannot be allocated, every row is
 * still written and every progress report still made.
 */
#ifndef COST_TERMS_H
#define COST_TERMS_H

#include <stdint.h>

/* The library's version: the one source for the build, the soname and the
 * Python package. */
#define COST_TERMS_VERSION_MAJOR 0
#define COST_TERMS_VERSION_MINOR 3
#define COST_TERMS_VERSION_PATCH 0
#define COST_TERMS_VERSION "0.3.0"

#if defined(COST_TERMS_BUILDING)
#  define COST_TERMS_API __attribute__((visibility("default")))
#else
#  define COST_TERMS_API
#endif

/* The cost-vector layout.  A trace has COST_TERMS_TERMS_PER_TRACE terms and
 * a parameter set COST_TERMS_TERMS_PER_SET: those of V in slots 0 ..
 * COST_TERMS_TERMS_PER_TRACE - 1, then those of Ca in the same order.
 * COST_TERMS_SLOT_<NAME> is the slot of a term within its trace (add
 * COST_TERMS_TERMS_PER_TRACE for Ca's), and COST_TERMS_TRACE_TERM_NAMES
 * initialises an array of the names in slot order:
 *     static const char *const names[] = COST_TERMS_TRACE_TERM_NAMES;
 * The layout belongs to the major version: a host built against one finds
 * every term in the same slot of any library of that major version. */
/* cost-terms:layout:begin */
/* written by scripts/generate-layout from src/term_layout.h; edit the table and rerun. */
#define COST_TERMS_TERMS_PER_TRACE 30
#define COST_TERMS_TERMS_PER_SET 60
#define COST_TERMS_SLOT_PEAK        0
#define COST_TERMS_SLOT_TROUGH      1
#define COST_TERMS_SLOT_PEAK_INDEX  2
#define COST_TERMS_SLOT_DVDT_MAX    3
#define COST_TERMS_SLOT_APD10       4
#define COST_TERMS_SLOT_APD15       5
#define COST_TERMS_SLOT_APD20       6
#define COST_TERMS_SLOT_APD25       7
#define COST_TERMS_SLOT_APD30       8
#define COST_TERMS_SLOT_APD35       9
#define COST_TERMS_SLOT_APD40       10
#define COST_TERMS_SLOT_APD45       11
#define COST_TERMS_SLOT_APD50       12
#define COST_TERMS_SLOT_APD55       13
#define COST_TERMS_SLOT_APD60       14
#define COST_TERMS_SLOT_APD65       15
#define COST_TERMS_SLOT_APD70       16
#define COST_TERMS_SLOT_APD75       17
#define COST_TERMS_SLOT_APD80       18
#define COST_TERMS_SLOT_APD85       19
#define COST_TERMS_SLOT_APD90       20
#define COST_TERMS_SLOT_UP_20_40    21
#define COST_TERMS_SLOT_UP_20_60    22
#define COST_TERMS_SLOT_UP_20_80    23
#define COST_TERMS_SLOT_UP_40_60    24
#define COST_TERMS_SLOT_UP_40_80    25
#define COST_TERMS_SLOT_UP_60_80    26
#define COST_TERMS_SLOT_AREA_30     27
#define COST_TERMS_SLOT_RISE_20_80  28
#define COST_TERMS_SLOT_DECAY_20_80 29
#define COST_TERMS_TRACE_TERM_NAMES { \
    "peak", \
    "trough", \
    "peak_index", \
    "dVdt_max", \
    "APD10", \
    "APD15", \
    "APD20", \
    "APD25", \
    "APD30", \
    "APD35", \
    "APD40", \
    "APD45", \
    "APD50", \
    "APD55", \
    "APD60", \
    "APD65", \
    "APD70", \
    "APD75", \
    "APD80", \
    "APD85", \
    "APD90", \
    "up_20_40", \
    "up_20_60", \
    "up_20_80", \
    "up_40_60", \
    "up_40_80", \
    "up_60_80", \
    "area_30", \
    "rise_20_80", \
    "decay_20_80", \
}
/* cost-terms:layout:end */

#ifdef __cplusplus
extern "C" {
#endif

/* Progress callback: receives the number of parameter sets finished so far.
 * Its return value is ignored; a null pointer means no progress reports. */
typedef int (*progress_update_func_ptr)(int);

/* Array primitives.  The reductions compare strictly and in index order:
 * of equal values the first stays (so -0.0 before +0.0 wins), a NaN after
 * x[0] is skipped, a NaN x[0] sticks.  They always read x[0]; with
 * length <= 1 they return x[0] (value) or 0 (index). */
COST_TERMS_API double array_max_double(const double *x, int length);  /* largest */
COST_TERMS_API double array_min_double(const double *x, int length);  /* smallest */
COST_TERMS_API int    argmax(const double *x, int length);  /* index of the first largest */
COST_TERMS_API int    argmin(const double *x, int length);  /* index of the first smallest */
COST_TERMS_API int    max_int(int x1, int x2);   /* x1 if x1 >= x2, else x2 */
COST_TERMS_API int    min_int(int x1, int x2);   /* x1 if x1 <= x2, else x2 */
/* s[i] = |x[i] - y| for i < length, one element after the other, so s may
 * be x itself or overlap it; nothing is written when length <= 0. */
COST_TERMS_API void   sub_abs(double *s, const double *x, double y, int length);

/* Threshold crossing search around the peak sample max_idx.  A sample is
 * above th when it is strictly greater; a pair (a, a + 1) crosses upwards
 * when V[a] <= th < V[a + 1] and downwards when V[a] > th >= V[a + 1]
 * (ordered comparisons: a pair holding a NaN, or a NaN th, never crosses).
 * The first crossing pair in scan order wins.
 *   Start search: pairs (n, n + 1) for n = 0 .. min(length - 1, max_idx) - 1.
 *   End search:   pairs (n - 1, n) for n = max(1, max_idx) .. length - 1.
 * Every read stays within samples 0 .. length - 1; with length <= 1 nothing
 * is read and nothing is found.
 * The time variants return the crossing time, (dt / dv) * (th - (t_o * v_u -
 * t_u * v_o) / dt) with dt = t_o - t_u and dv = v_o - v_u, where o is the
 * sample above th and u the other; with no crossing they return their last
 * argument.  The index variants return the index of the pair's sample above
 * th (never 0 for a start crossing), or 0 with no crossing; they read
 * neither T nor their last argument. */
COST_TERMS_API int    get_dt_start(int max_idx, const double *V, const double *T,
                                   double th, int length, double dt_start);
COST_TERMS_API double get_t_start(int max_idx, const double *V, const double *T,
                                  double th, int length, double t_start);
COST_TERMS_API int    get_dt_end(int max_idx, const double *V, const double *T,
                                 double th, int length, double dt_end);
COST_TERMS_API double get_t_end(int max_idx, const double *V, const double *T,
                                double th, int length, double t_end);

/* Durations between level crossings.  Each finds the peak V_max (first
 * occurrence, index max_idx) among the samples before the one nearest to
 * T_half, which is T_max * 0.5 (apd, apd_up_xy) or (T_max * 4.0) / 5.0
 * (time_up, time_down), T_max being the largest time value; when that
 * window is empty or holds sample 0 alone, the peak is V[0] at index 0.
 * The trough V_min is that of the whole trace.  The level of a percentage
 * f is (1 - f / 100.0) * (V_max - V_min) + V_min.  Upward crossings are
 * sought up to the peak, downward ones from the peak to the end of the
 * trace.  T_diff_buf is a scratch array of at least `length` doubles that
 * overlaps neither V nor t; it is overwritten.  length >= 1. */
/* t_end - t_start: the downward crossing of the level of `factor` (+inf if
 * none) minus the upward one (0.0 if none); +inf on a flat trace. */
COST_TERMS_API double apd(const double *V, const double *t, int factor,
                          int length, double *T_diff_buf);
/* tx - ty: the upward crossing of the level of factor_x (0.0 if none) minus
 * that of the level of factor_y (tx if none); -inf if factor_x > factor_y
 * and 0.0 if they are equal, before anything is read. */
COST_TERMS_API double apd_up_xy(const double *V, const double *t, int factor_x,
                                int factor_y, int length, double *T_diff_buf);
/* The upward crossing of the level of factor_low (t[max_idx] if none) minus
 * that of factor_high (0.0 if none); t[0] on a flat trace. */
COST_TERMS_API double time_up(const double *V, const double *t, int length,
                              int factor_low, int factor_high, double *T_diff_buf);
/* The downward crossing of the level of factor_high minus that of
 * factor_low, each defaulting to the upward crossing of factor_low's level
 * (itself t[max_idx] if none); 0.0 when neither falls. */
COST_TERMS_API double time_down(const double *V, const double *t, int length,
                                int factor_low, int factor_high, double *T_diff_buf);

/* The largest (V[i + 1] - V[i]) / (t[i + 1] - t[i]) over the whole trace,
 * starting from +0.0: +0.0 when no pair rises or length <= 1; NaN slopes
 * are skipped. */
COST_TERMS_API double dv_dt_max(const double *V, const double *t, int length);

/* Trapezoidal integral of V + extra over T: the sum, in index order, of
 * ((V[j] + V[j + 1]) + (extra + extra)) * (T[j + 1] - T[j]) * 0.5; +0.0
 * when length <= 1, and then nothing is read. */
COST_TERMS_API double trapz(const double *V, const double *T, int length, double extra);
/* Area of V above the level th of `factor` (peak and trough of the whole
 * trace): with idx1 the first sample above th at the first upward crossing
 * before the peak and idx2 the last one at the first downward crossing
 * after it (0 where there is none), trapz over the idx2 - idx1 - 1 samples
 * from idx1 with extra -th; +inf when idx1 + 3 > idx2 (fewer than two
 * samples).  length >= 1. */
COST_TERMS_API double compute_integral(const double *V, const double *t, int length,
                                       int factor);

/* Cost vector.  get_num_cost_terms returns COST_TERMS_TERMS_PER_SET, the
 * terms of a parameter set.  cost_terms_trace writes the terms of one trace
 * to R[0] .. R[COST_TERMS_TERMS_PER_TRACE - 1], in the order of the slot
 * constants above, each the value of its measure (for instance
 * COST_TERMS_SLOT_APD90 holds apd(V, t, 90, length, buf) and
 * COST_TERMS_SLOT_UP_20_40 apd_up_xy(V, t, 20, 40, length, buf)).
 * full_cost_terms writes those of V, then those of Ca, to R[0] ..
 * R[COST_TERMS_TERMS_PER_SET - 1]; fill_cost_array_with_inf writes +inf
 * there.  Nothing else of R is read or written.  length >= 1. */
COST_TERMS_API int    get_num_cost_terms(void);
COST_TERMS_API void   cost_terms_trace(double *R, const double *V, const double *t,
                                       int length);
COST_TERMS_API void   full_cost_terms(double *R, const double *V, const double *Ca,
                                      const double *t, int length);
COST_TERMS_API void   fill_cost_array_with_inf(double *R);

/* Batch: R holds num_parameter_sets rows of COST_TERMS_TERMS_PER_SET doubles.  Row n is
 * full_cost_terms of V = traces + 2 * length * n and Ca = V + length, with
 * the low 32 bits of `length` as the traces' length, or a row of +inf when
 * mask[n] == 1 (then set n is not read).  progress_update, if not null, is
 * called after every set whose index is a positive multiple of 1024 (with
 * index + 1) and once at the end (with num_parameter_sets, also when it is
 * 0 or less); its return value is ignored.
 * mask is not optional: it points to num_parameter_sets bytes, all 0 where
 * no set is to be skipped.  A null mask is outside the contract (it is read
 * like any other array, and nothing is checked), as are null R, traces and
 * t; only progress_update may be null. */
COST_TERMS_API void   all_cost_terms(double *R, const double *traces, const double *t,
                                     const uint8_t *mask, long length,
                                     long num_parameter_sets,
                                     progress_update_func_ptr progress_update);

#ifdef __cplusplus
}
#endif

#endif /* COST_TERMS_H */
