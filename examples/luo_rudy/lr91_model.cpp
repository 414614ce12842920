/*
 * Computes the time derivatives of the eight LR91 state variables from six ionic currents and
 * first-order gate equations. make_cell first turns scale factors and a variant into a Cell of
 * fixed conductances and reversal potentials. derivatives then evaluates currents once per call,
 * takes the voltage rate from their sum, hands the calcium current on to calcium_rate, and feeds
 * the voltage-dependent rates to gate_rate. Nothing is kept between calls: results depend on the
 * arguments alone.
 */
#include "lr91_model.h"

#include <cmath>

namespace lr91 {
namespace {

// Physical constants and the ionic concentrations both variants share.
constexpr double kR = 8314.0;          // mJ/(mol K)
constexpr double kT = 310.0;           // K
constexpr double kF = 96485.0;         // C/mol
// About 26.7 mV: 8314 * 310 / 96485.
constexpr double kRTF = kR * kT / kF;  // mV
constexpr double kNao = 140.0;
constexpr double kKo = 5.4, kKi = 145.0;
constexpr double kPrNaK = 0.01833;  // Na/K permeability ratio of IK

// Maximal conductances, mS/cm^2, apart from GNa.
constexpr double kGsi = 0.09;
constexpr double kGKp = 0.0183;
constexpr double kGb = 0.03921;
constexpr double kEb = -59.87;  // mV

// Rates per ms of one gate: a drives it towards 1, b towards 0; see gate_rate.
struct Rates {
  double a, b;
};

Rates rates_m(double V) {
  const double x = V + 47.13;
  // 0/0 at V = -47.13; the limit is 0.32 / 0.1.
  const double a = std::fabs(x) < 1e-7 ? 3.2 : 0.32 * x / (1.0 - std::exp(-0.1 * x));
  return {a, 0.08 * std::exp(-V / 11.0)};
}

Rates rates_h(double V) {
  // From -40 mV up, a is zero, so h can only decay; rates_j switches at the same voltage.
  if (V >= -40.0) return {0.0, 1.0 / (0.13 * (1.0 + std::exp((V + 10.66) / -11.1)))};
  return {0.135 * std::exp((80.0 + V) / -6.8),
          3.56 * std::exp(0.079 * V) + 3.1e5 * std::exp(0.35 * V)};
}

Rates rates_j(double V) {
  if (V >= -40.0) return {0.0, 0.3 * std::exp(-2.535e-7 * V) / (1.0 + std::exp(-0.1 * (V + 32.0)))};
  return {(-1.2714e5 * std::exp(0.2444 * V) - 3.474e-5 * std::exp(-0.04391 * V)) * (V + 37.78) /
              (1.0 + std::exp(0.311 * (V + 79.23))),
          0.1212 * std::exp(-0.01052 * V) / (1.0 + std::exp(-0.1378 * (V + 40.14)))};
}

Rates rates_d(double V) {
  return {0.095 * std::exp(-0.01 * (V - 5.0)) / (1.0 + std::exp(-0.072 * (V - 5.0))),
          0.07 * std::exp(-0.017 * (V + 44.0)) / (1.0 + std::exp(0.05 * (V + 44.0)))};
}

Rates rates_f(double V) {
  return {0.012 * std::exp(-0.008 * (V + 28.0)) / (1.0 + std::exp(0.15 * (V + 28.0))),
          0.0065 * std::exp(-0.02 * (V + 30.0)) / (1.0 + std::exp(-0.2 * (V + 30.0)))};
}

Rates rates_X(double V) {
  return {0.0005 * std::exp(0.083 * (V + 50.0)) / (1.0 + std::exp(0.057 * (V + 50.0))),
          0.0013 * std::exp(-0.06 * (V + 20.0)) / (1.0 + std::exp(-0.04 * (V + 20.0)))};
}

// Inactivation of IK, instantaneous.
double Xi(double V) {
  // Constant at and below -100 mV, where the formula that follows is not used.
  if (V <= -100.0) return 1.0;
  const double x = V + 77.0;
  // 0/0 at V = -77; (exp(0.04 x) - 1) / x tends to 0.04.
  const double ratio = std::fabs(x) < 1e-7 ? 0.04 : (std::exp(0.04 * x) - 1.0) / x;
  return 2.837 * ratio / std::exp(0.04 * (V + 35.0));
}

// Steady state a / (a + b), applied without a time course. Voltage enters only as the distance
// from e_k1, so the curve shifts with the reversal potential.
double K1_inf(double V, double e_k1) {
  const double u = V - e_k1;
  const double a = 1.02 / (1.0 + std::exp(0.2385 * (u - 59.215)));
  const double b = (0.49124 * std::exp(0.08032 * (u + 5.476)) + std::exp(0.06175 * (u - 594.31))) /
                   (1.0 + std::exp(-0.5143 * (u + 4.753)));
  return a / (a + b);
}

double Kp(double V) { return 1.0 / (1.0 + std::exp((7.488 - V) / 5.98)); }

struct Currents {
  double total, i_si;
};

Currents currents(const State& s, const Cell& c) {
  const double V = s.V;
  // Needs Cai above zero; the logarithm gives no finite value otherwise, and that would reach both
  // the voltage and the calcium rate.
  const double e_si = c.esi_offset - c.esi_slope * std::log(s.Cai);
  const double i_na = c.g_na * s.m * s.m * s.m * s.h * s.j * (V - c.e_na);
  const double i_si = c.g_si * s.d * s.f * (V - e_si);
  const double i_k = c.g_k * s.X * Xi(V) * (V - c.e_k);
  const double i_k1 = c.g_k1 * K1_inf(V, c.e_k1) * (V - c.e_k1);
  const double i_kp = c.g_kp * Kp(V) * (V - c.e_k1);
  const double i_b = c.g_b * (V - kEb);
  // i_si goes out beside the total so that calcium_rate need not compute it again.
  return {i_na + i_si + i_k + i_k1 + i_kp + i_b, i_si};
}

// An inward, negative i_si raises Cai, while the second term pulls it back to 1e-4 mM. With no
// current and Cai = 2e-4 the rate is 0.07 * -1e-4 = -7e-6 mM/ms.
double calcium_rate(const State& s, double i_si) { return -1e-4 * i_si + 0.07 * (1e-4 - s.Cai); }

// Settles at a / (a + b) with time constant 1 / (a + b).
double gate_rate(double y, Rates r) { return r.a * (1.0 - y) - r.b * y; }

}  // namespace

Conductances conductances_from(const std::array<double, kNumConductances>& s) {
  // Filled by position: the order must follow both the struct and kConductanceNames.
  return {s[0], s[1], s[2], s[3], s[4], s[5]};
}

std::array<double, kNumStates> to_array(const State& s) {
  return {s.V, s.m, s.h, s.j, s.d, s.f, s.X, s.Cai};
}

State from_array(const double* y) { return {y[0], y[1], y[2], y[3], y[4], y[5], y[6], y[7]}; }

const char* variant_name(Variant variant) { return variant == Variant::paper ? "paper" : "later"; }

std::optional<Variant> variant_named(std::string_view name) {
  for (const Variant v : {Variant::paper, Variant::later})
    if (name == variant_name(v)) return v;
  return std::nullopt;
}

Cell make_cell(const Conductances& g, Variant variant) {
  const bool paper = variant == Variant::paper;
  const double nai = paper ? 18.0 : 10.0;
  const double g_na_max = paper ? 23.0 : 16.0;
  // later: 7.7 - 13.0287 ln(Cai / Cao), the paper's expression with Cai
  // taken relative to Cao = 1.8 mM.
  const double esi_slope = 13.0287;
  // ln(Cai / 1.8) is ln(Cai) - ln(1.8), so the constant part moves into the offset, about 15.36
  // mV, and currents can use one formula for both variants.
  const double esi_offset = paper ? 7.7 : 7.7 + esi_slope * std::log(1.8);
  // Equals 1 at the present kKo of 5.4 mM; it only matters if that constant changes.
  const double scale_k = std::sqrt(kKo / 5.4);
  // Positional, in the order of Cell's fields. The first reversal potential, e_na, comes to about
  // 54.8 mV for paper and 70.5 mV for later.
  return {
      g.g_na * g_na_max,
      g.g_si * kGsi,
      g.g_k * (0.282 * scale_k),
      g.g_k1 * (0.6047 * scale_k),
      g.g_kp * kGKp,
      g.g_b * kGb,
      kRTF * std::log(kNao / nai),
      kRTF * std::log((kKo + kPrNaK * kNao) / (kKi + kPrNaK * nai)),
      kRTF * std::log(kKo / kKi),
      esi_offset,
      esi_slope,
  };
}

State resting_state() {
  return {-84.5286, 0.0017, 0.9832, 0.995484, 0.000003, 1.0, 0.0057, 0.0002};
}

double ionic_current(const State& s, const Cell& c) { return currents(s, c).total; }

State derivatives(const State& s, const Cell& c, double i_stim) {
  const Currents i = currents(s, c);
  const double V = s.V;
  // With Cm = 1 uF/cm^2 the current in uA/cm^2 is already a rate in mV/ms, so there is no
  // division.
  return {-(i.total + i_stim),          gate_rate(s.m, rates_m(V)), gate_rate(s.h, rates_h(V)),
          gate_rate(s.j, rates_j(V)),   gate_rate(s.d, rates_d(V)), gate_rate(s.f, rates_f(V)),
          gate_rate(s.X, rates_X(V)),   calcium_rate(s, i.i_si)};
}

bool is_finite(const State& s) {
  return std::isfinite(s.V) && std::isfinite(s.m) && std::isfinite(s.h) && std::isfinite(s.j) &&
         std::isfinite(s.d) && std::isfinite(s.f) && std::isfinite(s.X) && std::isfinite(s.Cai);
}

}  // namespace lr91
