/*
 * Draws the population set by set from one generator stream, so with the same seed and range a
 * larger count only appends sets to a smaller one.
 */
#include "parameter_sampling.h"

#include <cmath>
#include <random>

namespace lr91 {

std::vector<Scalings> sample_population(std::size_t count, std::uint64_t seed, double low,
                                        double high) {
  std::vector<Scalings> sets(count);
  std::mt19937_64 rng(seed);
  const double log_low = std::log(low), log_span = std::log(high) - std::log(low);
  for (std::size_t n = 0; n < count; ++n) {
    for (double& s : sets[n]) {
      // Drawn for set 0 too, which ignores it; u = 0.5 on [0.5, 2] gives exp(0) = 1.
      const double u = static_cast<double>(rng() >> 11) * 0x1p-53;
      s = n == 0 ? 1.0 : std::exp(log_low + u * log_span);
    }
  }
  return sets;
}

}  // namespace lr91
