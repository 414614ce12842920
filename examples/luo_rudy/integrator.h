// Integrators of the cell model over stretches of constant stimulus.
#ifndef LR91_INTEGRATOR_H
#define LR91_INTEGRATOR_H

#include <memory>

#include "lr91_model.h"

namespace lr91 {

enum class Solver { cvode, rush_larsen };

struct SolverSettings {
  Solver solver = Solver::cvode;
  // CVODE (BDF, dense Newton): relative and absolute tolerances.
  double rtol = 1e-5;
  double atol = 1e-7;
  // Rush-Larsen: the step keeps |dV/dt| dt at most max_dv_mv, within
  // [dt_min_ms, dt_max_ms].
  double max_dv_mv = 0.1;
  double dt_min_ms = 0.001;
  double dt_max_ms = 0.1;
};

class Integrator {
 public:
  virtual ~Integrator() = default;
  // Starts from state s at time t under the stimulus i_stim, which holds
  // until t_stop: the right-hand side is discontinuous there.
  virtual void start(const Cell& cell, double i_stim, double t, const State& s,
                     double t_stop) = 0;
  // The state at t, later than the previous instant and at most t_stop.
  // False when the integration failed.
  virtual bool advance(double t, State& s) = 0;
};

// One per thread: an integrator keeps its workspace between cells.
std::unique_ptr<Integrator> make_integrator(const SolverSettings& settings);

}  // namespace lr91

#endif
