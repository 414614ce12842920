// libFuzzer harness: the library's cost vectors against the plain
// composition of its exported measures, bit for bit but for NaNs where NaNs
// combine.  Inputs are decoded into arrays of exactly their length, so
// AddressSanitizer sees any read past the end.
//
// Input: one flag byte, then per sample the bytes of V and of t.
//   flags bit 0:    V as one byte per sample from a table of awkward values
//                   (both zeros, NaN, infinities, small integers), else
//                   8 raw bytes per sample.
//   flags bits 1-2: t as 0: i * 0.1, 1: 1e4 + i * 0.25 (far from zero),
//                   2: one byte per sample choosing the step (equal,
//                   backward, tiny and inexact steps), 3: 8 raw bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "composed_cost_terms.h"
#include "cost_terms.h"
#include "term_bits.h"

namespace {

using cost_terms_layout::kTermsPerSet;
using cost_terms_layout::kTermsPerTrace;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const double kValues[16] = {-0.0, 0.0, 1.0, 2.0, 3.0, 5.0, 10.0, -1.0,
                            -5.0, kNaN, kInf, -kInf, 0.5, 7.0, 100.0, -80.0};
const double kSteps[8] = {0.1, 0.1, 0.1, 0.2, 0.0, -0.1, 1e-300, 0.125};

double raw(const uint8_t *p) {
    double x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

void check(const double *expected, const double *actual, int n, const char *what, int length) {
    const int i = first_differing_term(expected, actual, n);
    if (i < 0) return;
    std::fprintf(stderr, "%s, length %d: slot %d expected %a, got %a\n", what, length, i,
                 expected[i], actual[i]);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;
    const bool byte_values = flags & 1;
    const int axis = (flags >> 1) & 3;
    const size_t per_sample = (byte_values ? 1 : 8) + (axis == 2 ? 1 : axis == 3 ? 8 : 0);
    const int length = static_cast<int>(size / per_sample);
    if (length < 1) return 0;

    // The batch block holds five sets of V, its rotations by a third and two
    // thirds, and their reversals: set 0 runs its area sums alone, the
    // other four together, spans of different lengths side by side.
    constexpr int kSets = 5;
    const size_t n = static_cast<size_t>(length);
    std::unique_ptr<double[]> block(new double[2 * kSets * n]);
    std::unique_ptr<double[]> t(new double[length]);
    std::unique_ptr<double[]> source(new double[length]);
    double *V = source.get();
    double acc = 0.0;
    for (int i = 0; i < length; ++i) {
        const uint8_t *p = data + i * per_sample;
        V[i] = byte_values ? kValues[p[0] & 15] : raw(p);
        p += byte_values ? 1 : 8;
        switch (axis) {
        case 0: t[i] = i * 0.1; break;
        case 1: t[i] = 1e4 + i * 0.25; break;
        case 2: t[i] = acc; acc += kSteps[p[0] & 7]; break;
        default: t[i] = raw(p); break;
        }
    }
    // Trace k of the block: V rotated by shift[k] thirds, reversed if asked.
    constexpr int kShift[2 * kSets] = {0, 0, 0, 1, 0, 1, 2, 2, 1, 0};
    constexpr bool kReversed[2 * kSets] = {false, true, true, false, false,
                                           true, false, true, true, false};
    for (int k = 0; k < 2 * kSets; ++k) {
        double *trace = block.get() + k * n;
        const size_t shift = kShift[k] * n / 3;
        for (size_t i = 0; i < n; ++i) {
            const size_t at = kReversed[k] ? n - 1 - i : i;
            trace[i] = V[(at + shift) % n];
        }
    }
    V = block.get();

    std::unique_ptr<double[]> scratch(new double[length]);
    double expected[kSets * kTermsPerSet], actual[kSets * kTermsPerSet];
    composed_cost_terms_trace(expected, V, t.get(), length, scratch.get());
    cost_terms_trace(actual, V, t.get(), length);
    check(expected, actual, kTermsPerTrace, "cost_terms_trace", length);

    for (int k = 1; k < 2 * kSets; ++k)
        composed_cost_terms_trace(expected + k * kTermsPerTrace, V + k * n, t.get(), length,
                                  scratch.get());
    const uint8_t mask[kSets] = {};
    all_cost_terms(actual, block.get(), t.get(), mask, length, kSets, nullptr);
    check(expected, actual, kSets * kTermsPerSet, "all_cost_terms", length);
    return 0;
}
