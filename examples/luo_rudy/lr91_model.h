// Luo-Rudy 1991 guinea-pig ventricular cell model (phase-1 LR model):
// INa, the slow inward current Isi with intracellular calcium, the
// time-dependent IK, IK1, the plateau IKp and the background current Ib.
//
// Units: time in ms, V in mV, currents in uA/cm^2, Cm = 1 uF/cm^2,
// concentrations in mM.
#ifndef LR91_MODEL_H
#define LR91_MODEL_H

#include <array>
#include <string_view>

namespace lr91 {

// Scale factors of the maximal conductances; 1.0 everywhere is the
// published control cell.
struct Conductances {
  double g_na = 1.0;
  double g_si = 1.0;
  double g_k = 1.0;
  double g_k1 = 1.0;
  double g_kp = 1.0;
  double g_b = 1.0;
};

inline constexpr int kNumConductances = 6;
inline constexpr std::array<std::string_view, kNumConductances> kConductanceNames = {
    "GNa", "Gsi", "GK", "GK1", "GKp", "Gb"};

Conductances conductances_from(const std::array<double, kNumConductances>& scales);

struct State {
  double V;    // membrane potential
  double m;    // INa activation
  double h;    // INa fast inactivation
  double j;    // INa slow inactivation
  double d;    // Isi activation
  double f;    // Isi inactivation
  double X;    // IK activation
  double Cai;  // intracellular calcium
};

// The quiescent state the model is usually started from.
State resting_state();

// Membrane current, without the stimulus.
double ionic_current(const State& s, const Conductances& g);

// One step of length dt with the stimulus current i_stim (negative
// depolarises): Rush-Larsen exponential updates for the gates, forward
// Euler for V and Cai, all from the state at the start of the step.
// Returns dV/dt at the start of the step.
double step(State& s, const Conductances& g, double i_stim, double dt);

// dV/dt of the state under the stimulus i_stim.
double voltage_rate(const State& s, const Conductances& g, double i_stim);

bool is_finite(const State& s);

}  // namespace lr91

#endif
