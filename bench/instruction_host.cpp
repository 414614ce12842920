// One call of all_cost_terms on a batch of generated action potentials and
// calcium transients, and the four-chain summing pass over the same block,
// for bench/instructions.py to count under callgrind (instruction counts do
// not move with the machine's load, times do).
//   instruction_host SETS LENGTH
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cost_terms.h"
#include "synthetic_traces.h"

// The reference pass: sample i into running sum i mod 4.  Not inlined, so
// that callgrind can collect it by name.
extern "C" __attribute__((noinline)) double four_chain_reference(const double *x, long n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (long i = 0; i + 4 <= n; i += 4) {
        s0 += x[i];
        s1 += x[i + 1];
        s2 += x[i + 2];
        s3 += x[i + 3];
    }
    return (s0 + s1) + (s2 + s3);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: instruction_host SETS LENGTH\n");
        return 2;
    }
    const long sets = std::atol(argv[1]), length = std::atol(argv[2]);
    if (sets < 1 || length < 2 || length > 1000000) {
        std::fprintf(stderr, "instruction_host: SETS >= 1 and 2 <= LENGTH <= 1000000\n");
        return 2;
    }
    synthetic::Rng rng(static_cast<uint64_t>(length) * 7 + sets);
    std::vector<double> t(length);
    for (long i = 0; i < length; ++i) t[i] = i * (1000.0 / length);
    std::vector<double> traces(2 * length * sets);
    for (long n = 0; n < sets; ++n) {
        const auto V = synthetic::action_potential(t, rng);
        const auto Ca = synthetic::calcium_transient(t, rng);
        std::copy(V.begin(), V.end(), traces.begin() + 2 * length * n);
        std::copy(Ca.begin(), Ca.end(), traces.begin() + 2 * length * n + length);
    }
    std::vector<uint8_t> mask(sets, 0);
    std::vector<double> R(COST_TERMS_TERMS_PER_SET * sets);
    all_cost_terms(R.data(), traces.data(), t.data(), mask.data(), length, sets, nullptr);
    double check = 0.0;
    for (long n = 0; n < 2 * sets; ++n) check += four_chain_reference(traces.data() + n * length, length);
    std::printf("%ld sets of %ld samples; R[0] %.17g; sum %.17g\n", sets, length, R[0], check);
    return 0;
}
