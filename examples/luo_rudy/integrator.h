// Integrating a cell model over stretches of constant stimulus.
#ifndef LR91_INTEGRATOR_H
#define LR91_INTEGRATOR_H

#include <memory>
#include <optional>
#include <string_view>

#include "cell_model.h"

namespace lr91 {

enum class Method {
  cvode,  // CVODE's variable-order BDF with a dense Newton solver: the reference
  ndf,    // ndf_integrator.cpp: the default, some 3.5 times faster than CVODE on LR91
};
const char* method_name(Method method);
std::optional<Method> method_named(std::string_view name);
// As simulation.json names the solver.
const char* method_title(Method method);

// Relative tolerance, and the absolute one, scaled for each state by the
// model's atol_scale (LR91: V in mV, the gates, and Cai taken in uM).
struct SolverSettings {
  double rtol = 1e-6;
  double atol = 1e-6;
  Method method = Method::ndf;
  // A cell whose judged beats are borderline (outcome_rule.h) is paced
  // again at this times both tolerances; 0: never.
  double recheck_factor = 0.01;
};

// Sees V (mV) and Ca (uM) at the end of every internal step.
class StepWatch {
 public:
  virtual void step(double t, double V, double Ca_um) = 0;

 protected:
  ~StepWatch() = default;
};

class Integrator {
 public:
  virtual ~Integrator() = default;
  // Before each cell: forgets what an earlier cell left (step sizes), so
  // that a cell's result does not depend on which cells came before.
  virtual void reset() {}
  // Starts from state y at time t under the stimulus i_stim, which holds
  // until t_stop: the right-hand side is discontinuous there.  `watch`, if
  // not null, sees every step until the next start.
  virtual void start(const cellmodel::Cell& cell, double i_stim, double t, const double* y,
                     double t_stop, StepWatch* watch) = 0;
  // The state at t, later than the previous instant and at most t_stop,
  // into y.  False when the integration failed or the state is not finite.
  virtual bool advance(double t, double* y) = 0;
};

// One per thread: an integrator keeps its workspace between cells.
std::unique_ptr<Integrator> make_integrator(const cellmodel::Model& model,
                                            const SolverSettings& settings);
std::unique_ptr<Integrator> make_cvode(const cellmodel::Model& model,
                                       const SolverSettings& settings);
std::unique_ptr<Integrator> make_ndf(const cellmodel::Model& model, const SolverSettings& settings);

}  // namespace lr91

#endif
