// Where one trace's time goes: the passes of the fast path one on top of the
// other, on 16 traces (8 action potentials, 8 calcium transients) of 5,000
// samples that stay in the caches, against the four-chain summing pass over
// the same traces.  Linked with the fast path's object library: the passes
// are not exported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(COST_TERMS_PORTABLE)
#include <immintrin.h>
#define PASS_BENCH_WIDE 1
#endif

#include "area_sums.h"
#include "fast_trace.h"
#include "level_crossings.h"
#include "measure_rules.h"
#include "steepest_slope.h"
#include "summing_passes.h"
#include "synthetic_traces.h"
#include "time_axis.h"
#include "trace_blocks.h"

namespace {

using namespace cost_terms_detail;

constexpr int kLength = 5000;

struct Traces {
    std::vector<double> t;
    std::vector<std::vector<double>> traces;
    TimeAxis axis;
    std::vector<double> workspace = std::vector<double>(kLength);
};

Traces &traces() {
    static Traces x = [] {
        Traces x;
        synthetic::Rng rng(5);
        x.t.resize(kLength);
        for (int i = 0; i < kLength; ++i) x.t[i] = i * (1000.0 / kLength);
        for (int s = 0; s < 8; ++s) {
            x.traces.push_back(synthetic::action_potential(x.t, rng));
            x.traces.push_back(synthetic::calcium_transient(x.t, rng));
        }
        x.axis = describe_time_axis(x.t.data(), kLength);
        return x;
    }();
    return x;
}

void per_trace(benchmark::State &state, const Traces &x) {
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(x.traces.size()));
}

void BM_four_chain_sum(benchmark::State &state) {
    const Traces &x = traces();
    for (auto _ : state)
        for (const auto &v : x.traces) four_chain_sum(v.data(), v.size());
    per_trace(state, x);
}

#if defined(PASS_BENCH_WIDE)
// A floor under any first pass: only the trace's smallest and largest
// sample, NaN skipped (min and max return their second operand for NaN),
// with no first index, no blocks and no signed-zero rule; four registers a
// side, so that the vector width, not a chain of dependent comparisons,
// sets the pace.  The accumulators are named variables and only their
// combination escapes, once, after the loop: DoNotOptimize on elements of
// an array of them forced all eight to the stack on every step.  The loop
// is checked for stores by bench/loop_stores.py.
__attribute__((target("avx2"))) void extremes_avx2(const double *x, int n) {
    __m256d lo0 = _mm256_set1_pd(INFINITY), lo1 = lo0, lo2 = lo0, lo3 = lo0;
    __m256d hi0 = _mm256_set1_pd(-INFINITY), hi1 = hi0, hi2 = hi0, hi3 = hi0;
    for (int i = 0; i + 16 <= n; i += 16) {
        const __m256d a = _mm256_loadu_pd(x + i), b = _mm256_loadu_pd(x + i + 4);
        const __m256d c = _mm256_loadu_pd(x + i + 8), d = _mm256_loadu_pd(x + i + 12);
        lo0 = _mm256_min_pd(a, lo0);
        lo1 = _mm256_min_pd(b, lo1);
        lo2 = _mm256_min_pd(c, lo2);
        lo3 = _mm256_min_pd(d, lo3);
        hi0 = _mm256_max_pd(a, hi0);
        hi1 = _mm256_max_pd(b, hi1);
        hi2 = _mm256_max_pd(c, hi2);
        hi3 = _mm256_max_pd(d, hi3);
    }
    const __m256d lo = _mm256_min_pd(_mm256_min_pd(lo0, lo1), _mm256_min_pd(lo2, lo3));
    const __m256d hi = _mm256_max_pd(_mm256_max_pd(hi0, hi1), _mm256_max_pd(hi2, hi3));
    __m256d both = _mm256_sub_pd(hi, lo);
    benchmark::DoNotOptimize(both);
}

__attribute__((target("avx512f"))) void extremes_avx512(const double *x, int n) {
    __m512d lo0 = _mm512_set1_pd(INFINITY), lo1 = lo0, lo2 = lo0, lo3 = lo0;
    __m512d hi0 = _mm512_set1_pd(-INFINITY), hi1 = hi0, hi2 = hi0, hi3 = hi0;
    for (int i = 0; i + 32 <= n; i += 32) {
        const __m512d a = _mm512_loadu_pd(x + i), b = _mm512_loadu_pd(x + i + 8);
        const __m512d c = _mm512_loadu_pd(x + i + 16), d = _mm512_loadu_pd(x + i + 24);
        lo0 = _mm512_min_pd(a, lo0);
        lo1 = _mm512_min_pd(b, lo1);
        lo2 = _mm512_min_pd(c, lo2);
        lo3 = _mm512_min_pd(d, lo3);
        hi0 = _mm512_max_pd(a, hi0);
        hi1 = _mm512_max_pd(b, hi1);
        hi2 = _mm512_max_pd(c, hi2);
        hi3 = _mm512_max_pd(d, hi3);
    }
    const __m512d lo = _mm512_min_pd(_mm512_min_pd(lo0, lo1), _mm512_min_pd(lo2, lo3));
    const __m512d hi = _mm512_max_pd(_mm512_max_pd(hi0, hi1), _mm512_max_pd(hi2, hi3));
    __m512d both = _mm512_sub_pd(hi, lo);
    benchmark::DoNotOptimize(both);
}

// The vector width in bits, 256 or 512.
void BM_extremes_only(benchmark::State &state) {
    const Traces &x = traces();
    const bool wide = state.range(0) == 512;
    if (wide ? !__builtin_cpu_supports("avx512f") : !__builtin_cpu_supports("avx2")) {
        state.SkipWithError("this processor lacks these vectors");
        return;
    }
    for (auto _ : state)
        for (const auto &v : x.traces)
            (wide ? extremes_avx512 : extremes_avx2)(v.data(), static_cast<int>(v.size()));
    per_trace(state, x);
}
#endif

// Passes up to and including `stage`: 0 block summaries, 1 trough and
// peaks, 2 steepest slope, 3 crossing searches of 17 levels from the peak.
void BM_passes(benchmark::State &state) {
    Traces &x = traces();
    const int stage = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (const auto &v : x.traces) {
            const TraceBlocks b = summarise_blocks(v.data(), kLength, x.workspace.data());
            benchmark::DoNotOptimize(b.steepest);
            if (stage < 1) continue;
            Peak peaks[3];
            const int counts[3] = {x.axis.idx_T_half, x.axis.idx_T_four_fifths, kLength};
            prefix_peaks(b, counts, peaks);
            const double trough = trace_trough(b);
            benchmark::DoNotOptimize(trough);
            if (stage < 2) continue;
            benchmark::DoNotOptimize(steepest_slope(b, x.t.data(), x.axis));
            if (stage < 3) continue;
            double th[17];
            int up[17], down[17];
            for (int j = 0; j < 17; ++j) th[j] = amplitude_level(10 + 5 * j, peaks[2].value, trough);
            first_crossings(b, Direction::up, 0, start_search_bound(peaks[2].idx, kLength), th, 17,
                            up);
            first_crossings(b, Direction::down, end_search_bound(peaks[2].idx) - 1, kLength - 1, th,
                            17, down);
            benchmark::DoNotOptimize(up[0] + down[0]);
        }
    }
    per_trace(state, x);
}

// The whole trace: every term, with (1) or without (0) running the area sums.
void BM_whole_trace(benchmark::State &state) {
    Traces &x = traces();
    const bool areas = state.range(0) != 0;
    double R[cost_terms_layout::kTermsPerTrace];
    for (auto _ : state) {
        AreaQueue queue;
        for (const auto &v : x.traces) {
            fast_cost_terms_trace(R, v.data(), x.t.data(), kLength, x.axis, x.workspace.data(),
                                  &queue);
            if (!areas) queue.count = 0;
        }
        queue.flush();
        benchmark::DoNotOptimize(R[0]);
    }
    per_trace(state, x);
}

// The machine is shared: the fastest repetition is the one least disturbed.
double fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_four_chain_sum)->ComputeStatistics("min", fastest);
#if defined(PASS_BENCH_WIDE)
BENCHMARK(BM_extremes_only)->Arg(256)->Arg(512)->ComputeStatistics("min", fastest);
#endif
BENCHMARK(BM_passes)->DenseRange(0, 3)->ComputeStatistics("min", fastest);
BENCHMARK(BM_whole_trace)->Arg(0)->Arg(1)->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
