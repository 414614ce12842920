// The four-chain summing pass that the benchmarks measure the fast path
// against: x[0, n) summed into four running sums, sample i into sum i mod 4,
// four independent chains of dependent additions (n a multiple of 4).
#ifndef COST_TERMS_BENCH_SUMMING_PASSES_H
#define COST_TERMS_BENCH_SUMMING_PASSES_H

#include <benchmark/benchmark.h>

#include <cstddef>

inline void four_chain_sum(const double *x, size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        s0 += x[i];
        s1 += x[i + 1];
        s2 += x[i + 2];
        s3 += x[i + 3];
    }
    benchmark::DoNotOptimize(s0);
    benchmark::DoNotOptimize(s1);
    benchmark::DoNotOptimize(s2);
    benchmark::DoNotOptimize(s3);
}

#endif
