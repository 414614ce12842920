// Calls made at the same time from several threads, on shared traces with
// distinct outputs, give exactly the single-threaded results.  Kept small
// enough to run quickly under ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "bit_exact.h"
#include "cost_terms.h"
#include "trace_fixtures.h"

namespace {

// Four threads each run the whole batch, so they all read the same trace block at once.
constexpr int kThreads = 4;
constexpr int kSets = 64;
constexpr int kLength = 500;

// The callback gets only a count, so its record lives in thread-local variables. Each new thread
// starts at 0 and -1; a callback run on some other thread would leave the caller's pair at those
// values and fail the checks below.
thread_local int reports_on_this_thread = 0;
thread_local int last_report = -1;

int count_report(int count) {
    ++reports_on_this_thread;
    last_report = count;
    return 0;
}

TEST(Concurrency, BatchesOnSharedTracesMatchTheSingleThreadedRows) {
    const std::vector<double> t = trace_fixtures::time_axis(kLength, 0.8);
    const std::vector<double> traces = trace_fixtures::trace_block(t, kSets);
    std::vector<uint8_t> mask(kSets, 0);
    // Masks sets 0, 9, 18 and so on to 63, which is 8 of the 64, so both skipped and evaluated
    // rows are compared.
    for (int n = 0; n < kSets; n += 9) mask[n] = 1;

    std::vector<double> expected(COST_TERMS_TERMS_PER_SET * kSets);
    all_cost_terms(expected.data(), traces.data(), t.data(), mask.data(), kLength, kSets, nullptr);

    // Everything the threads write is sized before they start, and thread k touches only element
    // k, so no lock is needed and no vector grows while shared.
    std::vector<std::vector<double>> R(kThreads, std::vector<double>(COST_TERMS_TERMS_PER_SET * kSets));
    std::vector<int> reports(kThreads), last(kThreads);
    // Holds every thread until all four have arrived, so that the calls overlap instead of running
    // one after another.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k)
        threads.emplace_back([&, k] {
            start.arrive_and_wait();
            all_cost_terms(R[k].data(), traces.data(), t.data(), mask.data(), kLength, kSets,
                           count_report);
            // Copied out here because the thread-local values end with their thread, before the
            // main thread could read them.
            reports[k] = reports_on_this_thread;
            last[k] = last_report;
        });
    for (std::thread &th : threads) th.join();

    for (int k = 0; k < kThreads; ++k) {
        EXPECT_TRUE(bit_exact::identical_bits(expected.data(), R[k].data(), COST_TERMS_TERMS_PER_SET * kSets))
            << "thread " << k;
        // With 64 sets only the closing report is due, since interim reports start at 1025 sets;
        // hence one call, carrying 64.
        EXPECT_EQ(1, reports[k]) << "the callback runs on the calling thread";
        EXPECT_EQ(kSets, last[k]);
    }
}

// The measures share the trace and axis; each thread has its own scratch array.
TEST(Concurrency, MeasuresWithTheirOwnScratchArrays) {
    const std::vector<double> t = trace_fixtures::time_axis(kLength, 0.8);
    const std::vector<double> V = trace_fixtures::action_potential(t);
    // Used for both the reference and the threads. It only reads t and V, and the scratch array is
    // local to each call, so the sole shared data is read-only. It yields two values for each of
    // 11 factors, then the terms of the trace.
    auto run = [&](std::vector<double> &out) {
        std::vector<double> scratch(kLength);
        out.clear();
        for (int factor = 0; factor <= 100; factor += 10) {
            out.push_back(apd(V.data(), t.data(), factor, kLength, scratch.data()));
            out.push_back(time_down(V.data(), t.data(), kLength, factor, 80, scratch.data()));
        }
        double terms[COST_TERMS_TERMS_PER_TRACE];
        cost_terms_trace(terms, V.data(), t.data(), kLength);
        out.insert(out.end(), terms, terms + COST_TERMS_TERMS_PER_TRACE);
    };
    std::vector<double> expected;
    run(expected);
    std::vector<std::vector<double>> got(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k)
        threads.emplace_back([&, k] {
            start.arrive_and_wait();
            run(got[k]);
        });
    for (std::thread &th : threads) th.join();
    for (int k = 0; k < kThreads; ++k)
        EXPECT_TRUE(bit_exact::identical_bits(expected.data(), got[k].data(),
                                              static_cast<int>(expected.size())))
            << "thread " << k;
}

}  // namespace
