// Conductance scalings of a population: set 0 is the control cell, every
// other set draws each scaling log-uniformly from [low, high].
#ifndef PARAMETER_SAMPLING_H
#define PARAMETER_SAMPLING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lr91_model.h"

namespace lr91 {

using Scalings = std::array<double, kNumConductances>;

// The same seed gives the same population on every platform: the
// generator and its mapping to [0, 1) are fully specified (mt19937_64,
// top 53 bits).
std::vector<Scalings> sample_population(std::size_t count, std::uint64_t seed, double low = 0.5,
                                        double high = 2.0);

}  // namespace lr91

#endif
