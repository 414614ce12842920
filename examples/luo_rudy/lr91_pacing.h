// Pacing one LR91 cell at a fixed cycle length and recording its last beat.
#ifndef LR91_PACING_H
#define LR91_PACING_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "integrator.h"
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

// How a cell's recorded (last) beat turned out; the values are those of
// outcome.npy.  Earlier beats only count through alternans.
enum class Outcome : std::uint8_t {
  ok = 0,
  not_repolarised = 1,  // V still at or above kRepolarisedBelow at the end of the beat
  alternans = 2,        // see kAlternansBeats
  non_finite = 3,       // a state value became NaN or infinite, or the integrator gave up
};

inline constexpr double kRepolarisedBelow = -70.0;  // mV

// Alternans: over the last kAlternansBeats beats, the repolarisation time
// (when V first falls below kRepolarisedBelow after its peak, the cycle
// length if it does not; both taken at the integrator's steps) or the peak of V goes up then down, or down then up, by
// more than its tolerance at each change, and the second change is at
// least kAlternansPersistence times the first: an alternation dying out on
// the way to a steady state (after a late first beat, say) is not
// alternans.  Runs of fewer beats are never judged alternans.
inline constexpr int kAlternansBeats = 3;
inline constexpr double kAlternansRepolarisationMs = 5.0;
inline constexpr double kAlternansPeakMv = 2.0;
inline constexpr double kAlternansPersistence = 0.5;

// Sampling instants of the recorded beat, in ms from its stimulus:
// k dt_upstroke below upstroke_window, then upstroke_window + k dt_record
// below bcl.
std::vector<double> record_times(const Protocol& p);

// Paces cells from the resting state; one per thread, since it keeps the
// integrator's workspace.
class Pacer {
 public:
  explicit Pacer(const SolverSettings& settings = {});

  // Writes the last beat at the instants `times` (record_times(p)) into V
  // (mV) and Ca (uM, intracellular calcium), one sample per instant.  A
  // non-finite run leaves them NaN.
  Outcome pace(const Cell& cell, const Protocol& p, std::span<const double> times,
               std::span<double> V, std::span<double> Ca);

 private:
  std::unique_ptr<Integrator> integrator_;
};

}  // namespace lr91

#endif
