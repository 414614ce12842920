// Pacing one LR91 cell at a fixed cycle length and recording its last beat.
#ifndef LR91_PACING_H
#define LR91_PACING_H

#include <cstddef>
#include <span>
#include <vector>

#include "lr91_model.h"

namespace lr91 {

struct Protocol {
  double bcl = 1000.0;     // cycle length, ms
  int beats = 5;           // paced beats; the last one is recorded
  double dt_record = 0.5;  // sampling interval of the recording, ms
  // The upstroke lasts about a millisecond: the first upstroke_window ms of
  // the recorded beat are sampled every dt_upstroke ms instead (0: no
  // finer sampling).
  double dt_upstroke = 0.01;
  double upstroke_window = 10.0;
  double stim_amplitude = 80.0;  // uA/cm^2, depolarising
  double stim_duration = 0.5;    // ms, starting at the beginning of each cycle
};

// Adaptive step: small enough that V moves at most max_dv per step, within
// [dt_min, dt_max].  The upstroke then runs at dt_min, the diastole at dt_max.
struct StepControl {
  double max_dv = 0.1;    // mV
  double dt_min = 0.001;  // ms
  double dt_max = 0.1;    // ms
};

enum class Outcome {
  ok,
  non_finite,       // a state variable became NaN or infinite
  not_repolarised,  // V still above kRepolarisedBelow at the end of a beat
};

inline constexpr double kRepolarisedBelow = -70.0;  // mV

// Sampling instants of the recorded beat, in ms from its stimulus:
// k dt_upstroke below upstroke_window, then upstroke_window + k dt_record
// below bcl.
std::vector<double> record_times(const Protocol& p);

// Paces from the resting state and writes the last beat at the instants
// `times` (record_times(p)) into V (mV) and Ca (uM, intracellular calcium),
// one sample per instant.  Samples that a failed run never reached are NaN.
Outcome pace(const Conductances& g, const Protocol& p, std::span<const double> times,
             std::span<double> V, std::span<double> Ca, const StepControl& control = {});

}  // namespace lr91

#endif
