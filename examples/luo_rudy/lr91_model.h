// Luo-Rudy 1991 guinea-pig ventricular cell model (phase-1 LR model):
// INa, the slow inward current Isi with intracellular calcium, the
// time-dependent IK, IK1, the plateau IKp and the background current Ib.
//
// Units: time in ms, V in mV, currents in uA/cm^2, Cm = 1 uF/cm^2,
// concentrations in mM.
#ifndef LR91_MODEL_H
#define LR91_MODEL_H

#include <array>
#include <optional>
#include <string_view>

namespace lr91 {

// Scale factors of the maximal conductances; 1.0 everywhere is the
// control cell.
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

// Which constants the model uses.
//   paper: the 1991 paper's, GNa = 23 mS/cm^2, Nai = 18 mM,
//          Esi = 7.7 - 13.0287 ln(Cai).
//   later: the variant in wide circulation since, GNa = 16 mS/cm^2,
//          Nai = 10 mM, Esi = 7.7 - 13.0287 ln(Cai / Cao), Cao = 1.8 mM.
enum class Variant { paper, later };

// "paper" or "later", as the command lines take them and simulation.json
// gives them; none for any other name.
const char* variant_name(Variant variant);
std::optional<Variant> variant_named(std::string_view name);

inline constexpr int kNumStates = 8;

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

std::array<double, kNumStates> to_array(const State& s);
State from_array(const double* y);

// The constants of one cell: its variant's reversal potentials and its
// scaled maximal conductances, computed once.
struct Cell {
  double g_na, g_si, g_k, g_k1, g_kp, g_b;  // mS/cm^2
  double e_na, e_k, e_k1;                   // mV
  double esi_offset, esi_slope;             // Esi = offset - slope ln(Cai)
};

Cell make_cell(const Conductances& scales, Variant variant = Variant::paper);

// The quiescent state the model is usually started from.
State resting_state();

// Membrane current, without the stimulus.
double ionic_current(const State& s, const Cell& c);

// Time derivatives of every state variable under the stimulus i_stim
// (negative depolarises).
State derivatives(const State& s, const Cell& c, double i_stim);

bool is_finite(const State& s);

}  // namespace lr91

#endif
