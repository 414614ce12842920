/* A host as the library's users write one: plain C, the shared object
 * loaded at run time from argv[1], every function resolved by name.  Built
 * as C99, it also shows that cost_terms.h stands alone as a C header; the
 * pointer types come from the header's declarations, so a signature that
 * drifted from them would not compile. */
#include "cost_terms.h"

#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

/* These are bare names without types: main looks each one up for presence only. Six of them are
   then resolved again into typed pointers and called. */
static const char *const kNames[] = {
    "array_max_double", "array_min_double", "argmax",          "argmin",
    "max_int",          "min_int",          "sub_abs",         "get_dt_start",
    "get_t_start",      "get_dt_end",       "get_t_end",       "apd",
    "apd_up_xy",        "time_up",          "time_down",       "dv_dt_max",
    "trapz",            "compute_integral", "get_num_cost_terms", "cost_terms_trace",
    "full_cost_terms",  "fill_cost_array_with_inf", "all_cost_terms",
};

static int failures = 0;

/* A failed check is counted and the run goes on, so one run can report several faults; main turns
   a nonzero count into exit status 1. */
static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "host_dlopen: FAILED: %s\n", what);
        ++failures;
    }
}

/* dlsym returns an object pointer; copy its bits into the function pointer. */
#define RESOLVE(lib, name, var)                                  \
    do {                                                         \
        void *sym_ = dlsym(lib, #name);                          \
        check(sym_ != NULL, "resolve " #name);                   \
        memcpy(&(var), &sym_, sizeof(var));                      \
    } while (0)

/* Holds the first four reported values, while num_reports counts every call, so extra calls show
   in the count without a write past the array. */
static int reports[4];
static int num_reports = 0;

static int on_progress(int count) {
    if (num_reports < 4) reports[num_reports] = count;
    ++num_reports;
    return 1;
}

int main(int argc, char **argv) {
    void *lib;
    size_t i;
    /* __typeof__ does not evaluate its operand, so these declarations take the header's types
       without making the program need the library at link time. */
    __typeof__(&get_num_cost_terms) p_get_num_cost_terms;
    __typeof__(&full_cost_terms) p_full_cost_terms;
    __typeof__(&all_cost_terms) p_all_cost_terms;
    __typeof__(&apd) p_apd;
    __typeof__(&get_t_start) p_get_t_start;
    __typeof__(&argmax) p_argmax;
    /* The worked trace: peak 100 at sample 3, apd at 50 % is 3.5. */
    static const double V[11] = {0, 0, 50, 100, 80, 60, 40, 20, 10, 0, 0};
    static const double t[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    double traces[44];
    /* One element more than two rows, leaving room for a sentinel behind the last row. */
    double R[2 * COST_TERMS_TERMS_PER_SET + 1];
    double scratch[11];
    uint8_t mask[2] = {0, 1};

    if (argc != 2) {
        fprintf(stderr, "usage: host_dlopen LIBRARY\n");
        return 2;
    }
    /* RTLD_NOW binds the library's undefined symbols here, so a missing dependency fails at load
       and not at a later call. RTLD_LOCAL keeps its names out of the global scope; they are
       reached through the handle. */
    lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "host_dlopen: %s\n", dlerror());
        return 1;
    }
    for (i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        if (dlsym(lib, kNames[i]) == NULL) {
            fprintf(stderr, "host_dlopen: FAILED: %s not exported\n", kNames[i]);
            ++failures;
        }
    }
    check(sizeof kNames / sizeof kNames[0] == 23, "23 names");

    RESOLVE(lib, get_num_cost_terms, p_get_num_cost_terms);
    RESOLVE(lib, full_cost_terms, p_full_cost_terms);
    RESOLVE(lib, all_cost_terms, p_all_cost_terms);
    RESOLVE(lib, apd, p_apd);
    RESOLVE(lib, get_t_start, p_get_t_start);
    RESOLVE(lib, argmax, p_argmax);
    /* RESOLVE copies a null result into the pointer as well, so this exit must come before the
       first call through any of them. */
    if (failures != 0) return 1;

    check(p_get_num_cost_terms() == COST_TERMS_TERMS_PER_SET, "get_num_cost_terms() == COST_TERMS_TERMS_PER_SET");
    check(p_argmax(V, 11) == 3, "argmax of the worked trace");
    /* The trace rises through 50 at t = 2 and falls from 60 at t = 5 to 40 at t = 6, crossing 50
       at 5.5; 5.5 - 2.0 = 3.5 is exact in binary, so == is enough. */
    check(p_apd(V, t, 50, 11, scratch) == 3.5, "apd at 50 % is 3.5");
    /* The last argument, -1.0, differs from the expected 2.0, so handing it back unchanged would
       fail the check. */
    check(p_get_t_start(3, V, t, 50.0, 11, -1.0) == 2.0, "upward crossing of 50 at 2.0");

    R[COST_TERMS_TERMS_PER_SET] = -1.0;
    p_full_cost_terms(R, V, V, t, 11);
    check(R[COST_TERMS_SLOT_PEAK] == 100.0 && R[COST_TERMS_SLOT_TROUGH] == 0.0 &&
              R[COST_TERMS_SLOT_PEAK_INDEX] == 3.0,
          "peak, trough, peak index");
    check(R[COST_TERMS_SLOT_APD50] == 3.5 && R[COST_TERMS_TERMS_PER_TRACE + COST_TERMS_SLOT_APD50] == 3.5,
          "APD50 of V and of Ca");
    /* memcmp compares bits, so even zeros of different sign would count as unequal halves. */
    check(memcmp(R, R + COST_TERMS_TERMS_PER_TRACE, COST_TERMS_TERMS_PER_TRACE * sizeof(double)) == 0,
          "equal halves for Ca == V");
    check(R[COST_TERMS_TERMS_PER_SET] == -1.0, "nothing written past the set's terms");

    /* Set 0 evaluated, set 1 skipped; the callback's return value is ignored. */
    for (i = 0; i < 11; ++i) traces[i] = traces[11 + i] = V[i];
    /* Each set takes 22 elements, V then Ca; these are the samples of set 1, whose row must be
       +inf whatever they hold. */
    for (i = 22; i < 44; ++i) traces[i] = NAN;
    /* Row 1 overwrites the earlier sentinel, so a new one goes behind both rows. */
    R[2 * COST_TERMS_TERMS_PER_SET] = -1.0;
    p_all_cost_terms(R, traces, t, mask, 11, 2, on_progress);
    check(R[COST_TERMS_SLOT_APD50] == 3.5, "batch row 0 computed");
    /* isinf accepts either sign; the second test rules out -inf. */
    for (i = COST_TERMS_TERMS_PER_SET; i < 2 * COST_TERMS_TERMS_PER_SET; ++i)
        check(isinf(R[i]) && R[i] > 0, "batch row 1 is +inf");
    check(R[2 * COST_TERMS_TERMS_PER_SET] == -1.0, "nothing written past row 1");
    check(num_reports == 1 && reports[0] == 2, "one final report of 2");

    dlclose(lib);
    if (failures != 0) return 1;
    printf("host_dlopen: all checks passed\n");
    return 0;
}
