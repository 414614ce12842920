// The library's heap use and what it does when the heap says no: a trace
// without its scratch array gets NaN in every slot and the caller carries on; a batch
// without its counters still writes every row and makes every report.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "cost_terms.h"
#include "failing_allocator.h"
#include "trace_fixtures.h"

namespace {

using bit_exact::Bits;
using failing_allocator::Call;
using failing_allocator::Counts;
using failing_allocator::Rule;
using Trace = std::vector<double>;

// 37 samples: the scratch array is a request of 296 bytes, a size that
// nothing else asks for during these calls.
constexpr int kLength = 37;
constexpr size_t kScratchBytes = kLength * sizeof(double);
constexpr size_t kCounterBytes = 8 * sizeof(int64_t);
constexpr double kUnwritten = -1234.5;
constexpr int kTrace = COST_TERMS_TERMS_PER_TRACE, kSet = COST_TERMS_TERMS_PER_SET;

const Trace &axis() {
    static const Trace t = trace_fixtures::time_axis(kLength, 320.0 / kLength);
    return t;
}

::testing::AssertionResult all_nan(const double *R, int count) {
    for (int i = 0; i < count; ++i)
        if (!std::isnan(R[i])) return ::testing::AssertionFailure() << "slot " << i << " is " << R[i];
    return ::testing::AssertionSuccess();
}

TEST(AllocationFailure, TraceWithoutScratchArrayIsAllNaN) {
    const Trace V = trace_fixtures::action_potential(axis());
    std::vector<double> R(kTrace + 1, kUnwritten);
    failing_allocator::arm({Call::malloc, kScratchBytes});
    cost_terms_trace(R.data(), V.data(), axis().data(), kLength);
    const Counts c = failing_allocator::disarm();
    EXPECT_EQ(1, c.failed);
    EXPECT_TRUE(all_nan(R.data(), kTrace));
    EXPECT_EQ(Bits{kUnwritten}, Bits{R[kTrace]});
    EXPECT_EQ(0, c.live);
}

TEST(AllocationFailure, FullCostTermsGoesOnToTheOtherTrace) {
    const Trace V = trace_fixtures::action_potential(axis());
    const Trace Ca = trace_fixtures::calcium_transient(axis());
    std::vector<double> normal(kSet);
    full_cost_terms(normal.data(), V.data(), Ca.data(), axis().data(), kLength);
    for (const int failing : {0, 1}) {  // the scratch array of V, then that of Ca
        SCOPED_TRACE(failing == 0 ? "V" : "Ca");
        std::vector<double> R(kSet + 1, kUnwritten);
        failing_allocator::arm({Call::malloc, kScratchBytes, failing, 1});
        full_cost_terms(R.data(), V.data(), Ca.data(), axis().data(), kLength);
        const Counts c = failing_allocator::disarm();
        EXPECT_EQ(1, c.failed);
        EXPECT_EQ(0, c.live);
        const int nan_half = kTrace * failing, kept_half = kTrace - nan_half;
        EXPECT_TRUE(all_nan(R.data() + nan_half, kTrace));
        EXPECT_TRUE(bit_exact::identical_bits(normal.data() + kept_half, R.data() + kept_half,
                                              kTrace));
        EXPECT_EQ(Bits{kUnwritten}, Bits{R[kSet]});
    }
}

// Room reserved up front, so that recording allocates nothing while armed.
std::vector<int> reports = [] {
    std::vector<int> v;
    v.reserve(64);
    return v;
}();
int record(int count) {
    reports.push_back(count);
    return 0;
}

struct Batch {
    long num_sets;
    Trace traces = trace_fixtures::trace_block(axis(), static_cast<int>(num_sets));
    std::vector<uint8_t> mask = std::vector<uint8_t>(static_cast<size_t>(num_sets), 0);
    std::vector<double> R = std::vector<double>(static_cast<size_t>(kSet * num_sets), kUnwritten);

    void run() {
        reports.clear();
        all_cost_terms(R.data(), traces.data(), axis().data(), mask.data(), kLength, num_sets,
                       record);
    }
};

TEST(AllocationFailure, BatchGoesOnAfterAFailedScratchArray) {
    Batch normal{3}, b{3};
    normal.run();
    // Scratch arrays are taken for set 0 V, set 0 Ca, set 1 V, set 1 Ca, ...
    failing_allocator::arm({Call::malloc, kScratchBytes, 3, 1});
    b.run();
    const Counts c = failing_allocator::disarm();
    EXPECT_EQ(1, c.failed);
    EXPECT_EQ(0, c.live);
    EXPECT_EQ(std::vector<int>{3}, reports);
    // The fourth scratch array is Ca's of set 1.
    const int failed = 3 * kTrace, after = 4 * kTrace;
    EXPECT_TRUE(bit_exact::identical_bits(normal.R.data(), b.R.data(), failed));
    EXPECT_TRUE(all_nan(b.R.data() + failed, kTrace));
    EXPECT_TRUE(bit_exact::identical_bits(normal.R.data() + after, b.R.data() + after, kSet));
}

TEST(AllocationFailure, BatchWithoutCountersWritesEveryRowAndReport) {
    struct Case {
        long num_sets;
        std::vector<int> reports;
    };
    for (const Case &k : {Case{1025, {1025, 1025}}, Case{2100, {1025, 2049, 2100}}}) {
        SCOPED_TRACE("sets " + std::to_string(k.num_sets));
        Batch normal{k.num_sets}, b{k.num_sets};
        normal.mask[7] = b.mask[7] = 1;
        normal.run();
        failing_allocator::arm({Call::calloc, kCounterBytes});
        b.run();
        const Counts c = failing_allocator::disarm();
        EXPECT_EQ(1, c.failed);
        EXPECT_EQ(0, c.live);
        EXPECT_EQ(k.reports, reports);
        EXPECT_TRUE(bit_exact::identical_bits(normal.R.data(), b.R.data(),
                                              static_cast<int>(b.R.size())));
    }
    for (const long num_sets : {0L, -5L}) {
        std::vector<int> expected = {static_cast<int>(num_sets)};
        reports.clear();
        failing_allocator::arm({Call::calloc, kCounterBytes});
        all_cost_terms(nullptr, nullptr, nullptr, nullptr, kLength, num_sets, record);
        failing_allocator::disarm();
        EXPECT_EQ(expected, reports) << "sets " << num_sets;
    }
}

// One zero-filled block of 8 counters per batch, one scratch array of
// `length` doubles per evaluated trace, none for a skipped set, and every
// block released before the call returns.
TEST(Allocations, OneScratchArrayPerEvaluatedTraceAndOneCounterBlock) {
    Batch b{5};
    b.mask = {0, 1, 0, 1, 1};
    failing_allocator::arm({Call::malloc, 0, 0, 0});
    b.run();
    const Counts c = failing_allocator::disarm();
    EXPECT_EQ(1, c.callocs);
    EXPECT_EQ(4, c.mallocs);
    EXPECT_EQ(0, c.reallocs);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kScratchBytes, c.malloc_bytes[i]) << "malloc " << i;
    EXPECT_EQ(5, c.frees);
    EXPECT_EQ(0, c.live);

    const Trace V = trace_fixtures::action_potential(axis());
    std::vector<double> R(kTrace);
    failing_allocator::arm({Call::malloc, 0, 0, 0});
    cost_terms_trace(R.data(), V.data(), axis().data(), kLength);
    const Counts t = failing_allocator::disarm();
    EXPECT_EQ(1, t.mallocs);
    EXPECT_EQ(kScratchBytes, t.malloc_bytes[0]);
    EXPECT_EQ(0, t.callocs);
    EXPECT_EQ(0, t.live);
}

// The measures and primitives take nothing from the heap.
TEST(Allocations, MeasuresAllocateNothing) {
    const Trace V = trace_fixtures::action_potential(axis());
    const double *t = axis().data();
    std::vector<double> scratch(kLength), row(kSet);
    failing_allocator::arm({Call::malloc, 0, 0, 0});
    apd(V.data(), t, 50, kLength, scratch.data());
    apd_up_xy(V.data(), t, 20, 80, kLength, scratch.data());
    time_up(V.data(), t, kLength, 20, 80, scratch.data());
    time_down(V.data(), t, kLength, 20, 80, scratch.data());
    dv_dt_max(V.data(), t, kLength);
    compute_integral(V.data(), t, kLength, 30);
    fill_cost_array_with_inf(row.data());
    const Counts c = failing_allocator::disarm();
    EXPECT_EQ(0, c.mallocs + c.callocs + c.reallocs);
}

}  // namespace
