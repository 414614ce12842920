/* A program built against an installed prefix, by pkg-config or by the CMake
 * package: it must find the header (with its version) and the library. */
#include <cost_terms.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    static const double V[11] = {0, 0, 50, 100, 80, 60, 40, 20, 10, 0, 0};
    static const double t[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    double R[COST_TERMS_TERMS_PER_SET];
    if (argc != 2) {
        fprintf(stderr, "usage: consumer EXPECTED_VERSION\n");
        return 2;
    }
    if (strcmp(COST_TERMS_VERSION, argv[1]) != 0) {
        fprintf(stderr, "consumer: header version %s, expected %s\n", COST_TERMS_VERSION, argv[1]);
        return 1;
    }
    full_cost_terms(R, V, V, t, 11);
    if (get_num_cost_terms() != COST_TERMS_TERMS_PER_SET || R[COST_TERMS_SLOT_APD50] != 3.5) {
        fprintf(stderr, "consumer: wrong results from the installed library\n");
        return 1;
    }
    printf("consumer: cost_terms %s, APD50 %.1f\n", COST_TERMS_VERSION, R[COST_TERMS_SLOT_APD50]);
    return 0;
}
