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
    /* A library of another layout would fill rows this host cannot read. */
    const int terms = get_num_cost_terms();
    if (terms != COST_TERMS_TERMS_PER_SET) {
        fprintf(stderr, "batch_host: the library has %d terms per set, its header %d\n", terms,
                COST_TERMS_TERMS_PER_SET);
        return 1;
    }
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

    /* A few columns, found by name in the header's layout. */
    static const char *const names[] = COST_TERMS_TRACE_TERM_NAMES;
    static const struct {
        const char *trace; /* V, or Ca: the second half of the row */
        int slot;
    } shown[] = {{"V", COST_TERMS_SLOT_PEAK},  {"V", COST_TERMS_SLOT_APD50},
                 {"V", COST_TERMS_SLOT_APD90}, {"Ca", COST_TERMS_SLOT_PEAK},
                 {"Ca", COST_TERMS_SLOT_DECAY_20_80}};
    const int columns = (int)(sizeof shown / sizeof shown[0]);
    printf("%4s", "set");
    for (int c = 0; c < columns; ++c) {
        char head[64];
        snprintf(head, sizeof head, "%s_%s", shown[c].trace, names[shown[c].slot]);
        printf(" %14s", head);
    }
    putchar('\n');
    for (long n = 0; n < num_parameter_sets && n < 8; ++n) {
        const double *row = R + terms * n;
        printf("%4ld", n);
        for (int c = 0; c < columns; ++c) {
            const int half = shown[c].trace[0] == 'C' ? COST_TERMS_TERMS_PER_TRACE : 0;
            printf(" %14.4f", row[half + shown[c].slot]);
        }
        putchar('\n');
    }
    free(R);
    free(mask);
    free(traces);
    free(t);
    return 0;
}
