// Simulating a whole population on several threads, streaming each set's
// recorded beat into the trace file as soon as it is done.
#ifndef POPULATION_RUN_H
#define POPULATION_RUN_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "lr91_pacing.h"
#include "npy_file.h"
#include "parameter_sampling.h"

namespace lr91 {

struct PopulationResult {
  std::vector<std::uint8_t> mask;  // 1 = the simulation failed
  std::vector<Outcome> outcomes;
};

// Set n goes to the flat elements [2 L n, 2 L (n + 1)) of `traces`: V, then
// Ca, sampled at the L instants `times`.  `on_progress`, if given,
// is called from the calling thread a few times a second with the number
// of sets finished.
PopulationResult simulate_population(const std::vector<Scalings>& sets, const Protocol& protocol,
                                     std::span<const double> times, unsigned threads,
                                     npy::Float64Writer& traces,
                                     const std::function<void(std::size_t)>& on_progress = {});

}  // namespace lr91

#endif
