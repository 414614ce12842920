// Pacing one cell of a model at a fixed cycle length, for a given number of beats
// or until steady, and recording its last beats.
#ifndef LR91_PACING_H
#define LR91_PACING_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "cell_model.h"
#include "integrator.h"
#include "outcome_rule.h"

namespace lr91 {

struct Protocol {
  double bcl = 1000.0;     // cycle length, ms
  int beats = 5;           // paced beats; with auto_beats, the most allowed
  double dt_record = 0.5;  // sampling interval of the recording, ms
  // The upstroke lasts about a millisecond: the first upstroke_window ms of
  // each recorded beat are sampled every dt_upstroke ms instead (0: no
  // finer sampling).
  double dt_upstroke = 0.01;
  double upstroke_window = 10.0;
  double stim_amplitude = 80.0;  // uA/cm^2, depolarising; see for_model
  double stim_duration = 0.5;    // ms, starting at the beginning of each cycle
  int recorded_beats = 1;        // the last ones, one after the other
  // S1-S2: when positive, the S2 stimulus comes this many ms after the
  // last S1 stimulus, cutting that beat short; the S2 beat (of bcl ms) is
  // the recorded one.  The S1 beats are judged as usual; then an S2 beat
  // that does not answer is no response, one that ends depolarised not
  // repolarised.
  double s2_interval = 0.0;
  // Pacing until steady (see steady()): over steady_window changes, within
  // steady_tolerance, after at least kFewestAutoBeats beats; then the
  // recorded beats.
  bool auto_beats = false;
  int steady_window = 5;
  Tolerances steady_tolerance = steady_tolerances(1000.0);
};

// The default protocol with the model's own stimulus.
Protocol for_model(const cellmodel::Model& model);

struct Paced {
  Outcome outcome;
  int beats;  // paced, the recorded ones included
  bool borderline = false;  // see borderline(): at the tolerance that gave this outcome
  bool rechecked = false;   // solved again at the tighter tolerances, which gave this
  bool changed = false;     // and the first solve's outcome was another
};

// Sampling instants of one recorded beat, in ms from its stimulus:
// k dt_upstroke below upstroke_window, then upstroke_window + k dt_record
// below bcl.
std::vector<double> record_times(const Protocol& p);
// Those of all recorded beats, in ms from the first one's stimulus.
std::vector<double> recording_times(const Protocol& p);

// Paces cells of one model from its initial state; one per thread, since
// it keeps the integrator's workspace.
class Pacer {
 public:
  explicit Pacer(const SolverSettings& settings = {},
                 const cellmodel::Model& model = cellmodel::default_model(), int variant = 0);

  // Writes the recorded beats, each at the instants `times`
  // (record_times(p)), into V (mV) and Ca (uM, intracellular calcium), one
  // after the other.  A solver failure leaves them NaN.  A borderline cell
  // is paced again at recheck_factor times the tolerances, and that run's
  // outcome and beats are the ones given.
  Paced pace(const cellmodel::Cell& cell, const Protocol& p, std::span<const double> times,
             std::span<double> V, std::span<double> Ca);

 private:
  Paced pace_with(Integrator& integrator, const cellmodel::Cell& cell, const Protocol& p,
                  std::span<const double> times, std::span<double> V, std::span<double> Ca);

  const cellmodel::Model& model_;
  SolverSettings settings_;
  std::vector<double> initial_;
  std::unique_ptr<Integrator> integrator_, recheck_;
};

}  // namespace lr91

#endif
