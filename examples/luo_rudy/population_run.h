// Simulating a whole population on several threads, streaming each set's
// recorded beat into the trace file as soon as it is done.
#ifndef POPULATION_RUN_H
#define POPULATION_RUN_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "lr91_pacing.h"
#include "npy_file.h"
#include "scalings_file.h"

namespace lr91 {

struct Simulation {
  const cellmodel::Model* model = &cellmodel::default_model();
  int variant = 0;  // index into model->variants
  Protocol protocol;
  SolverSettings solver;
};

// Set n goes to the flat elements [2 L n, 2 L (n + 1)) of `traces`: V, then
// Ca, sampled at the L instants recording_times(simulation.protocol).  `on_progress`, if given, is called
// from the calling thread every `period` with the number of sets finished,
// and once more at the end.  Returns each set's outcome and beats.
std::vector<Paced> simulate_population(
    const std::vector<Scalings>& sets, const Simulation& simulation,
    unsigned threads, npy::Float64Writer& traces,
    const std::function<void(std::size_t)>& on_progress = {},
    std::chrono::milliseconds period = std::chrono::milliseconds(250));

}  // namespace lr91

#endif
