// Throughput of the batch entry on simulated cardiac traces, against the
// plain composition of the exported measures and one summing pass over the
// same trace block (the floor: every evaluation reads each sample once).
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "composed_cost_terms.h"
#include "cost_terms.h"
#include "synthetic_traces.h"

namespace {

struct Batch {
    std::vector<double> t, traces;
    std::vector<uint8_t> mask;
    std::vector<double> R;
};

// Action potentials (V) and calcium transients (Ca) on a 1000 ms axis.
const Batch &batch(int length, int sets) {
    static std::map<std::pair<int, int>, Batch> cache;
    auto it = cache.find({length, sets});
    if (it != cache.end()) return it->second;
    Batch b;
    synthetic::Rng rng(static_cast<uint64_t>(length) * 7 + sets);
    b.t.resize(length);
    const double h = 1000.0 / length;
    for (int i = 0; i < length; ++i) b.t[i] = i * h;
    b.traces.resize(static_cast<size_t>(2) * length * sets);
    for (int n = 0; n < sets; ++n) {
        const auto V = synthetic::action_potential(b.t, rng);
        const auto Ca = synthetic::calcium_transient(b.t, rng);
        std::copy(V.begin(), V.end(), b.traces.begin() + 2L * length * n);
        std::copy(Ca.begin(), Ca.end(), b.traces.begin() + 2L * length * n + length);
    }
    b.mask.assign(sets, 0);
    b.R.resize(60 * static_cast<size_t>(sets));
    return cache.emplace(std::make_pair(length, sets), std::move(b)).first->second;
}

void set_counters(benchmark::State &state, int sets) {
    state.SetItemsProcessed(state.iterations() * 2 * sets);  // traces
    state.counters["traces_per_s"] =
        benchmark::Counter(2.0 * sets, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_batch_fast(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0)), sets = static_cast<int>(state.range(1));
    Batch &b = const_cast<Batch &>(batch(length, sets));
    for (auto _ : state) {
        all_cost_terms(b.R.data(), b.traces.data(), b.t.data(), b.mask.data(), length, sets,
                       nullptr);
        benchmark::ClobberMemory();
    }
    set_counters(state, sets);
}

// The 27 exported calls per trace, one heap scratch array per trace.
void BM_batch_plain(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0)), sets = static_cast<int>(state.range(1));
    Batch &b = const_cast<Batch &>(batch(length, sets));
    for (auto _ : state) {
        for (int n = 0; n < 2 * sets; ++n) {
            double *buf = static_cast<double *>(std::malloc(sizeof(double) * length));
            composed_cost_terms_trace(b.R.data() + 30 * n, b.traces.data() + length * n,
                                      b.t.data(), length, buf);
            std::free(buf);
        }
        benchmark::ClobberMemory();
    }
    set_counters(state, sets);
}

// One running sum over the block, in index order as trapz sums.
void BM_summing_pass(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0)), sets = static_cast<int>(state.range(1));
    const Batch &b = batch(length, sets);
    for (auto _ : state) {
        double sum = 0.0;
        for (const double x : b.traces) sum += x;
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state, sets);
}

// The same block summed in four SSE2 accumulators: reassociated, so not a
// result the library could use, but the fastest single pass that reads
// every sample (memory bound once the block exceeds the caches).
void BM_summing_pass_vector(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0)), sets = static_cast<int>(state.range(1));
    const Batch &b = batch(length, sets);
    const double *x = b.traces.data();
    const size_t n = b.traces.size();
    for (auto _ : state) {
        __m128d s0 = _mm_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            s0 = _mm_add_pd(s0, _mm_loadu_pd(x + i));
            s1 = _mm_add_pd(s1, _mm_loadu_pd(x + i + 2));
            s2 = _mm_add_pd(s2, _mm_loadu_pd(x + i + 4));
            s3 = _mm_add_pd(s3, _mm_loadu_pd(x + i + 6));
        }
        double lanes[2];
        _mm_storeu_pd(lanes, _mm_add_pd(_mm_add_pd(s0, s1), _mm_add_pd(s2, s3)));
        double sum = lanes[0] + lanes[1];
        for (; i < n; ++i) sum += x[i];
        benchmark::DoNotOptimize(sum);
    }
    set_counters(state, sets);
}

// Sizes: L = 1000, 5000, 20000 at a fixed N, and N = 64 ... 1024 at L = 5000
// to show that the cost grows linearly in both.
void sizes(benchmark::internal::Benchmark *b) {
    for (const int L : {1000, 5000, 20000}) b->Args({L, 256});
    for (const int N : {64, 1024}) b->Args({5000, N});
    b->Unit(benchmark::kMillisecond);
}
void plain_sizes(benchmark::internal::Benchmark *b) {
    for (const int L : {1000, 5000, 20000}) b->Args({L, 256});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_summing_pass)->Apply(sizes);
BENCHMARK(BM_summing_pass_vector)->Apply(sizes);
BENCHMARK(BM_batch_fast)->Apply(sizes);
BENCHMARK(BM_batch_plain)->Apply(plain_sizes);

}  // namespace

BENCHMARK_MAIN();
