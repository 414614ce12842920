// One digest over the bit patterns of every function's outputs on a
// generated corpus.  The results are defined to the last bit, so every build
// (gcc or clang, any -O level, -march=x86-64-v3, sanitizers) must print and
// match the same digest; a differing one means some build contracted,
// reordered or vectorised arithmetic that must stay as written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bit_exact.h"
#include "cost_terms.h"
#include "trace_fixtures.h"

namespace {

using Trace = std::vector<double>;

// Printed by this test; recorded from the release build and checked equal in
// the clang sanitizer builds and a -march=x86-64-v3 build.
constexpr const char *kExpectedDigest = "c91159f4c031d1f3";

// FNV-1a over 64-bit words.  A NaN's sign and payload are not fixed by the
// arithmetic (operand order picks which NaN propagates), so all NaNs hash alike.
struct Digest {
    uint64_t h = 0xcbf29ce484222325u;
    void add_word(uint64_t w) {
        for (int i = 0; i < 8; ++i) {
            h ^= (w >> (8 * i)) & 0xff;
            h *= 0x100000001b3u;
        }
    }
    void add(double x) { add_word(x != x ? 0x7ff8000000000000u : bit_exact::bits(x)); }
    void add(int x) { add_word(static_cast<uint64_t>(static_cast<int64_t>(x))); }
    void add(const std::vector<double> &xs) {
        for (const double x : xs) add(x);
    }
};

struct Corpus {
    Trace t;
    Trace traces;  // the batch layout, V then Ca per set
    int sets;
};

std::vector<Corpus> corpus() {
    using namespace trace_fixtures;
    std::vector<Corpus> c;
    const struct {
        int length;
        double dt, t0;
    } axes[] = {{1, 1.0, 0.0},     {2, 0.5, 0.0},    {3, 1.0, 0.0},  {17, 20.0, 0.0},
                {64, 5.0, 0.0},    {500, 0.8, 0.0},  {800, 0.5, 1e4}, {1000, 0.3, 0.0},
                {333, 1.0, 250.0}, {2500, 0.13, 0.0}};
    for (const auto &a : axes) {
        Trace t = time_axis(a.length, a.dt, a.t0);
        c.push_back({t, trace_block(t, 6), 6});
    }
    // Degenerate axes: two samples at one time, a step back.
    Trace eq = time_axis(400, 1.0), back = time_axis(400, 1.0);
    for (size_t i = 150; i < eq.size(); ++i) eq[i] -= 1.0;
    back[250] = back[240];
    c.push_back({eq, trace_block(eq, 4), 4});
    c.push_back({back, trace_block(back, 4), 4});
    return c;
}

TEST(Digest, AllOutputsOverTheCorpus) {
    Digest d;
    for (const Corpus &c : corpus()) {
        const int length = static_cast<int>(c.t.size());
        std::vector<uint8_t> mask(c.sets, 0);
        mask[1] = 1;
        std::vector<double> R(COST_TERMS_TERMS_PER_SET * c.sets);
        all_cost_terms(R.data(), c.traces.data(), c.t.data(), mask.data(), length, c.sets,
                       nullptr);
        d.add(R);
        std::vector<double> scratch(c.t.size());
        for (int n = 0; n < 2 * c.sets; ++n) {
            Trace V(c.traces.begin() + n * length, c.traces.begin() + (n + 1) * length);
            if (n % 3 == 2) V[V.size() / 2] = bit_exact::kNaN;
            const double *v = V.data(), *t = c.t.data();
            const int peak = argmax(v, length);
            d.add(array_max_double(v, length));
            d.add(array_min_double(v, length));
            d.add(peak);
            d.add(argmin(v, length));
            d.add(dv_dt_max(v, t, length));
            d.add(trapz(v, t, length, -0.3));
            for (int f = -20; f <= 130; f += 7) {
                d.add(apd(v, t, f, length, scratch.data()));
                d.add(scratch);
                d.add(apd_up_xy(v, t, f, f + 13, length, scratch.data()));
                d.add(time_up(v, t, length, f, 100 - f, scratch.data()));
                d.add(time_down(v, t, length, f, 100 - f, scratch.data()));
                d.add(scratch);
                d.add(compute_integral(v, t, length, f));
                const double th = array_min_double(v, length) + f * 0.37;
                d.add(get_dt_start(peak, v, t, th, length, 0.0));
                d.add(get_t_start(peak, v, t, th, length, -1.0));
                d.add(get_dt_end(peak, v, t, th, length, 0.0));
                d.add(get_t_end(peak, v, t, th, length, -1.0));
            }
            sub_abs(scratch.data(), t, t[length / 2] * 0.75, length);
            d.add(scratch);
        }
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(d.h));
    std::printf("cost_terms output digest: %s\n", hex);
    RecordProperty("digest", hex);
    EXPECT_STREQ(kExpectedDigest, hex);
}

}  // namespace
