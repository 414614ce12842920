// Where one trace's time goes: the passes of the fast path one on top of the
// other, on 16 traces (8 action potentials, 8 calcium transients) of 5,000
// samples that stay in the caches, against the four-chain summing pass over
// the same traces.  Built from the library's sources: the passes are not
// exported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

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
    double R[30];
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
BENCHMARK(BM_passes)->DenseRange(0, 3)->ComputeStatistics("min", fastest);
BENCHMARK(BM_whole_trace)->Arg(0)->Arg(1)->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
