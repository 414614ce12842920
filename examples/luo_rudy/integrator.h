// Integrating the cell model over stretches of constant stimulus: CVODE's
// BDF method with a dense Newton solver.
#ifndef LR91_INTEGRATOR_H
#define LR91_INTEGRATOR_H

#include <memory>

#include "lr91_model.h"

namespace lr91 {

// Relative tolerance, and the absolute one of V (mV), the gates and Cai
// taken in uM.
struct SolverSettings {
  double rtol = 1e-6;
  double atol = 1e-6;
};

// Sees V and Cai (mM) at the end of every internal step.
class StepWatch {
 public:
  virtual void step(double t, double V, double Cai) = 0;

 protected:
  ~StepWatch() = default;
};

class Integrator {
 public:
  virtual ~Integrator() = default;
  // Starts from state s at time t under the stimulus i_stim, which holds
  // until t_stop: the right-hand side is discontinuous there.  `watch`, if
  // not null, sees every step until the next start.
  virtual void start(const Cell& cell, double i_stim, double t, const State& s, double t_stop,
                     StepWatch* watch) = 0;
  // The state at t, later than the previous instant and at most t_stop.
  // False when the integration failed.
  virtual bool advance(double t, State& s) = 0;
};

// One per thread: an integrator keeps its workspace between cells.
std::unique_ptr<Integrator> make_integrator(const SolverSettings& settings);

}  // namespace lr91

#endif
