// The batch: all_cost_terms with its mask, trace-block addressing and
// progress reports.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bit_exact.h"
#include "cost_terms.h"
#include "trace_fixtures.h"

namespace {

using bit_exact::Bits;
using bit_exact::kInf;
using bit_exact::kNaN;
using Trace = std::vector<double>;

constexpr int kTerms = COST_TERMS_TERMS_PER_SET;
constexpr double kUnwritten = -1234.5;  // no cost term ever takes this value

struct Batch {
    int length;
    long num_sets;
    Trace t, traces;
    std::vector<uint8_t> mask;
    std::vector<double> R;

    Batch(int length_, long num_sets_, uint8_t mask_value = 0)
        : length(length_), num_sets(num_sets_),
          t(trace_fixtures::time_axis(length_, 320.0 / length_)),
          traces(trace_fixtures::trace_block(t, static_cast<int>(num_sets_))),
          mask(static_cast<size_t>(num_sets_ > 0 ? num_sets_ : 0), mask_value),
          R(static_cast<size_t>(kTerms * (num_sets_ > 0 ? num_sets_ : 0) + kTerms), kUnwritten) {}

    const double *V(long n) const { return traces.data() + 2 * length * n; }

    // Row n as the batch must write it.
    std::vector<double> expected_row(long n) const {
        std::vector<double> row(kTerms, kInf);
        if (mask[n] != 1) full_cost_terms(row.data(), V(n), V(n) + length, t.data(), length);
        return row;
    }

    void run(progress_update_func_ptr progress) {
        all_cost_terms(R.data(), traces.data(), t.data(), mask.data(), length, num_sets, progress);
    }

    ::testing::AssertionResult rows_as_expected() const {
        for (long n = 0; n < num_sets; ++n) {
            const std::vector<double> row = expected_row(n);
            const auto r = bit_exact::identical_bits(row.data(), R.data() + kTerms * n, kTerms);
            if (!r) return ::testing::AssertionFailure() << "row " << n << ": " << r.message();
        }
        // One row past the last stays as it was.
        for (int i = 0; i < kTerms; ++i)
            if (bit_exact::bits(R[kTerms * num_sets + i]) != bit_exact::bits(kUnwritten))
                return ::testing::AssertionFailure() << "row past the end written";
        return ::testing::AssertionSuccess();
    }
};

// The callback cannot carry state, so it records into this.
struct Recorder {
    std::vector<int> calls;
    const Batch *batch = nullptr;
    std::thread::id thread = std::this_thread::get_id();
    int returns = 0;
    std::vector<std::string> faults;
};
Recorder *recorder = nullptr;

bool row_written(const Batch &b, long n) {
    for (int i = 0; i < kTerms; ++i)
        if (bit_exact::bits(b.R[kTerms * n + i]) == bit_exact::bits(kUnwritten)) return false;
    return true;
}

// Each report of k comes after row k - 1 is complete and before row k is begun.
int record(int count) {
    Recorder &r = *recorder;
    r.calls.push_back(count);
    if (std::this_thread::get_id() != r.thread) r.faults.push_back("called on another thread");
    if (r.batch != nullptr && count > 0 && count <= r.batch->num_sets) {
        if (!row_written(*r.batch, count - 1))
            r.faults.push_back("report " + std::to_string(count) + " before its row");
        if (count < r.batch->num_sets && row_written(*r.batch, count))
            r.faults.push_back("report " + std::to_string(count) + " after the next row");
    }
    return r.returns;
}

TEST(Batch, ProgressReports) {
    struct Case {
        long num_sets;
        uint8_t mask;
        std::vector<int> reports;
    };
    const Case cases[] = {
        {1, 0, {1}},
        {1024, 0, {1024}},
        {1025, 0, {1025, 1025}},
        {3000, 0, {1025, 2049, 3000}},
        {2049, 0, {1025, 2049, 2049}},
        {2000, 1, {1025, 2000}},  // skipped sets count as finished
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("sets " + std::to_string(c.num_sets) + ", mask " + std::to_string(c.mask));
        Batch b(24, c.num_sets, c.mask);
        Recorder r;
        r.batch = &b;
        recorder = &r;
        b.run(record);
        EXPECT_EQ(c.reports, r.calls);
        EXPECT_EQ(std::vector<std::string>{}, r.faults);
        EXPECT_TRUE(b.rows_as_expected());
    }
}

// With no set nothing is read or written: traces, axis and mask may be null.
TEST(Batch, NoSetsOnlyReportsTheCount) {
    for (const long num_sets : {0L, -5L, -1L, LONG_MIN}) {
        SCOPED_TRACE("sets " + std::to_string(num_sets));
        std::vector<double> R(2 * kTerms, kUnwritten);
        Recorder r;
        recorder = &r;
        all_cost_terms(R.data(), nullptr, nullptr, nullptr, 24, num_sets, record);
        EXPECT_EQ(std::vector<int>{static_cast<int>(num_sets)}, r.calls);
        for (const double x : R) ASSERT_EQ(Bits{kUnwritten}, Bits{x});
        all_cost_terms(R.data(), nullptr, nullptr, nullptr, 24, num_sets, nullptr);
        for (const double x : R) ASSERT_EQ(Bits{kUnwritten}, Bits{x});
    }
}

// Address space of which only the first `readable` bytes may be touched:
// the pages after them are PROT_NONE, so any read there faults.
class GuardedBlock {
public:
    GuardedBlock(size_t readable, size_t guarded) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        readable_pages_ = (readable + page - 1) / page * page;
        bytes_ = readable_pages_ + (guarded + page - 1) / page * page;
        base_ = static_cast<char *>(
            mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) base_ = nullptr;
        if (base_ != nullptr && readable_pages_ > 0)
            mprotect(base_, readable_pages_, PROT_READ | PROT_WRITE);
    }
    ~GuardedBlock() {
        if (base_ != nullptr) munmap(base_, bytes_);
    }
    GuardedBlock(const GuardedBlock &) = delete;
    GuardedBlock &operator=(const GuardedBlock &) = delete;
    bool ok() const { return base_ != nullptr; }
    // Where the guard begins; readable bytes lie just before it.
    double *guard() const { return reinterpret_cast<double *>(base_ + readable_pages_); }

private:
    char *base_ = nullptr;
    size_t readable_pages_ = 0, bytes_ = 0;
};

// A batch of masked sets reads no trace and no time.
TEST(Batch, AllMaskedReadsNoTrace) {
    const long sets = 1100;
    const int length = 24;
    GuardedBlock traces(0, sets * 2 * length * sizeof(double)), t(0, length * sizeof(double));
    ASSERT_TRUE(traces.ok() && t.ok());
    std::vector<uint8_t> mask(sets, 1);
    std::vector<double> R(sets * kTerms, kUnwritten);
    Recorder r;
    recorder = &r;
    all_cost_terms(R.data(), traces.guard(), t.guard(), mask.data(), length, sets, record);
    EXPECT_EQ((std::vector<int>{1025, 1100}), r.calls);
    for (const double x : R) ASSERT_EQ(Bits{kInf}, Bits{x});
}

TEST(Batch, NullCallbackWritesEveryRow) {
    Batch b(24, 1025);
    b.mask[3] = b.mask[1024] = 1;
    b.run(nullptr);
    EXPECT_TRUE(b.rows_as_expected());
}

TEST(Batch, CallbackReturnValueChangesNothing) {
    Batch reference(24, 1030);
    Recorder r0;
    r0.batch = &reference;
    recorder = &r0;
    reference.run(record);
    for (const int returns : {1, -1, INT_MAX, INT_MIN}) {
        SCOPED_TRACE("callback returns " + std::to_string(returns));
        Batch b(24, 1030);
        Recorder r;
        r.batch = &b;
        r.returns = returns;
        recorder = &r;
        b.run(record);
        EXPECT_EQ(r0.calls, r.calls);
        EXPECT_TRUE(bit_exact::identical_bits(reference.R.data(), b.R.data(),
                                              static_cast<int>(b.R.size())));
    }
}

// Only the byte value 1 skips a set, whatever its traces hold.
TEST(Batch, MaskBytes) {
    Batch b(40, 7);
    const uint8_t mask[] = {0, 1, 2, 255, 1, 0, 128};
    std::copy(std::begin(mask), std::end(mask), b.mask.begin());
    for (const long n : {1L, 5L})  // NaN traces, one set skipped and one evaluated
        std::fill(b.traces.begin() + 2 * b.length * n, b.traces.begin() + 2 * b.length * (n + 1),
                  kNaN);
    b.run(nullptr);
    EXPECT_TRUE(b.rows_as_expected());
    for (int i = 0; i < kTerms; ++i) {
        EXPECT_EQ(Bits{kInf}, Bits{b.R[kTerms * 1 + i]});
        EXPECT_EQ(Bits{kInf}, Bits{b.R[kTerms * 4 + i]});
    }
    EXPECT_TRUE(std::isnan(b.R[kTerms * 5]));  // evaluated: the peak of a NaN trace
}

// The skipped set 1 lies on a PROT_NONE page, so reading it faults; with
// the mask reversed, set 1 is read from 2 * length doubles on.
TEST(Batch, SkippedSetIsNotReadAndSetsFollowBackToBack) {
    Batch b(50, 2);
    GuardedBlock block(2 * 50 * sizeof(double), 2 * 50 * sizeof(double));
    ASSERT_TRUE(block.ok());
    double *set0 = block.guard() - 2 * 50;
    std::copy(b.traces.begin(), b.traces.begin() + 100, set0);
    const uint8_t mask[2] = {0, 1};
    all_cost_terms(b.R.data(), set0, b.t.data(), mask, 50, 2, nullptr);
    b.mask = {0, 1};
    EXPECT_TRUE(b.rows_as_expected());

    Batch c(50, 2);
    c.mask = {1, 0};
    c.run(nullptr);
    EXPECT_TRUE(c.rows_as_expected());
    std::vector<double> row1(kTerms);
    full_cost_terms(row1.data(), c.traces.data() + 100, c.traces.data() + 150, c.t.data(), 50);
    EXPECT_TRUE(bit_exact::identical_bits(row1.data(), c.R.data() + kTerms, kTerms));
}

// length = 2^32 + 5: the traces are addressed with all 64 bits (set 1 at
// 2 * length doubles, some 64 GiB on) while each trace has its low 32 bits,
// 5 samples.  The block is reserved address space; only four pages are
// touched.
TEST(Batch, LengthAddressesTheBlockWithSixtyFourBits) {
    const long length = (1L << 32) + 5;
    const size_t bytes = (3 * static_cast<size_t>(length) + 5) * sizeof(double);
    void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) GTEST_SKIP() << "cannot reserve " << bytes << " bytes";
    double *traces = static_cast<double *>(block);
    const double samples[4][5] = {
        {0, 5, 1, 0, 0}, {0, 2, 7, 1, 0}, {1, 9, 3, 0, 0}, {0, 1, 4, 2, -1}};
    for (int k = 0; k < 4; ++k)
        std::copy(samples[k], samples[k] + 5, traces + k * static_cast<size_t>(length));
    const double t[5] = {0, 1, 2, 3, 4};
    const uint8_t mask[2] = {0, 0};
    std::vector<double> R(2 * kTerms, kUnwritten), expected(2 * kTerms);
    all_cost_terms(R.data(), traces, t, mask, length, 2, nullptr);
    for (int n = 0; n < 2; ++n)
        full_cost_terms(expected.data() + kTerms * n, samples[2 * n], samples[2 * n + 1], t, 5);
    munmap(block, bytes);
    EXPECT_TRUE(bit_exact::identical_bits(expected.data(), R.data(), 2 * kTerms));
}

}  // namespace
