/* A host that calls every exported function through dlopen/dlsym and prints
 * the bits of every result, one line per call.  Built twice: plainly, and
 * with HOST_DEFINES_LIBRARY_NAMES, where the host itself defines all 23
 * names with wrong answers and exports them (-rdynamic), so that the
 * dynamic linker would bind the library's calls by those names to the
 * host.  Both builds must print the same lines. */
#include "cost_terms.h"

#include <dlfcn.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

/* With samples 2.0 apart, 240 of them run from t = 0 to 478, enough for rest, upstroke, plateau,
   decay and rest again. */
#define LENGTH 240

#ifdef HOST_DEFINES_LIBRARY_NAMES
/* main never calls these definitions directly, since it goes through the p_ pointers. They run
   only if a call inside the library is bound to the host, and their fixed answers then stand in
   for the real ones. */
double array_max_double(const double *x, int length) { (void)x; (void)length; return 1e9; }
double array_min_double(const double *x, int length) { (void)x; (void)length; return -1e9; }
/* For V as main builds it, the first maximum is at sample 24 and the first minimum at sample 0, so
   5 and 1 are both wrong, yet still valid indices into 240 samples. */
int argmax(const double *x, int length) { (void)x; (void)length; return 5; }
int argmin(const double *x, int length) { (void)x; (void)length; return 1; }
int max_int(int x1, int x2) { (void)x1; (void)x2; return 7; }
int min_int(int x1, int x2) { (void)x1; (void)x2; return 2; }
/* Fills all of s, so a caller reads defined but wrong values: for main's call the first distance
   should be |0 - 101| = 101, not 3. */
void sub_abs(double *s, const double *x, double y, int length) {
    (void)x; (void)y;
    for (int i = 0; i < length; ++i) s[i] = 3.0;
}
int get_dt_start(int max_idx, const double *V, const double *T, double th, int length,
                 double dt_start) {
    (void)max_idx; (void)V; (void)T; (void)th; (void)length; (void)dt_start;
    return 3;
}
double get_t_start(int max_idx, const double *V, const double *T, double th, int length,
                   double t_start) {
    (void)max_idx; (void)V; (void)T; (void)th; (void)length; (void)t_start;
    return -7.0;
}
int get_dt_end(int max_idx, const double *V, const double *T, double th, int length,
               double dt_end) {
    (void)max_idx; (void)V; (void)T; (void)th; (void)length; (void)dt_end;
    return 9;
}
double get_t_end(int max_idx, const double *V, const double *T, double th, int length,
                 double t_end) {
    (void)max_idx; (void)V; (void)T; (void)th; (void)length; (void)t_end;
    return 77.0;
}
double apd(const double *V, const double *t, int factor, int length, double *T_diff_buf) {
    (void)V; (void)t; (void)factor; (void)length; (void)T_diff_buf;
    return -1.0;
}
double apd_up_xy(const double *V, const double *t, int factor_x, int factor_y, int length,
                 double *T_diff_buf) {
    (void)V; (void)t; (void)factor_x; (void)factor_y; (void)length; (void)T_diff_buf;
    return -2.0;
}
double time_up(const double *V, const double *t, int length, int factor_low,
               int factor_high, double *T_diff_buf) {
    (void)V; (void)t; (void)length; (void)factor_low; (void)factor_high; (void)T_diff_buf;
    return -3.0;
}
double time_down(const double *V, const double *t, int length, int factor_low,
                 int factor_high, double *T_diff_buf) {
    (void)V; (void)t; (void)length; (void)factor_low; (void)factor_high; (void)T_diff_buf;
    return -4.0;
}
double dv_dt_max(const double *V, const double *t, int length) {
    (void)V; (void)t; (void)length;
    return -5.0;
}
double trapz(const double *V, const double *T, int length, double extra) {
    (void)V; (void)T; (void)length; (void)extra;
    return -1.0;
}
double compute_integral(const double *V, const double *t, int length, int factor) {
    (void)V; (void)t; (void)length; (void)factor;
    return -6.0;
}
int get_num_cost_terms(void) { return COST_TERMS_TERMS_PER_SET + 1; }
/* Writes a whole row of the real size, so a misdirected call shows as wrong values and not as
   stale memory. full_cost_terms and fill_cost_array_with_inf below do the same for a whole set. */
void cost_terms_trace(double *R, const double *V, const double *t, int length) {
    (void)V; (void)t; (void)length;
    for (int i = 0; i < COST_TERMS_TERMS_PER_TRACE; ++i) R[i] = 0.5;
}
void full_cost_terms(double *R, const double *V, const double *Ca, const double *t,
                     int length) {
    (void)V; (void)Ca; (void)t; (void)length;
    for (int i = 0; i < COST_TERMS_TERMS_PER_SET; ++i) R[i] = 0.25;
}
/* A masked row filled through this definition would print as -1.0 where +inf belongs. */
void fill_cost_array_with_inf(double *R) {
    for (int i = 0; i < COST_TERMS_TERMS_PER_SET; ++i) R[i] = -1.0;
}
/* Leaves R alone and never reports progress. */
void all_cost_terms(double *R, const double *traces, const double *t, const uint8_t *mask,
                    long length, long num_parameter_sets,
                    progress_update_func_ptr progress_update) {
    (void)R; (void)traces; (void)t; (void)mask; (void)length; (void)num_parameter_sets;
    (void)progress_update;
}
#endif

/* Prints the 64 bits as hex, 1.0 as 3ff0000000000000, so that results differing only in the last
   bit, in the sign of a zero or in a NaN's payload give different lines. memcpy reads the bits
   without breaking the aliasing rules. */
static void print_double(const char *what, double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    printf("%s %016" PRIx64 "\n", what, bits);
}

/* The empty name passed on leaves two spaces before the digits, as in "sub_abs[0]
   4059400000000000" for 101.0. */
static void print_doubles(const char *what, const double *x, int count) {
    for (int i = 0; i < count; ++i) {
        printf("%s[%d] ", what, i);
        print_double("", x[i]);
    }
}

/* Static storage starts at zero, so main can print reports[0] even if no report ever came. */
static int reports[4];
static int num_reports = 0;

static int on_progress(int count) {
    if (num_reports < 4) reports[num_reports] = count;
    ++num_reports;
    return 0;
}

/* In the interposing build, global lookup must find the host's own
 * definition of every name: otherwise the test would prove nothing. */
static int bound_to_host(const char *name) {
#ifdef HOST_DEFINES_LIBRARY_NAMES
    /* A null path gives a handle for the main program. The lookup through it must find the same
       address as the default global search; if the host was linked without exporting its names,
       both lookups fail and the setup stops. */
    void *self = dlopen(NULL, RTLD_NOW);
    void *found = dlsym(RTLD_DEFAULT, name);
    return found != NULL && self != NULL && found == dlsym(self, name);
#else
    (void)name;
    /* The plain build defines none of the names, so there is no binding to confirm. */
    return 1;
#endif
}

/* The pointer is declared outside the do block so that it stays visible for the rest of main. The
   macro also needs a local named lib and returns 1 from the calling function, so it fits only
   there, once per name. */
#define RESOLVE(name)                                                          \
    __typeof__(&name) p_##name;                                                \
    do {                                                                       \
        void *sym_ = dlsym(lib, #name);                                        \
        if (sym_ == NULL || !bound_to_host(#name)) {                           \
            fprintf(stderr, "host_interposing: cannot set up %s\n", #name);    \
            return 1;                                                          \
        }                                                                      \
        memcpy(&p_##name, &sym_, sizeof sym_);                                 \
    } while (0)

int main(int argc, char **argv) {
    /* traces holds 3 sets of 2 traces each. R has room for 3 rows; the calls for a single trace or
       set reuse its start, so each result must be printed before the next call overwrites it. */
    static double t[LENGTH], V[LENGTH], Ca[LENGTH], traces[3 * 2 * LENGTH];
    static double scratch[LENGTH], s[LENGTH], R[3 * COST_TERMS_TERMS_PER_SET];
    uint8_t mask[3] = {0, 1, 0};
    void *lib;
    int i;

    if (argc != 2) {
        fprintf(stderr, "usage: host_interposing LIBRARY\n");
        return 2;
    }
    /* The global scope, headed by the main program, is searched before the library's own, which is
       how host definitions can take over its calls. RTLD_LOCAL also keeps the library's names from
       answering the global lookup in bound_to_host. */
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "host_interposing: %s\n", dlerror());
        return 1;
    }
    RESOLVE(array_max_double);
    RESOLVE(array_min_double);
    RESOLVE(argmax);
    RESOLVE(argmin);
    RESOLVE(max_int);
    RESOLVE(min_int);
    RESOLVE(sub_abs);
    RESOLVE(get_dt_start);
    RESOLVE(get_t_start);
    RESOLVE(get_dt_end);
    RESOLVE(get_t_end);
    RESOLVE(apd);
    RESOLVE(apd_up_xy);
    RESOLVE(time_up);
    RESOLVE(time_down);
    RESOLVE(dv_dt_max);
    RESOLVE(trapz);
    RESOLVE(compute_integral);
    RESOLVE(get_num_cost_terms);
    RESOLVE(cost_terms_trace);
    RESOLVE(full_cost_terms);
    RESOLVE(fill_cost_array_with_inf);
    RESOLVE(all_cost_terms);

    /* An action potential and a calcium transient from + - * / alone, so
     * that every build makes the same samples. */
    for (i = 0; i < LENGTH; ++i) {
        const double x = (double)i;
        /* up is 0 through sample 20, then 0.25, 0.5 and 0.75, and 1 from sample 24. down is 1
           through sample 120 and falls in a line to 0 at sample 180. */
        const double up = x < 20 ? 0.0 : x < 24 ? (x - 20) / 4 : 1.0;
        const double down = x < 120 ? 1.0 : x < 180 ? (180 - x) / 60 : 0.0;
        t[i] = 2.0 * x;
        /* Rest is -85 and the plateau 40; sample 135 has down = 45/60 = 0.75 and gives 8.75. The
           0.25 added at every seventh sample makes the peak 40.25, first at 24 and again at 31, so
           the choice among equal maxima matters. */
        V[i] = -85.0 + 125.0 * up * down + (i % 7 == 3 ? 0.25 : 0.0);
        /* up is 0 until sample 20, which cancels the negative ramp before it and leaves 0.1. The
           ramp reaches 1 at sample 40, giving 0.9, and the decay halves it by sample 90, giving
           0.5. */
        Ca[i] = 0.1 + 0.8 * up * (x < 40 ? (x - 19) / 21 : 1.0 / (1.0 + (x - 40) / 50));
    }
    /* Set i starts at 2 * LENGTH * i with V first and Ca right behind it: for set 1, V is at 480
       and Ca at 720. */
    for (i = 0; i < 3; ++i) {
        memcpy(traces + 2 * LENGTH * i, V, sizeof V);
        memcpy(traces + 2 * LENGTH * i + LENGTH, Ca, sizeof Ca);
    }

    print_double("array_max_double", p_array_max_double(V, LENGTH));
    print_double("array_min_double", p_array_min_double(V, LENGTH));
    printf("argmax %d\nargmin %d\n", p_argmax(V, LENGTH), p_argmin(V, LENGTH));
    printf("max_int %d\nmin_int %d\n", p_max_int(-3, 4), p_min_int(-3, 4));
    p_sub_abs(s, t, 101.0, LENGTH);
    print_doubles("sub_abs", s, LENGTH);
    /* Sample 60 lies on the plateau. V rises through 0 between samples 22 (-22.5) and 23 (8.75)
       and falls through it between 139 and 140, so both directions have a crossing to find. */
    printf("get_dt_start %d\n", p_get_dt_start(60, V, t, 0.0, LENGTH, 0.0));
    print_double("get_t_start", p_get_t_start(60, V, t, 0.0, LENGTH, -1.0));
    printf("get_dt_end %d\n", p_get_dt_end(60, V, t, 0.0, LENGTH, 0.0));
    print_double("get_t_end", p_get_t_end(60, V, t, 0.0, LENGTH, -1.0));
    print_double("apd", p_apd(V, t, 50, LENGTH, scratch));
    print_double("apd_up_xy", p_apd_up_xy(V, t, 20, 80, LENGTH, scratch));
    print_double("time_up", p_time_up(V, t, LENGTH, 20, 80, scratch));
    print_double("time_down", p_time_down(V, t, LENGTH, 20, 80, scratch));
    print_double("dv_dt_max", p_dv_dt_max(V, t, LENGTH));
    print_double("trapz", p_trapz(V, t, LENGTH, 85.0));
    print_double("compute_integral", p_compute_integral(V, t, LENGTH, 30));
    printf("get_num_cost_terms %d\n", p_get_num_cost_terms());
    p_cost_terms_trace(R, Ca, t, LENGTH);
    print_doubles("cost_terms_trace", R, COST_TERMS_TERMS_PER_TRACE);
    p_full_cost_terms(R, V, Ca, t, LENGTH);
    print_doubles("full_cost_terms", R, COST_TERMS_TERMS_PER_SET);
    p_fill_cost_array_with_inf(R);
    print_doubles("fill_cost_array_with_inf", R, COST_TERMS_TERMS_PER_SET);
    /* A batch of 3 with set 1 masked; also a length of 0 outside the
     * contract, which goes through every measure in turn. */
    p_all_cost_terms(R, traces, t, mask, LENGTH, 3, on_progress);
    print_doubles("all_cost_terms", R, 3 * COST_TERMS_TERMS_PER_SET);
    /* Prints the number of reports and the first value reported, so a callback that was never
       called would show as 0 0. */
    printf("progress %d %d\n", num_reports, reports[0]);
    p_cost_terms_trace(R, V, t, 0);
    print_doubles("cost_terms_trace_length_0", R, COST_TERMS_TERMS_PER_TRACE);

    dlclose(lib);
    /* The status says only that every call was made; whether the values are right is decided by
       comparing the output of the two builds. */
    return 0;
}
