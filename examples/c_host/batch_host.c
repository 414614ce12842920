/* A minimal C host: a batch of action-potential-like traces through
 * all_cost_terms, with a mask and a progress callback.
 *
 *   batch_host [num_parameter_sets [length]]
 */
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "cost_terms.h"

static int report(int done) {
    fprintf(stderr, "\r%d parameter sets done", done);
    return 0;
}

/* Rest at -85 mV, upstroke near 10 ms, plateau, repolarisation near
 * apd_ms; the calcium transient follows with a slower decay. */
static void make_set(double *V, double *Ca, const double *t, long length, double apd_ms) {
    for (long i = 0; i < length; ++i) {
        const double up = 1.0 / (1.0 + exp(-(t[i] - 10.0) / 0.5));
        const double down = 1.0 / (1.0 + exp((t[i] - apd_ms) / 15.0));
        V[i] = -85.0 + 120.0 * up * down;
        Ca[i] = 0.1 + 0.9 * up * exp(-fmax(t[i] - 40.0, 0.0) / (0.4 * apd_ms));
    }
}

/* A whole decimal number in [min, max], or -1. */
static long parse_count(const char *s, long min, long max) {
    char *end;
    errno = 0;
    const long value = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || value < min || value > max) return -1;
    return value;
}

int main(int argc, char **argv) {
    /* The library takes a trace's length as an int. */
    const long num_parameter_sets = argc > 1 ? parse_count(argv[1], 1, LONG_MAX) : 2000;
    const long length = argc > 2 ? parse_count(argv[2], 2, INT_MAX) : 1000;
    if (argc > 3 || num_parameter_sets < 0 || length < 0) {
        fprintf(stderr, "usage: batch_host [num_parameter_sets >= 1 [length, 2 to %d]]\n",
                INT_MAX);
        return 2;
    }
    const int terms = get_num_cost_terms();
    /* Every size below must be addressable, so that no product wraps. */
    const size_t per_set = sizeof(double) * (size_t)(2 * length > terms ? 2 * length : terms);
    if ((size_t)num_parameter_sets > SIZE_MAX / per_set) {
        fprintf(stderr, "batch_host: %ld sets of %ld samples are more than memory can address\n",
                num_parameter_sets, length);
        return 2;
    }
    double *t = malloc(sizeof(double) * length);
    double *traces = malloc(sizeof(double) * 2 * length * num_parameter_sets);
    uint8_t *mask = calloc(num_parameter_sets, 1);
    double *R = malloc(sizeof(double) * terms * num_parameter_sets);
    if (!t || !traces || !mask || !R) {
        fprintf(stderr, "batch_host: out of memory\n");
        return 1;
    }
    for (long i = 0; i < length; ++i) t[i] = 500.0 * (double)i / (double)(length - 1);
    for (long n = 0; n < num_parameter_sets; ++n) {
        double *V = traces + 2 * length * n;
        make_set(V, V + length, t, length, 200.0 + 100.0 * (double)(n % 7) / 6.0);
    }
    if (num_parameter_sets > 1) mask[1] = 1; /* set 1 is skipped: its row is +inf */

    all_cost_terms(R, traces, t, mask, length, num_parameter_sets, report);
    fputc('\n', stderr);

    printf("%4s %10s %10s %10s %10s %12s\n", "set", "V_peak", "V_APD50", "V_APD90",
           "Ca_peak", "Ca_decay");
    for (long n = 0; n < num_parameter_sets && n < 8; ++n) {
        const double *row = R + terms * n;
        printf("%4ld %10.3f %10.3f %10.3f %10.4f %12.3f\n", n, row[0], row[12], row[20],
               row[30], row[59]);
    }
    free(R);
    free(mask);
    free(traces);
    free(t);
    return 0;
}
