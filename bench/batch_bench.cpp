// Throughput of the batch entry on simulated cardiac traces, against the
// plain composition of the exported measures and one summing pass over the
// same trace block (the floor: every evaluation reads each sample once), on
// one thread and on eight, each of which takes a contiguous share.
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "composed_cost_terms.h"
#include "cost_terms.h"
#include "summing_passes.h"
#include "synthetic_traces.h"

namespace {

struct Batch {
    std::vector<double> t, traces;
    std::vector<uint8_t> mask;
    std::vector<double> R;
};

// Action potentials (V) and calcium transients (Ca) on a 1000 ms axis.
const Batch &batch(int length, int sets) {
    static std::mutex cache_mutex;
    const std::lock_guard<std::mutex> lock(cache_mutex);  // threaded runs share one batch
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
    b.R.resize(COST_TERMS_TERMS_PER_SET * static_cast<size_t>(sets));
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
            composed_cost_terms_trace(b.R.data() + COST_TERMS_TERMS_PER_TRACE * n, b.traces.data() + length * n,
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

// The block summed in four running sums, as the area's ordered sums of four
// traces run side by side.
void BM_summing_pass_chains(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0)), sets = static_cast<int>(state.range(1));
    const Batch &b = batch(length, sets);
    // A multiple of 4: two traces of even length per set.
    for (auto _ : state) four_chain_sum(b.traces.data(), b.traces.size());
    set_counters(state, sets);
}

// x[0, n) summed in four SSE2 accumulators: reassociated, so not a result
// the library could use, but the fastest single pass that reads every sample
// (memory bound once the block exceeds the caches).
double vector_sum(const double *x, size_t n) {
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
    return sum;
}

void BM_summing_pass_vector(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0)), sets = static_cast<int>(state.range(1));
    const Batch &b = batch(length, sets);
    for (auto _ : state) benchmark::DoNotOptimize(vector_sum(b.traces.data(), b.traces.size()));
    set_counters(state, sets);
}

// This thread's share of the sets: a contiguous range, as a host would cut it.
std::pair<int, int> share(const benchmark::State &state, int sets) {
    const int k = state.thread_index(), n = state.threads();
    return {static_cast<int>(static_cast<long>(sets) * k / n),
            static_cast<int>(static_cast<long>(sets) * (k + 1) / n)};
}

// Every thread reads its share of the block once: the read time of the
// whole block at this thread count, the floor for the threaded batch.
void BM_read_pass_threads(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0)), sets = static_cast<int>(state.range(1));
    const Batch &b = batch(length, sets);
    const auto [first, last] = share(state, sets);
    const size_t per_set = 2 * static_cast<size_t>(length);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            vector_sum(b.traces.data() + per_set * first, per_set * (last - first)));
    set_counters(state, last - first);  // summed over the threads
}

// Every thread runs all_cost_terms on its share of the sets.
void BM_batch_fast_threads(benchmark::State &state) {
    const int length = static_cast<int>(state.range(0)), sets = static_cast<int>(state.range(1));
    Batch &b = const_cast<Batch &>(batch(length, sets));
    const auto [first, last] = share(state, sets);
    const size_t per_set = 2 * static_cast<size_t>(length);
    for (auto _ : state) {
        all_cost_terms(b.R.data() + COST_TERMS_TERMS_PER_SET * static_cast<size_t>(first),
                       b.traces.data() + per_set * first, b.t.data(), b.mask.data() + first,
                       length, last - first, nullptr);
        benchmark::ClobberMemory();
    }
    set_counters(state, last - first);  // summed over the threads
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
BENCHMARK(BM_summing_pass_chains)->Apply(sizes);
BENCHMARK(BM_summing_pass_vector)->Apply(sizes);
BENCHMARK(BM_batch_fast)->Apply(sizes);
BENCHMARK(BM_batch_plain)->Apply(plain_sizes);
// 4,096 sets of 5,000 samples (330 MB, far beyond the caches) on 8 threads.
BENCHMARK(BM_read_pass_threads)->Args({5000, 4096})->Threads(8)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_batch_fast_threads)->Args({5000, 4096})->Threads(8)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
