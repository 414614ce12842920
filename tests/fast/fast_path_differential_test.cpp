// The library's cost vectors against the plain sequence of exported measure
// calls, bit for bit but for NaNs where NaNs combine, on generated traces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bit_exact.h"
#include "composed_cost_terms.h"
#include "cost_terms.h"
#include "synthetic_traces.h"
#include "term_bits.h"

namespace {

using namespace synthetic;
using bit_exact::hex;
using cost_terms_layout::kTermsPerSet;
using cost_terms_layout::kTermsPerTrace;

::testing::AssertionResult same_bits(const double *expected, const double *actual, int n) {
    const int i = first_differing_term(expected, actual, n);
    if (i < 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "slot " << i << ": expected " << hex(expected[i])
                                         << ", got " << hex(actual[i]);
}

// V and t are exactly `length` long, so a sanitizer sees any read past them.
::testing::AssertionResult trace_matches(const std::vector<double> &V,
                                         const std::vector<double> &t) {
    const int length = static_cast<int>(V.size());
    double expected[kTermsPerTrace], actual[kTermsPerTrace];
    composed_cost_terms_trace(expected, V.data(), t.data(), length);
    cost_terms_trace(actual, V.data(), t.data(), length);
    return same_bits(expected, actual, kTermsPerTrace);
}

#define EXPECT_TRACE_MATCHES(V, t, what)                                                  \
    do {                                                                                  \
        const auto r_ = trace_matches(V, t);                                              \
        EXPECT_TRUE(r_) << (what) << ", length " << (V).size();                           \
        if (!r_) return;                                                                  \
    } while (0)

std::string describe(const char *kind, int axis, uint64_t seed) {
    return std::string(kind) + ", axis " + std::to_string(axis) + ", seed " +
           std::to_string(seed);
}

void check_realistic(bool calcium, int traces_per_axis, int max_length) {
    for (int a = 0; a < static_cast<int>(Axis::count); ++a) {
        for (int s = 0; s < traces_per_axis; ++s) {
            const uint64_t seed = 1000003u * a + s + (calcium ? 77 : 0);
            Rng rng(seed);
            const int length = uniform_int(rng, 2, max_length);
            const auto t = time_axis(static_cast<Axis>(a), length, rng);
            const auto V = calcium ? calcium_transient(t, rng) : action_potential(t, rng);
            EXPECT_TRACE_MATCHES(V, t, describe(calcium ? "calcium" : "action potential", a, seed));
        }
    }
}

TEST(FastPathDifferential, RealisticActionPotentials) { check_realistic(false, 80, 3000); }

TEST(FastPathDifferential, RealisticCalciumTransients) { check_realistic(true, 80, 3000); }

TEST(FastPathDifferential, LongRealisticTraces) {
    for (const int length : {5000, 20000}) {
        for (const Axis a : {Axis::uniform, Axis::accumulated}) {
            Rng rng(length + static_cast<int>(a));
            const auto t = time_axis(a, length, rng);
            EXPECT_TRACE_MATCHES(action_potential(t, rng), t, "long action potential");
            EXPECT_TRACE_MATCHES(calcium_transient(t, rng), t, "long calcium transient");
        }
    }
}

// Every length up to a few hundred: partial blocks, odd counts, peaks and
// ties on both sides of every lane and block boundary.
TEST(FastPathDifferential, EveryLengthAroundVectorWidths) {
    for (int length = 1; length <= 300; ++length) {
        for (int a = 0; a < static_cast<int>(Axis::count); ++a) {
            Rng rng(length * 31 + a);
            const auto t = time_axis(static_cast<Axis>(a), length, rng);
            EXPECT_TRACE_MATCHES(quantised(length, rng), t, describe("quantised", a, length));
            EXPECT_TRACE_MATCHES(action_potential(t, rng), t, describe("action potential", a, length));
        }
    }
}

TEST(FastPathDifferential, HardCases) {
    for (int h = 0; h < static_cast<int>(Hard::count); ++h) {
        for (int a = 0; a < static_cast<int>(Axis::count); ++a) {
            for (int s = 0; s < kTermsPerTrace; ++s) {
                const uint64_t seed = 7919u * h + 104729u * a + s;
                Rng rng(seed);
                const int length = s < 20 ? uniform_int(rng, 1, 300) : uniform_int(rng, 300, 2000);
                const auto t = time_axis(static_cast<Axis>(a), length, rng);
                auto V = s % 3 == 0   ? quantised(length, rng)
                         : s % 3 == 1 ? action_potential(t, rng)
                                      : calcium_transient(t, rng);
                deform(static_cast<Hard>(h), V, t, rng);
                if (s % 5 == 0) deform(static_cast<Hard>((h + 3) % static_cast<int>(Hard::count)), V, t, rng);
                EXPECT_TRACE_MATCHES(V, t, describe(("hard case " + std::to_string(h)).c_str(), a, seed));
            }
        }
    }
}

// Time axes that no simulation produces: NaN and infinite times, constant
// and decreasing axes, an axis whose largest value is not the last.
TEST(FastPathDifferential, DegenerateTimeAxes) {
    const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1e300, -1e300, 5e-324};
    for (int length = 1; length <= 70; length += 3) {
        for (int kind = 0; kind < 6; ++kind) {
            Rng rng(length * 13 + kind);
            auto t = time_axis(Axis::uniform, length, rng);
            switch (kind) {
            case 0: for (double &x : t) x = 2.5; break;
            case 1: for (int i = 0; i < length; ++i) t[i] = -0.1 * i; break;
            case 2: t[0] = 1e6; break;
            case 3: t[uniform_int(rng, 0, length - 1)] = specials[uniform_int(rng, 0, 7)]; break;
            case 4: t[0] = specials[uniform_int(rng, 0, 7)]; break;
            case 5: for (int i = 0; i < length; ++i) t[i] = 1e300 * (i - length / 2); break;
            }
            EXPECT_TRACE_MATCHES(quantised(length, rng), t, describe("degenerate axis", kind, length));
            EXPECT_TRACE_MATCHES(action_potential(time_axis(Axis::uniform, length, rng), rng), t,
                                 describe("degenerate axis", kind, length));
        }
    }
}

// The worked trace of the measures, and its neighbours with the peak moved
// onto and past the window edge.
TEST(FastPathDifferential, SmallHandWrittenTraces) {
    const std::vector<std::vector<double>> traces = {
        {0, 0, 50, 100, 80, 60, 40, 20, 10, 0, 0},
        {0, 0, 50, 100, 80, 60, 150, 20, 10, 0, 0},
        {0, 0, 50, 100, 80, 60, 40, 30, 30, 30, 30},
        {0, 0, 50, 80, 80, 100, 40, 20, 10, 0, 0},
        {-5, -0.0, -7, -7, 0.0, -7, -7, -7, -7, -7, -7},
        {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
        {kNaN, 0, 50, 100, 80, 60, 40, 20, 10, 0, 0},
        {0, 10, kNaN, 10, 10, 10, 10, 0, 0, 0, 0},
    };
    std::vector<double> t(11);
    for (int i = 0; i < 11; ++i) t[i] = i;
    std::vector<double> far(11);
    for (int i = 0; i < 11; ++i) far[i] = 100 + i;
    for (const auto &V : traces) {
        EXPECT_TRACE_MATCHES(V, t, "hand-written");
        EXPECT_TRACE_MATCHES(V, far, "hand-written, far axis");
    }
    const std::vector<double> one = {3.0}, t_one = {0.0};
    EXPECT_TRACE_MATCHES(one, t_one, "one sample");

    // NaN payloads pass through: a NaN first sample is the peak and trough.
    for (const uint64_t bits : {0x7ff8000000000123ull, 0xfff8000000000456ull}) {
        double nan;
        std::memcpy(&nan, &bits, sizeof nan);
        std::vector<double> V = traces[0];
        V[0] = nan;
        EXPECT_TRACE_MATCHES(V, t, "NaN payload at the first sample");
    }
}

// A NaN time and an infinite one meet in every apd: -inf - NaN gives the
// NaN of either operand, and which one depends on the compiler's operand
// order (gcc gives +NaN on one path and -NaN on the other).
TEST(FastPathDifferential, NaNsThatCombine) {
    const std::vector<double> t = {-kInf, kNaN}, V = {3.0, 0.0};
    double R[COST_TERMS_TERMS_PER_TRACE];
    cost_terms_trace(R, V.data(), t.data(), 2);
    EXPECT_NE(R[COST_TERMS_SLOT_APD10], R[COST_TERMS_SLOT_APD10]);
    EXPECT_TRACE_MATCHES(V, t, "NaN and infinite times");
}

// (T_max * 4.0) / 5.0 is 2.4 for T_max = 3.0, where T_max * 0.8 is one unit
// above: the samples one unit either side of 2.4 tie for the first and not
// for the second, and the peak window of time_up and time_down tells which.
TEST(FastPathDifferential, FourFifthsWindowEdge) {
    const double below = std::nextafter(2.4, 0.0), above = std::nextafter(2.4, 3.0);
    const std::vector<double> t = {0.0, 1.0, below, above, 3.0};
    const std::vector<double> V = {0.0, 50.0, 100.0, 20.0, 0.0};
    EXPECT_TRACE_MATCHES(V, t, "four-fifths window edge");
}

// The batch and the parameter-set entry share one description of the axis
// across traces: every row must still be the plain composition of its own
// traces, masked rows stay infinite and the reports are unchanged.
std::vector<int> g_reports;
int record(int n) {
    g_reports.push_back(n);
    return 7;
}

TEST(FastPathDifferential, BatchRowsEqualComposedRows) {
    for (const int length : {1, 2, 17, 33, 250, 1200}) {
        Rng rng(length);
        const int sets = 40;
        const auto t = time_axis(Axis::accumulated, length, rng);
        std::vector<double> traces(static_cast<size_t>(2) * length * sets);
        std::vector<uint8_t> mask(sets);
        for (int n = 0; n < sets; ++n) {
            auto V = n % 4 == 0 ? quantised(length, rng) : action_potential(t, rng);
            auto Ca = calcium_transient(t, rng);
            if (n % 7 == 3) deform(static_cast<Hard>(n % static_cast<int>(Hard::count)), V, t, rng);
            std::copy(V.begin(), V.end(), traces.begin() + 2L * length * n);
            std::copy(Ca.begin(), Ca.end(), traces.begin() + 2L * length * n + length);
            const uint8_t bytes[] = {0, 1, 2, 255, 0};
            mask[n] = bytes[n % 5];
        }
        std::vector<double> R(kTermsPerSet * sets, -1.0);
        g_reports.clear();
        all_cost_terms(R.data(), traces.data(), t.data(), mask.data(), length, sets, record);
        EXPECT_EQ(g_reports, std::vector<int>{sets});
        std::vector<double> buf(static_cast<size_t>(length));
        for (int n = 0; n < sets; ++n) {
            double expected[kTermsPerSet];
            const double *V = traces.data() + 2L * length * n;
            if (mask[n] == 1) {
                for (double &x : expected) x = kInf;
            } else {
                composed_cost_terms_trace(expected, V, t.data(), length, buf.data());
                composed_cost_terms_trace(expected + kTermsPerTrace, V + length, t.data(), length, buf.data());
            }
            ASSERT_TRUE(same_bits(expected, R.data() + kTermsPerSet * n, kTermsPerSet)) << "row " << n << ", length " << length;
            double full[kTermsPerSet];
            full_cost_terms(full, V, V, t.data(), length);
            composed_cost_terms_trace(expected, V, t.data(), length, buf.data());
            ASSERT_TRUE(same_bits(expected, full, kTermsPerTrace)) << "full_cost_terms, set " << n;
            ASSERT_TRUE(same_bits(expected, full + kTermsPerTrace, kTermsPerTrace)) << "full_cost_terms with Ca = V, set " << n;
        }
    }
}

}  // namespace
