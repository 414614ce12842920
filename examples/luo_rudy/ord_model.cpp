/*
 * Computes the membrane currents and time derivatives of the ORd ventricular cell model from a
 * flat state array indexed by the state:: constants. One internal pass serves both: currents()
 * runs it without a derivative array and stops once the currents are known, while derivatives()
 * goes on to the gates, CaMK, calcium release and concentrations, which reuse those currents.
 * Nothing is kept between calls, so a result depends on the arguments alone. Around this sit the
 * state tables, the starting values and the conversions between scalings and Params, which depend
 * on element order.
 */
#include "ord_model.h"

#include <cmath>

namespace ord {

// Entry k names state k, so the order must follow the state:: indices. This table and the two
// below are constant expressions and thus ready before dynamic initialisers run; the kStates table
// in ord_cell_model.cpp reads them from one.
const std::array<std::string_view, kNumStates> kStateNames = {
    "V",     "nai",   "nass", "ki",   "kss",  "cai",  "cass", "cansr", "cajsr", "m",   "hf",
    "hs",    "j",     "hsp",  "jp",   "mL",   "hL",   "hLp",  "a",     "iF",    "iS",  "ap",
    "iFp",   "iSp",   "d",    "ff",   "fs",   "fcaf", "fcas", "jca",   "nca",   "ffp", "fcafp",
    "xrf",   "xrs",   "xs1",  "xs2",  "xk1",  "Jrelnp", "Jrelp", "CaMKt"};

namespace {

constexpr std::array<std::string_view, kNumStates> units() {
  std::array<std::string_view, kNumStates> u{};
  for (auto& x : u) x = "1";
  u[state::V] = "mV";
  // Relies on the eight concentrations, nai to cajsr, having consecutive indices.
  for (int k = state::nai; k <= state::cajsr; ++k) u[k] = "mM";
  u[state::Jrelnp] = u[state::Jrelp] = "mM/ms";
  u[state::CaMKt] = "mM";
  return u;
}

// States keep scale 1 except the myoplasmic and subspace calcium and the release fluxes, which are
// far smaller: calcium starts at 1e-4 mM.
constexpr std::array<double, kNumStates> scales() {
  std::array<double, kNumStates> s{};
  for (auto& x : s) x = 1.0;
  s[state::cai] = s[state::cass] = 1e-3;
  s[state::Jrelnp] = s[state::Jrelp] = 1e-3;
  return s;
}

}  // namespace

const std::array<std::string_view, kNumStates> kStateUnits = units();
const std::array<double, kNumStates> kStateScales = scales();

std::string_view cell_type_name(CellType type) {
  switch (type) {
    case CellType::endo: return "endo";
    case CellType::epi: return "epi";
    case CellType::mid: return "mid";
  }
  // Reached when the value matches none of the cases above.
  return "endo";
}

// The match is exact and case-sensitive. Going through cell_type_name keeps the two functions
// inverse to each other.
std::optional<CellType> cell_type_named(std::string_view name) {
  for (CellType t : {CellType::endo, CellType::epi, CellType::mid})
    if (name == cell_type_name(t)) return t;
  return std::nullopt;
}

// The scalings are positional: s[k] must mean the same parameter as element k of scales_of, with
// the cell type last. Changing one order without the other would silently swap conductances.
Params params_from(const std::array<double, kNumParams>& s, CellType celltype) {
  return {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], celltype};
}

std::array<double, kNumParams> scales_of(const Params& p) {
  return {p.GNa, p.GNaL, p.Gto, p.PCa, p.GKr, p.GKs, p.GK1, p.GNaCa, p.PNaK};
}

// The cell type is ignored, so all types start from the same values and drift apart through the
// type factors in evaluate.
std::array<double, kNumStates> initial_state(CellType) {
  std::array<double, kNumStates> y{};
  y[state::V] = -87.5;
  y[state::nai] = y[state::nass] = 7.0;
  y[state::ki] = y[state::kss] = 145.0;
  y[state::cai] = y[state::cass] = 1.0e-4;
  y[state::cansr] = y[state::cajsr] = 1.2;
  // Activation gates start closed, inactivation gates open; m, mL, a, ap,
  // d, nca, xrf, xrs, xs1, xs2, the release fluxes and CaMKt start at 0.
  for (int k : {state::hf, state::hs, state::j, state::hsp, state::jp, state::hL, state::hLp,
                state::iF, state::iS, state::iFp, state::iSp, state::ff, state::fs, state::fcaf,
                state::fcas, state::jca, state::ffp, state::fcafp, state::xk1})
    y[k] = 1.0;
  return y;
}

// The stimulus is not part of this sum; evaluate adds it separately in the voltage equation.
double Currents::total() const {
  return INa + INaL + Ito + ICaL + ICaNa + ICaK + IKr + IKs + IK1 + INaCa_i + INaCa_ss + INaK +
         INab + IKb + IpCa + ICab;
}

// Position carries meaning here, unlike in the sum in total(): ICab comes before IKb, and
// reordering changes which current an index yields.
std::array<double, kNumCurrents> as_array(const Currents& c) {
  return {c.INa,     c.INaL,     c.Ito,  c.ICaL, c.ICaNa, c.ICaK, c.IKr, c.IKs,
          c.IK1,     c.INaCa_i,  c.INaCa_ss, c.INaK, c.INab, c.ICab, c.IKb, c.IpCa};
}

namespace {

// Extracellular concentrations, mM.
constexpr double kNao = 140.0, kCao = 1.8, kKo = 5.4;

constexpr double kR = 8314.0;  // mJ/(mol K)
constexpr double kT = 310.0;   // K
constexpr double kF = 96485.0;  // C/mol
// 8314 * 310 / 96485 is about 26.71; R in mJ rather than J is what makes the result mV.
constexpr double kRTF = kR * kT / kF;  // mV

// Cell geometry, with the paper's 3.14 for pi; volumes in uL, area in cm^2.
constexpr double kL = 0.01, kRad = 0.0011;  // cm
// The factor 1000 turns cm^3 into uL, giving about 3.8e-5 uL.
constexpr double kVcell = 1000 * 3.14 * kRad * kRad * kL;
constexpr double kAgeo = 2 * 3.14 * kRad * kRad + 2 * 3.14 * kRad * kL;
// The membrane area is taken as twice the geometric one. At 1 uF/cm^2 the number is also the
// capacitance in uF, so a current in uA/uF times kAcap / (kF * volume in uL) comes out in mM/ms.
constexpr double kAcap = 2 * kAgeo;
// The four compartments add up to 0.76 of the cell volume; the rest takes no part in the
// equations.
constexpr double kVmyo = 0.68 * kVcell;
constexpr double kVnsr = 0.0552 * kVcell;
constexpr double kVjsr = 0.0048 * kVcell;
constexpr double kVss = 0.02 * kVcell;

// CaMK.
constexpr double kACaMK = 0.05, kBCaMK = 0.00068, kCaMKo = 0.05, kKmCaM = 0.0015;
constexpr double kKmCaMK = 0.15;

// Buffers.
constexpr double kBSRmax = 0.047, kKmBSR = 0.00087, kBSLmax = 1.124, kKmBSL = 0.0087;
constexpr double kCmdnmax = 0.05, kKmcmdn = 0.00238, kTrpnmax = 0.07, kKmtrpn = 0.0005;
constexpr double kCsqnmax = 10.0, kKmcsqn = 0.8;

// x / (e^x - 1): the voltage factor of the GHK flux, which the textbook
// form v F^2/RT (c_i e^zu - c_o) / (e^zu - 1) leaves at 0/0 for V = 0.
double ghk_ratio(double x) { return x == 0.0 ? 1.0 : x / std::expm1(x); }

// z F (c_in e^(z u) - c_out) x/(e^x - 1) with x = z u, u = V F/RT:
// z^2 F^2 V/RT (c_in e^(z u) - c_out)/(e^(z u) - 1), mC/uL per unit permeability.
double ghk_flux(double z, double u, double c_in, double c_out) {
  // At u = 0 this reduces to z F (c_in - c_out). A negative result is an inward flux of positive
  // ions.
  return z * kF * (c_in * std::exp(z * u) - c_out) * ghk_ratio(z * u);
}

// Fraction of CaMK-phosphorylated channels or pumps.
double phosphorylated(double camk_active) { return 1.0 / (1.0 + kKmCaMK / camk_active); }

// The exchanger's current per unit Gncx in one compartment (the paper's
// 15-state model reduced to its four-state steady state), with allosteric
// activation by that compartment's Ca.
double inaca(double v, double na, double ca) {
  constexpr double kna1 = 15.0, kna2 = 5.0, kna3 = 88.12, kasymm = 12.5;
  constexpr double wna = 6.0e4, wca = 6.0e4, wnaca = 5.0e3;
  constexpr double kcaon = 1.5e6, kcaoff = 5.0e3, qna = 0.5224, qca = 0.1670;
  constexpr double KmCaAct = 150.0e-6;
  // Voltage enters the exchanger through these two factors alone; both are 1 at 0 mV.
  const double hca = std::exp(qca * v / kRTF);
  const double hna = std::exp(qna * v / kRTF);
  // h1 to h6 describe binding on the inner side and depend on na; h7 to h12 are their outer
  // counterparts, built from the fixed kNao and with hna inverted.
  const double h1 = 1.0 + na / kna3 * (1.0 + hna);
  const double h2 = (na * hna) / (kna3 * h1);
  const double h3 = 1.0 / h1;
  const double h4 = 1.0 + na / kna1 * (1.0 + na / kna2);
  const double h5 = na * na / (h4 * kna1 * kna2);
  const double h6 = 1.0 / h4;
  const double h7 = 1.0 + kNao / kna3 * (1.0 + 1.0 / hna);
  const double h8 = kNao / (kna3 * hna * h7);
  const double h9 = 1.0 / h7;
  const double h10 = kasymm + 1.0 + kNao / kna1 * (1.0 + kNao / kna2);
  const double h11 = kNao * kNao / (h10 * kna1 * kna2);
  const double h12 = 1.0 / h10;
  const double k1 = h12 * kCao * kcaon;
  const double k2 = kcaoff;
  const double k3p = h9 * wca;
  const double k3pp = h8 * wnaca;
  const double k3 = k3p + k3pp;
  const double k4p = h3 * wca / hca;
  const double k4pp = h2 * wnaca;
  const double k4 = k4p + k4pp;
  const double k5 = kcaoff;
  const double k6 = h6 * ca * kcaon;
  const double k7 = h5 * h2 * wna;
  const double k8 = h8 * h11 * wna;
  // Each x is the unnormalised steady-state weight of one state, a sum of products of three rates.
  // Dividing by their sum makes E1 to E4 add up to 1, so no exchanger state has to be integrated.
  const double x1 = k2 * k4 * (k7 + k6) + k5 * k7 * (k2 + k3);
  const double x2 = k1 * k7 * (k4 + k5) + k4 * k6 * (k1 + k8);
  const double x3 = k1 * k3 * (k7 + k6) + k8 * k6 * (k2 + k3);
  const double x4 = k2 * k8 * (k4 + k5) + k3 * k5 * (k1 + k8);
  const double sum = x1 + x2 + x3 + x4;
  const double E1 = x1 / sum, E2 = x2 / sum, E3 = x3 / sum, E4 = x4 / sum;
  // Half activation lies at ca = 1.5e-4 mM; at 1e-4 mM the factor is 1 / (1 + 1.5^2), about 0.31.
  // The division needs ca to be nonzero.
  const double allo = 1.0 / (1.0 + std::pow(KmCaAct / ca, 2.0));
  const double JncxNa = 3.0 * (E4 * k7 - E1 * k8) + E3 * k4pp - E2 * k3pp;
  const double JncxCa = E2 * k2 - E1 * k1;
  // Fluxes are weighted by ion charge, 1 for Na and 2 for Ca. Three Na against one Ca leave one
  // net charge per cycle, which is why evaluate multiplies this current by 3 for sodium and by 2
  // for calcium.
  return allo * (JncxNa + 2.0 * JncxCa);
}

// The Na/K pump's current per unit Pnak: the paper's Smith-Crampin model.
double inak(double v, double nai, double ki) {
  constexpr double k1p = 949.5, k1m = 182.4, k2p = 687.2, k2m = 39.4;
  constexpr double k3p = 1899.0, k3m = 79300.0, k4p = 639.0, k4m = 40.0;
  constexpr double Knai0 = 9.073, Knao0 = 27.78, delta = -0.1550;
  constexpr double Kki = 0.5, Kko = 0.3582, MgADP = 0.05, MgATP = 9.8, Kmgatp = 1.698e-7;
  constexpr double H = 1.0e-7, eP = 4.2, Khp = 1.698e-7, Knap = 224.0, Kxkur = 292.0;
  // The voltage dependence is split between the inner and outer sodium affinities by delta; as
  // delta is negative, the inner constant falls with rising v while the outer one grows.
  const double Knai = Knai0 * std::exp((delta * v) / (3.0 * kRTF));
  const double Knao = Knao0 * std::exp(((1.0 - delta) * v) / (3.0 * kRTF));
  // Free phosphate: the total eP less what is bound to H, Na and K.
  const double P = eP / (1.0 + H / Khp + nai / Knap + ki / Kxkur);
  // Both powers count the empty binding site once, so 1 is taken off to count it a single time.
  const double in_denominator = std::pow(1.0 + nai / Knai, 3.0) + std::pow(1.0 + ki / Kki, 2.0) - 1.0;
  const double out_denominator =
      std::pow(1.0 + kNao / Knao, 3.0) + std::pow(1.0 + kKo / Kko, 2.0) - 1.0;
  const double a1 = (k1p * std::pow(nai / Knai, 3.0)) / in_denominator;
  const double b1 = k1m * MgADP;
  const double a2 = k2p;
  const double b2 = (k2m * std::pow(kNao / Knao, 3.0)) / out_denominator;
  const double a3 = (k3p * std::pow(kKo / Kko, 2.0)) / out_denominator;
  const double b3 = (k3m * P * H) / (1.0 + MgATP / Kmgatp);
  const double a4 = (k4p * MgATP / Kmgatp) / (1.0 + MgATP / Kmgatp);
  const double b4 = (k4m * std::pow(ki / Kki, 2.0)) / in_denominator;
  // As in inaca, the weights are sums of three-rate products, here from forward rates a1 to a4 and
  // backward rates b1 to b4, normalised below to occupancies.
  const double x1 = a4 * a1 * a2 + b2 * b4 * b3 + a2 * b4 * b3 + b3 * a1 * a2;
  const double x2 = b2 * b1 * b4 + a1 * a2 * a3 + a3 * b1 * b4 + a2 * a3 * b4;
  const double x3 = a2 * a3 * a4 + b3 * b2 * b1 + b2 * b1 * a4 + a3 * a4 * b1;
  const double x4 = b4 * b3 * b2 + a3 * a4 * a1 + b2 * a4 * a1 + b3 * b2 * a1;
  const double sum = x1 + x2 + x3 + x4;
  const double E1 = x1 / sum, E2 = x2 / sum, E3 = x3 / sum, E4 = x4 / sum;
  const double JnakNa = 3.0 * (E1 * a3 - E2 * b3);
  const double JnakK = 2.0 * (E4 * b1 - E3 * a1);
  // The two terms have opposite signs when the pump turns over: 3 Na out and 2 K in leave one net
  // charge. The ion balances in evaluate restore the factors 3 and 2.
  return JnakNa + JnakK;
}

// Relaxation of a gate x towards x_inf with time constant tau.
double relax(double x_inf, double x, double tau) { return (x_inf - x) / tau; }

// One pass over the model: the currents at y and, if dydt is given, every
// derivative.  The one source of both.
void evaluate(const double* y, const Params& p, double i_stim, Currents& I, double* dydt) {
  // Endo needs no flag: it is the fall-through value of each cell-type choice below.
  const bool epi = p.celltype == CellType::epi;
  const bool mid = p.celltype == CellType::mid;

  const double v = y[state::V];
  const double nai = y[state::nai], nass = y[state::nass];
  const double ki = y[state::ki], kss = y[state::kss];
  const double cai = y[state::cai], cass = y[state::cass];
  const double cansr = y[state::cansr], cajsr = y[state::cajsr];
  const double CaMKt = y[state::CaMKt];

  // The logarithms need positive concentrations. The initial state gives ENa = 26.71 ln(140 / 7),
  // about 80 mV, and EK about -87.9 mV, close to the starting voltage of -87.5.
  const double ENa = kRTF * std::log(kNao / nai);
  const double EK = kRTF * std::log(kKo / ki);
  // The slow potassium channel also lets some sodium through, at 0.01833 of the potassium
  // permeability.
  const double EKs = kRTF * std::log((kKo + 0.01833 * kNao) / (ki + 0.01833 * nai));

  // Calcium-bound CaMK is drawn from the part that is not yet trapped. With CaMKt = 0 and cass =
  // 1e-4 it is 0.05 / (1 + 15) = 0.003125, so fCaMK starts at 1 / (1 + 48), about 0.02.
  const double CaMKb = kCaMKo * (1.0 - CaMKt) / (1.0 + kKmCaM / cass);
  const double CaMKa = CaMKb + CaMKt;
  const double fCaMK = phosphorylated(CaMKa);  // the same Km for every target
  const double u = v / kRTF;

  // INa.
  const double mss = 1.0 / (1.0 + std::exp(-(v + 39.57) / 9.871));
  const double tm = 1.0 / (6.765 * std::exp((v + 11.64) / 34.77) +
                           8.552 * std::exp(-(v + 77.42) / 5.955));
  const double hss = 1.0 / (1.0 + std::exp((v + 82.90) / 6.086));
  const double thf = 1.0 / (1.432e-5 * std::exp(-(v + 1.196) / 6.285) +
                            6.149 * std::exp((v + 0.5096) / 20.27));
  const double ths = 1.0 / (0.009794 * std::exp(-(v + 17.95) / 28.05) +
                            0.3343 * std::exp((v + 5.730) / 56.66));
  constexpr double Ahf = 0.99, Ahs = 1.0 - Ahf;
  const double h = Ahf * y[state::hf] + Ahs * y[state::hs];
  const double jss = hss;
  const double tj = 2.038 + 1.0 / (0.02136 * std::exp(-(v + 100.6) / 8.281) +
                                   0.3052 * std::exp((v + 0.9941) / 38.45));
  // Phosphorylation moves the slow inactivation curve 6.2 mV towards negative voltages.
  const double hssp = 1.0 / (1.0 + std::exp((v + 89.1) / 6.086));
  const double thsp = 3.0 * ths;
  // The fast gate hf is shared; just the slow part has a phosphorylated twin, hsp.
  const double hp = Ahf * y[state::hf] + Ahs * y[state::hsp];
  const double tjp = 1.46 * tj;
  const double m = y[state::m];
  const double GNa = 75.0 * p.GNa;
  // The phosphorylated and plain channel populations are mixed with weights that add up to 1. The
  // same blend recurs in INaL, Ito, the ICaL family, SR release and uptake.
  I.INa = GNa * (v - ENa) * m * m * m *
          ((1.0 - fCaMK) * h * y[state::j] + fCaMK * hp * y[state::jp]);

  // INaL.
  const double mLss = 1.0 / (1.0 + std::exp(-(v + 42.85) / 5.264));
  const double tmL = tm;
  const double hLss = 1.0 / (1.0 + std::exp((v + 87.61) / 7.488));
  constexpr double thL = 200.0;
  const double hLssp = 1.0 / (1.0 + std::exp((v + 93.81) / 7.488));
  constexpr double thLp = 3.0 * thL;
  const double GNaL = 0.0075 * (epi ? 0.6 : 1.0) * p.GNaL;
  I.INaL = GNaL * (v - ENa) * y[state::mL] *
           ((1.0 - fCaMK) * y[state::hL] + fCaMK * y[state::hLp]);

  // Ito.
  const double ass = 1.0 / (1.0 + std::exp(-(v - 14.34) / 14.82));
  const double ta = 1.0515 / (1.0 / (1.2089 * (1.0 + std::exp(-(v - 18.4099) / 29.3814))) +
                              3.5 / (1.0 + std::exp((v + 100.0) / 29.3814)));
  const double iss = 1.0 / (1.0 + std::exp((v + 43.94) / 5.711));
  // Speeds up epicardial inactivation and recovery at negative voltages: the factor is near 0.05
  // far below -70 mV, 0.525 at -70 mV and close to 1 at depolarised ones.
  const double delta_epi = epi ? 1.0 - (0.95 / (1.0 + std::exp((v + 70.0) / 5.0))) : 1.0;
  const double tiF = (4.562 + 1.0 / (0.3933 * std::exp(-(v + 100.0) / 100.0) +
                                     0.08004 * std::exp((v + 50.0) / 16.59))) *
                     delta_epi;
  const double tiS = (23.62 + 1.0 / (0.001416 * std::exp(-(v + 96.52) / 59.05) +
                                     1.780e-8 * std::exp((v + 114.1) / 8.079))) *
                     delta_epi;
  // The split between fast and slow inactivation shifts with voltage; at 0 mV the fast part is
  // about 0.80.
  const double AiF = 1.0 / (1.0 + std::exp((v - 213.6) / 151.2));
  const double AiS = 1.0 - AiF;
  const double i = AiF * y[state::iF] + AiS * y[state::iS];
  const double assp = 1.0 / (1.0 + std::exp(-(v - 24.34) / 14.82));
  // Far below rest, under about -140 mV, the second exponential overflows to infinity in double
  // precision; its quotient then becomes 0 and the factor stays at 1.354.
  const double dti_develop =
      1.354 + 1.0e-4 / (std::exp((v - 167.4) / 15.89) + std::exp(-(v - 12.23) / 0.2154));
  const double dti_recover = 1.0 - 0.5 / (1.0 + std::exp((v + 70.0) / 20.0));
  const double tiFp = dti_develop * dti_recover * tiF;
  const double tiSp = dti_develop * dti_recover * tiS;
  const double ip = AiF * y[state::iFp] + AiS * y[state::iSp];
  const double Gto = 0.02 * (epi || mid ? 4.0 : 1.0) * p.Gto;
  I.Ito = Gto * (v - EK) * ((1.0 - fCaMK) * y[state::a] * i + fCaMK * y[state::ap] * ip);

  // ICaL, ICaNa, ICaK.
  const double dss = 1.0 / (1.0 + std::exp(-(v + 3.940) / 4.230));
  const double td = 0.6 + 1.0 / (std::exp(-0.05 * (v + 6.0)) + std::exp(0.09 * (v + 14.0)));
  const double fss = 1.0 / (1.0 + std::exp((v + 19.58) / 3.696));
  const double tff = 7.0 + 1.0 / (0.0045 * std::exp(-(v + 20.0) / 10.0) +
                                  0.0045 * std::exp((v + 20.0) / 10.0));
  const double tfs = 1000.0 + 1.0 / (0.000035 * std::exp(-(v + 5.0) / 4.0) +
                                     0.000035 * std::exp((v + 5.0) / 6.0));
  constexpr double Aff = 0.6, Afs = 1.0 - Aff;
  const double f = Aff * y[state::ff] + Afs * y[state::fs];
  const double fcass = fss;
  const double tfcaf = 7.0 + 1.0 / (0.04 * std::exp(-(v - 4.0) / 7.0) +
                                    0.04 * std::exp((v - 4.0) / 7.0));
  const double tfcas = 100.0 + 1.0 / (0.00012 * std::exp(-v / 3.0) + 0.00012 * std::exp(v / 7.0));
  // The fast share falls from 0.9 at negative voltages to 0.3 at positive ones, passing 0.6 at 10
  // mV.
  const double Afcaf = 0.3 + 0.6 / (1.0 + std::exp((v - 10.0) / 10.0));
  const double Afcas = 1.0 - Afcaf;
  const double fca = Afcaf * y[state::fcaf] + Afcas * y[state::fcas];
  constexpr double tjca = 75.0;
  const double tffp = 2.5 * tff;
  // The slow gates fs and fcas serve both populations; only the fast ones are tracked separately
  // when phosphorylated.
  const double fp = Aff * y[state::ffp] + Afs * y[state::fs];
  const double tfcafp = 2.5 * tfcaf;
  const double fcap = Afcaf * y[state::fcafp] + Afcas * y[state::fcas];
  constexpr double Kmn = 0.002, k2n = 1000.0;
  const double jca = y[state::jca], nca = y[state::nca], d = y[state::d];
  const double km2n = jca * 1.0;
  // Steep in subspace calcium: at cass = 1e-4 and jca = 1 this is 1 / (1000 + 21^4), about 5.1e-6.
  // The first term grows as jca falls, which lowers anca.
  const double anca = 1.0 / (k2n / km2n + std::pow(1.0 + Kmn / cass, 4.0));
  // These driving forces use activities, not plain concentrations: 0.341 for calcium outside, 1
  // for calcium inside, and 0.75 on both sides for sodium and potassium.
  const double PhiCaL = ghk_flux(2.0, u, cass, 0.341 * kCao);
  const double PhiCaNa = ghk_flux(1.0, u, 0.75 * nass, 0.75 * kNao);
  const double PhiCaK = ghk_flux(1.0, u, 0.75 * kss, 0.75 * kKo);
  const double PCa = 0.0001 * (epi ? 1.2 : mid ? 2.5 : 1.0) * p.PCa;
  const double PCap = 1.1 * PCa;
  const double PCaNa = 0.00125 * PCa, PCaK = 3.574e-4 * PCa;
  const double PCaNap = 0.00125 * PCap, PCaKp = 3.574e-4 * PCap;
  // nca is the fraction of channels in the calcium-dependent mode. It shifts the weight from
  // voltage inactivation f to calcium inactivation jca * fca; the three currents share this
  // opening factor.
  const double open_np = d * (f * (1.0 - nca) + jca * fca * nca);
  const double open_p = d * (fp * (1.0 - nca) + jca * fcap * nca);
  I.ICaL = (1.0 - fCaMK) * PCa * PhiCaL * open_np + fCaMK * PCap * PhiCaL * open_p;
  I.ICaNa = (1.0 - fCaMK) * PCaNa * PhiCaNa * open_np + fCaMK * PCaNap * PhiCaNa * open_p;
  I.ICaK = (1.0 - fCaMK) * PCaK * PhiCaK * open_np + fCaMK * PCaKp * PhiCaK * open_p;

  // IKr.
  const double xrss = 1.0 / (1.0 + std::exp(-(v + 8.337) / 6.789));
  const double txrf = 12.98 + 1.0 / (0.3652 * std::exp((v - 31.66) / 3.869) +
                                     4.123e-5 * std::exp(-(v - 47.78) / 20.38));
  const double txrs = 1.865 + 1.0 / (0.06629 * std::exp((v - 34.70) / 7.355) +
                                     1.128e-5 * std::exp(-(v - 29.74) / 25.94));
  const double Axrf = 1.0 / (1.0 + std::exp((v + 54.81) / 38.21));
  const double Axrs = 1.0 - Axrf;
  const double xr = Axrf * y[state::xrf] + Axrs * y[state::xrs];
  // Instantaneous rectification, with no state of its own: the product of two sigmoids that both
  // fall as v rises.
  const double rkr = 1.0 / (1.0 + std::exp((v + 55.0) / 75.0)) * 1.0 /
                     (1.0 + std::exp((v - 10.0) / 30.0));
  const double GKr = 0.046 * (epi ? 1.3 : mid ? 0.8 : 1.0) * p.GKr;
  // The square root is exactly 1 at the present kKo of 5.4 and matters once that constant is
  // changed.
  I.IKr = GKr * std::sqrt(kKo / 5.4) * xr * rkr * (v - EK);

  // IKs.
  const double xs1ss = 1.0 / (1.0 + std::exp(-(v + 11.60) / 8.932));
  const double txs1 = 817.3 + 1.0 / (2.326e-4 * std::exp((v + 48.28) / 17.80) +
                                     0.001292 * std::exp(-(v + 210.0) / 230.0));
  const double xs2ss = xs1ss;
  const double txs2 = 1.0 / (0.01 * std::exp((v - 50.0) / 20.0) +
                             0.0193 * std::exp(-(v + 66.54) / 31.0));
  // Calcium raises the conductance by a factor between 1 and 1.6, about 1.48 at cai = 1e-4. cai
  // must stay positive, since a negative base with the power 1.4 gives NaN.
  const double KsCa = 1.0 + 0.6 / (1.0 + std::pow(3.8e-5 / cai, 1.4));
  const double GKs = 0.0034 * (epi ? 1.4 : 1.0) * p.GKs;
  I.IKs = GKs * KsCa * y[state::xs1] * y[state::xs2] * (v - EKs);

  // IK1.
  const double xk1ss = 1.0 / (1.0 + std::exp(-(v + 2.5538 * kKo + 144.59) / (1.5692 * kKo + 3.8115)));
  const double txk1 = 122.2 / (std::exp(-(v + 127.2) / 20.36) + std::exp((v + 236.8) / 69.33));
  // With kKo = 5.4 the midpoint is -91.76 mV, so the conductance drops as the cell depolarises. A
  // higher kKo moves it to less negative voltages.
  const double rk1 = 1.0 / (1.0 + std::exp((v + 105.8 - 2.6 * kKo) / 9.493));
  const double GK1 = 0.1908 * (epi ? 1.2 : mid ? 1.3 : 1.0) * p.GK1;
  I.IK1 = GK1 * std::sqrt(kKo) * rk1 * y[state::xk1] * (v - EK);

  // INaCa: 80 % of the exchangers face the myoplasm, 20 % the subspace.
  const double Gncx = 0.0008 * (epi ? 1.1 : mid ? 1.4 : 1.0) * p.GNaCa;
  // Both calls use the same kinetics and differ in the sodium and calcium levels of the
  // compartment they face.
  I.INaCa_i = 0.8 * Gncx * inaca(v, nai, cai);
  I.INaCa_ss = 0.2 * Gncx * inaca(v, nass, cass);

  // INaK.
  const double Pnak = 30.0 * (epi ? 0.9 : mid ? 0.7 : 1.0) * p.PNaK;
  I.INaK = Pnak * inak(v, nai, ki);

  // Background currents and the sarcolemmal Ca pump.
  const double xkb = 1.0 / (1.0 + std::exp(-(v - 14.48) / 18.34));
  const double GKb = 0.003 * (epi ? 0.6 : 1.0);
  I.IKb = GKb * xkb * (v - EK);
  constexpr double PNab = 3.75e-10;
  // Sodium enters here as a plain concentration, without the 0.75 used for ICaNa.
  I.INab = PNab * ghk_flux(1.0, u, nai, kNao);
  constexpr double PCab = 2.5e-8;
  I.ICab = PCab * ghk_flux(2.0, u, cai, 0.341 * kCao);
  constexpr double GpCa = 0.0005;
  // The pump saturates at GpCa and runs at half that rate when cai is 0.0005 mM.
  I.IpCa = GpCa * cai / (0.0005 + cai);

  if (!dydt) return;

  // Gates.
  dydt[state::m] = relax(mss, m, tm);
  dydt[state::hf] = relax(hss, y[state::hf], thf);
  dydt[state::hs] = relax(hss, y[state::hs], ths);
  dydt[state::j] = relax(jss, y[state::j], tj);
  dydt[state::hsp] = relax(hssp, y[state::hsp], thsp);
  // Just the time constant differs from j; the steady state jss is the same.
  dydt[state::jp] = relax(jss, y[state::jp], tjp);
  dydt[state::mL] = relax(mLss, y[state::mL], tmL);
  dydt[state::hL] = relax(hLss, y[state::hL], thL);
  dydt[state::hLp] = relax(hLssp, y[state::hLp], thLp);
  dydt[state::a] = relax(ass, y[state::a], ta);
  dydt[state::iF] = relax(iss, y[state::iF], tiF);
  dydt[state::iS] = relax(iss, y[state::iS], tiS);
  dydt[state::ap] = relax(assp, y[state::ap], ta);
  dydt[state::iFp] = relax(iss, y[state::iFp], tiFp);
  dydt[state::iSp] = relax(iss, y[state::iSp], tiSp);
  dydt[state::d] = relax(dss, d, td);
  dydt[state::ff] = relax(fss, y[state::ff], tff);
  dydt[state::fs] = relax(fss, y[state::fs], tfs);
  dydt[state::fcaf] = relax(fcass, y[state::fcaf], tfcaf);
  dydt[state::fcas] = relax(fcass, y[state::fcas], tfcas);
  dydt[state::jca] = relax(fcass, jca, tjca);
  dydt[state::ffp] = relax(fss, y[state::ffp], tffp);
  dydt[state::fcafp] = relax(fcass, y[state::fcafp], tfcafp);
  // Not a relax() form, because the decay rate km2n follows jca. At rest nca settles at anca * k2n
  // / jca, about 0.005 for the values traced above.
  dydt[state::nca] = anca * k2n - nca * km2n;
  dydt[state::xrf] = relax(xrss, y[state::xrf], txrf);
  dydt[state::xrs] = relax(xrss, y[state::xrs], txrs);
  dydt[state::xs1] = relax(xs1ss, y[state::xs1], txs1);
  dydt[state::xs2] = relax(xs2ss, y[state::xs2], txs2);
  dydt[state::xk1] = relax(xk1ss, y[state::xk1], txk1);

  // CaMK.
  dydt[state::CaMKt] = kACaMK * CaMKb * (CaMKb + CaMKt) - kBCaMK * CaMKt;

  // SR release: driven by ICaL, graded by the junctional SR load.
  constexpr double bt = 4.75;
  constexpr double a_rel = 0.5 * bt;
  // The eighth power makes release depend steeply on the load: at cajsr = 1.2 it is 1 + 1.25^8,
  // about 7, and it approaches 1 as the store fills well beyond 1.5 mM.
  const double load = 1.0 + std::pow(1.5 / cajsr, 8.0);
  // Inward ICaL is negative, so the minus sign makes the release target positive.
  const double Jrel_inf = a_rel * (-I.ICaL) / load * (mid ? 1.7 : 1.0);
  // The floor of 0.005 ms keeps relax() from dividing by a vanishing time constant when cajsr runs
  // very low.
  const double tau_rel = std::fmax(bt / (1.0 + 0.0123 / cajsr), 0.005);
  constexpr double btp = 1.25 * bt;
  constexpr double a_relp = 0.5 * btp;
  const double Jrel_infp = a_relp * (-I.ICaL) / load * (mid ? 1.7 : 1.0);
  const double tau_relp = std::fmax(btp / (1.0 + 0.0123 / cajsr), 0.005);
  const double Jrelnp = y[state::Jrelnp], Jrelp = y[state::Jrelp];
  dydt[state::Jrelnp] = relax(Jrel_inf, Jrelnp, tau_rel);
  dydt[state::Jrelp] = relax(Jrel_infp, Jrelp, tau_relp);
  const double Jrel = (1.0 - fCaMK) * Jrelnp + fCaMK * Jrelp;

  // SERCA uptake, leak and transfer to the junctional SR.
  const double up_scale = epi ? 1.3 : 1.0;
  const double Jupnp = up_scale * 0.004375 * cai / (cai + 0.00092);
  // Phosphorylation multiplies the maximum rate by 2.75 and lowers the half-saturation level from
  // 0.00092 to 0.00075 mM.
  const double Jupp = up_scale * 2.75 * 0.004375 * cai / (cai + 0.00092 - 0.00017);
  const double Jleak = 0.0039375 * cansr / 15.0;
  // The leak is already taken off, so Jup is a net flux and turns negative when the leak exceeds
  // uptake.
  const double Jup = (1.0 - fCaMK) * Jupnp + fCaMK * Jupp - Jleak;
  const double Jtr = (cansr - cajsr) / 100.0;

  // Diffusion from the subspace to the myoplasm.
  const double JdiffNa = (nass - nai) / 2.0;
  const double JdiffK = (kss - ki) / 2.0;
  const double Jdiff = (cass - cai) / 0.2;

  // A negative i_stim depolarises the cell, in line with the sign convention that inward currents
  // are negative.
  dydt[state::V] = -(I.total() + i_stim);

  dydt[state::nai] =
      -(I.INa + I.INaL + 3.0 * I.INaCa_i + 3.0 * I.INaK + I.INab) * kAcap / (kF * kVmyo) +
      JdiffNa * kVss / kVmyo;
  // ICaNa and the subspace share of the exchanger act here rather than on nai, and reach the
  // myoplasm by diffusion.
  dydt[state::nass] = -(I.ICaNa + 3.0 * I.INaCa_ss) * kAcap / (kF * kVss) - JdiffNa;
  dydt[state::ki] =
      -(I.Ito + I.IKr + I.IKs + I.IK1 + I.IKb + i_stim - 2.0 * I.INaK) * kAcap / (kF * kVmyo) +
      JdiffK * kVss / kVmyo;
  dydt[state::kss] = -I.ICaK * kAcap / (kF * kVss) - JdiffK;

  const double cmdnmax = kCmdnmax * (epi ? 1.3 : 1.0);
  // Fraction of a calcium change that stays free, with the buffers in instant equilibrium. At cai
  // = 1e-4 the denominator is 1 + 19.3 + 97.2, so about 0.0085 in the non-epicardial cells.
  const double Bcai = 1.0 / (1.0 + cmdnmax * kKmcmdn / std::pow(kKmcmdn + cai, 2.0) +
                             kTrpnmax * kKmtrpn / std::pow(kKmtrpn + cai, 2.0));
  dydt[state::cai] = Bcai * (-(I.IpCa + I.ICab - 2.0 * I.INaCa_i) * kAcap / (2.0 * kF * kVmyo) -
                             Jup * kVnsr / kVmyo + Jdiff * kVss / kVmyo);
  const double Bcass = 1.0 / (1.0 + kBSRmax * kKmBSR / std::pow(kKmBSR + cass, 2.0) +
                              kBSLmax * kKmBSL / std::pow(kKmBSL + cass, 2.0));
  // Calcium carries two charges, hence 2 F. The exchanger has the opposite sign because its inward
  // current takes calcium out. Jrel is per junctional volume and is rescaled by kVjsr / kVss =
  // 0.24.
  dydt[state::cass] = Bcass * (-(I.ICaL - 2.0 * I.INaCa_ss) * kAcap / (2.0 * kF * kVss) +
                               Jrel * kVjsr / kVss - Jdiff);
  dydt[state::cansr] = Jup - Jtr * kVjsr / kVnsr;
  // At cajsr = 1.2 this is 1 / (1 + 8 / 4) = 1/3. The network store cansr has no buffer, so its
  // balance has no such factor.
  const double Bcajsr = 1.0 / (1.0 + kCsqnmax * kKmcsqn / std::pow(kKmcsqn + cajsr, 2.0));
  dydt[state::cajsr] = Bcajsr * (Jtr - Jrel);
}

}  // namespace

Currents currents(const double* y, const Params& p) {
  Currents I{};
  // The zero stimulus has no effect on the result, since i_stim is first used after the early
  // return.
  evaluate(y, p, 0.0, I, nullptr);
  return I;
}

void derivatives(const double* y, double* dydt, const Params& p, double i_stim) {
  // Needs no zeroing here: evaluate assigns each current before total() or a balance reads it.
  Currents I;
  evaluate(y, p, i_stim, I, dydt);
}

}  // namespace ord
