// O'Hara-Rudy 2011 (ORd) human ventricular cell model: 41 states, the
// CaMK-dependent formulation with its trapped fraction CaMKt and the
// phosphorylated gates, for endocardial, epicardial and M cells.
//
// O'Hara T, Virag L, Varro A, Rudy Y. Simulation of the undiseased human
// cardiac ventricular action potential: model formulation and experimental
// validation. PLoS Comput Biol 7(5): e1002061, 2011.
//
// Units: time in ms, V in mV, concentrations in mM, currents in uA/uF
// (Cm = 1 uF/cm^2), fluxes in mM/ms.
#ifndef ORD_MODEL_H
#define ORD_MODEL_H

#include <array>
#include <optional>
#include <string_view>

namespace ord {

inline constexpr int kNumStates = 41;

// The state vector's order, that of the authors' code.
namespace state {
enum : int {
  V, nai, nass, ki, kss, cai, cass, cansr, cajsr,  // potential and concentrations
  m, hf, hs, j, hsp, jp,                           // INa, with its phosphorylated gates
  mL, hL, hLp,                                     // INaL
  a, iF, iS, ap, iFp, iSp,                         // Ito
  d, ff, fs, fcaf, fcas, jca, nca, ffp, fcafp,     // ICaL
  xrf, xrs,                                        // IKr
  xs1, xs2,                                        // IKs
  xk1,                                             // IK1
  Jrelnp, Jrelp,                                   // SR release, without and with CaMK
  CaMKt,                                           // trapped CaMK
};
}  // namespace state

inline constexpr int kV = state::V;
inline constexpr int kCai = state::cai;

extern const std::array<std::string_view, kNumStates> kStateNames;
extern const std::array<std::string_view, kNumStates> kStateUnits;

// A typical magnitude of each state, for absolute tolerances: the calcium
// concentrations are some 1e-4 mM and the release fluxes smaller still, so
// they are taken in uM (and uM/ms); everything else in its own unit.
extern const std::array<double, kNumStates> kStateScales;

enum class CellType { endo, epi, mid };

// "endo", "epi" or "mid"; none for any other name.
std::string_view cell_type_name(CellType type);
std::optional<CellType> cell_type_named(std::string_view name);

// Scale factors of the maximal conductances, permeabilities and transport
// rates, named as in the paper; 1.0 everywhere is the control cell.  PCa
// scales the whole L-type channel (its Na and K parts too), GNaCa both
// exchanger compartments.
struct Params {
  double GNa = 1.0;
  double GNaL = 1.0;
  double Gto = 1.0;
  double PCa = 1.0;
  double GKr = 1.0;
  double GKs = 1.0;
  double GK1 = 1.0;
  double GNaCa = 1.0;
  double PNaK = 1.0;
  CellType celltype = CellType::endo;
};

inline constexpr int kNumParams = 9;
inline constexpr std::array<std::string_view, kNumParams> kParamNames = {
    "GNa", "GNaL", "Gto", "PCa", "GKr", "GKs", "GK1", "GNaCa", "PNaK"};

// The scalings in kParamNames' order.
Params params_from(const std::array<double, kNumParams>& scales, CellType celltype = CellType::endo);
std::array<double, kNumParams> scales_of(const Params& p);

// The paper's stimulus, at the start of each cycle.
inline constexpr double kStimAmplitude = -80.0;  // uA/uF
inline constexpr double kStimDuration = 0.5;     // ms

// The published model's default initial state (the same for every cell
// type): far from the paced steady state, which takes hundreds of beats.
std::array<double, kNumStates> initial_state(CellType type = CellType::endo);

// Every membrane current at one state, uA/uF.
struct Currents {
  double INa, INaL, Ito, ICaL, ICaNa, ICaK, IKr, IKs, IK1;
  double INaCa_i, INaCa_ss, INaK, INab, ICab, IKb, IpCa;

  // Their sum, the ionic current that dV/dt answers (without the stimulus).
  double total() const;
};

inline constexpr int kNumCurrents = 16;
inline constexpr std::array<std::string_view, kNumCurrents> kCurrentNames = {
    "INa",      "INaL",     "Ito",  "ICaL", "ICaNa", "ICaK", "IKr", "IKs",
    "IK1",      "INaCa_i",  "INaCa_ss", "INaK", "INab", "ICab", "IKb", "IpCa"};
std::array<double, kNumCurrents> as_array(const Currents& c);

Currents currents(const double* y, const Params& p);

// dy/dt at state y under the stimulus i_stim (uA/uF, negative
// depolarises; it is carried by K+, as in the paper).  Not finite where a
// trial state leaves the model's domain: nai or ki at or below 0, cai below 0.
void derivatives(const double* y, double* dydt, const Params& p, double i_stim);

// The same, for integrators that pass the time: the model is autonomous.
inline void derivatives(double /*t*/, const double* y, double* dydt, const Params& p,
                        double i_stim) {
  derivatives(y, dydt, p, i_stim);
}

}  // namespace ord

#endif
