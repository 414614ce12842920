// What the simulator needs of a cell model.  The integrators, pacing,
// outcome judging and recording are written once over this; a model is one
// file that fills in a Model and one line in models.cpp that registers it
// (docs/new-model.md has the recipe).
//
// Units: time in ms, V in mV, the stimulus in uA/uF (uA/cm^2 at Cm = 1).
#ifndef CELL_MODEL_H
#define CELL_MODEL_H

#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace cellmodel {

struct StateInfo {
  std::string_view name;
  std::string_view unit;
  // The absolute tolerance of this state is atol * atol_scale: a state that
  // is some 1e-4 of its unit at rest (Cai in mM) is taken in a smaller one.
  double atol_scale = 1.0;
};

// One cell: the model with its scalings and variant bound, computed once.
class Cell {
 public:
  virtual ~Cell() = default;
  // dy/dt at state y under the stimulus current i_stim (negative
  // depolarises).  A state outside the model's domain may give values that
  // are not finite: the integrators retry a shorter step.
  virtual void derivatives(double t, const double* y, double* dydt, double i_stim) const = 0;
};

struct Model {
  std::string_view key;    // as --model takes it
  std::string_view title;  // as simulation.json gives it
  std::span<const StateInfo> states;
  // Scale factors of the model's conductances, 1.0 each in the control
  // cell; the header of the --params file in this order.
  std::span<const std::string_view> parameters;
  // Named variants of the equations or cell types; the first is the default.
  std::span<const std::string_view> variants;
  int v_index;   // mV
  int ca_index;  // intracellular calcium, in units of ca_to_um micromolar
  double ca_to_um;
  double stim_amplitude;  // uA/uF, depolarising: the stimulus current is minus this
  double stim_duration;   // ms, from the start of each cycle
  double rtol, atol;      // the model's own default tolerances
  std::vector<double> (*initial_state)(int variant);
  std::unique_ptr<Cell> (*make_cell)(std::span<const double> scalings, int variant);

  int num_states() const { return static_cast<int>(states.size()); }
  int num_parameters() const { return static_cast<int>(parameters.size()); }
  // The index of a variant's name, -1 if the model has none of that name.
  int variant_index(std::string_view name) const;
};

// The registered models, the default (LR91) first.
std::span<const Model* const> registered_models();
// Null when no registered model has that key.
const Model* find_model(std::string_view key);
const Model& default_model();

}  // namespace cellmodel

#endif
