// A lean variable-order integrator for small stiff cell models: the
// numerical differentiation formulas of orders 1 to 5 in backward
// differences, with a quasi-constant step (Shampine and Reichelt, "The
// MATLAB ODE suite", SIAM J. Sci. Comput. 18, 1997).
//
// Why it exists: on LR91 (8 states) over 80 % of CVODE's time is its own
// machinery (vector operations through function pointers, its solver
// layers), not the model.  This takes steps of the same kind (implicit
// multistep, orders up to 5, a simplified Newton iteration with a kept
// difference-quotient Jacobian) on plain arrays.  CVODE stays the
// reference: --integrator cvode.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "integrator.h"

namespace lr91 {

namespace {

constexpr int kMaxOrder = 5;
// G_k = 1 + 1/2 + ... + 1/k, and the NDF's kappa_k (order 5 is the BDF).
constexpr double kG[kMaxOrder + 1] = {0.0, 1.0, 1.5, 11.0 / 6.0, 25.0 / 12.0, 137.0 / 60.0};
constexpr double kKappa[kMaxOrder + 1] = {0.0, -0.1850, -1.0 / 9.0, -0.0823, -0.0415, 0.0};

double inv_g_alpha(int k) { return 1.0 / (kG[k] * (1.0 - kKappa[k])); }
// The local error is about this times the last difference.
double error_constant(int k) { return kKappa[k] * kG[k] + 1.0 / (k + 1); }

constexpr int kMostNewton = 4;
// Measured on LR91 populations: refreshing by age and V alone costs fewer
// right-hand sides than waiting for the iteration to fail (5 beats of the
// control cell: 5,100 with refreshes every 50 steps or 20 mV, 8,900 every
// 10 steps or 2 mV, and over 400,000 when refreshed only on failure).
constexpr int kJacobianAge = 20;           // accepted steps
constexpr double kJacobianVoltage = 20.0;  // mV
constexpr int kMostSteps = 100000;  // per stretch, as CVODE's limit

class Ndf final : public Integrator {
 public:
  Ndf(const cellmodel::Model& model, const SolverSettings& s)
      : n_(model.num_states()), v_(model.v_index), ca_(model.ca_index), ca_to_um_(model.ca_to_um),
        rtol_(s.rtol), atol_(n_), w_(n_), y_(n_), ynew_(n_), f_(n_), psi_(n_), del_(n_),
        dkp1_(n_), probe_(n_), fprobe_(n_), dif_((kMaxOrder + 2) * n_),
        step_dif_(kMaxOrder * n_), J_(n_ * n_),
        lu_(n_ * n_), pivot_(n_) {
    for (int i = 0; i < n_; ++i)
      atol_[i] = s.atol * model.states[static_cast<std::size_t>(i)].atol_scale;
  }

  void reset() override { have_jacobian_ = false; }

  void start(const cellmodel::Cell& cell, double i_stim, double t, const double* y, double t_stop,
             StepWatch* watch) override {
    cell_ = &cell;
    i_stim_ = i_stim;
    watch_ = watch;
    t_ = t;
    stop_ = t_stop;
    std::copy(y, y + n_, y_.begin());
    ok_ = evaluate(t_, y_.data(), f_.data());
    if (!ok_) return;
    if (!have_jacobian_ && !(ok_ = refresh_jacobian())) return;
    // Order 1 from the slope alone: the right-hand side is discontinuous
    // at t, so no earlier difference holds.
    weights(y_.data(), y_.data());
    const double left = stop_ - t_;
    double h = left;
    const double rh = 1.25 * norm(f_.data()) * std::sqrt(rtol_);
    if (h * rh > 1.0) h = 1.0 / rh;
    k_ = 1;
    h_ = std::max(h, hmin());
    std::fill(dif_.begin(), dif_.end(), 0.0);
    for (int i = 0; i < n_; ++i) dif_[i] = h_ * f_[i];
    constant_steps_ = 0;
    lu_for_ = -1.0;
    step_h_ = h_;
    step_k_ = 0;
  }

  bool advance(double t, double* y) override {
    if (!ok_) return false;
    for (int steps = 0; t_ < t; ++steps)
      if (steps == kMostSteps || !step()) return ok_ = false;
    if (t == t_) {
      std::copy(y_.begin(), y_.end(), y);
    } else {
      // The interpolant of the last step, in its differences.
      const double s = (t - t_) / step_h_;
      for (int i = 0; i < n_; ++i) y[i] = y_[i];
      double c = 1.0;
      for (int j = 1; j <= step_k_; ++j) {
        c *= (s + j - 1) / j;
        for (int i = 0; i < n_; ++i) y[i] += c * step_dif_[(j - 1) * n_ + i];
      }
    }
    for (int i = 0; i < n_; ++i)
      if (!std::isfinite(y[i])) return ok_ = false;
    return true;
  }

 private:
  double hmin() const { return 16.0 * 2.220446049250313e-16 * std::max(1.0, std::fabs(t_)); }

  bool evaluate(double t, const double* y, double* dydt) const {
    cell_->derivatives(t, y, dydt, i_stim_);
    for (int i = 0; i < n_; ++i)
      if (!std::isfinite(dydt[i])) return false;
    return true;
  }

  // Error weights: the tolerance at the larger of the two states.
  void weights(const double* a, const double* b) {
    for (int i = 0; i < n_; ++i)
      w_[i] = 1.0 / (atol_[i] + rtol_ * std::max(std::fabs(a[i]), std::fabs(b[i])));
  }
  // Largest weighted component: 1 is the tolerance.
  double norm(const double* x) const {
    double m = 0.0;
    for (int i = 0; i < n_; ++i) m = std::max(m, std::fabs(x[i] * w_[i]));
    return m;
  }

  // Difference quotients at (t_, y_), whose slope f_ is known.
  bool refresh_jacobian() {
    constexpr double kRoot = 1.4901161193847656e-08;  // sqrt(DBL_EPSILON)
    probe_ = y_;
    for (int j = 0; j < n_; ++j) {
      probe_[j] = y_[j] + kRoot * std::max(std::fabs(y_[j]), atol_[j] / rtol_);
      const double step = probe_[j] - y_[j];
      if (!evaluate(t_, probe_.data(), fprobe_.data())) return false;
      for (int i = 0; i < n_; ++i) J_[i * n_ + j] = (fprobe_[i] - f_[i]) / step;
      probe_[j] = y_[j];
    }
    have_jacobian_ = true;
    have_rate_ = false;
    steps_since_jacobian_ = 0;
    jacobian_V_ = y_[v_];
    jacobian_current_ = true;
    lu_for_ = -1.0;
    return true;
  }

  // LU with partial pivoting of I - c J.  False when singular.
  bool factor(double c) {
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < n_; ++j) lu_[i * n_ + j] = (i == j ? 1.0 : 0.0) - c * J_[i * n_ + j];
    for (int col = 0; col < n_; ++col) {
      int p = col;
      for (int r = col + 1; r < n_; ++r)
        if (std::fabs(lu_[r * n_ + col]) > std::fabs(lu_[p * n_ + col])) p = r;
      pivot_[col] = p;
      if (!(lu_[p * n_ + col] != 0.0)) return false;
      if (p != col)
        for (int j = 0; j < n_; ++j) std::swap(lu_[col * n_ + j], lu_[p * n_ + j]);
      const double inv = 1.0 / lu_[col * n_ + col];
      for (int r = col + 1; r < n_; ++r) {
        const double m = lu_[r * n_ + col] * inv;
        lu_[r * n_ + col] = m;
        if (m != 0.0)
          for (int j = col + 1; j < n_; ++j) lu_[r * n_ + j] -= m * lu_[col * n_ + j];
      }
    }
    lu_for_ = c;
    return true;
  }

  void solve(double* b) const {
    for (int c = 0; c < n_; ++c) {
      if (pivot_[c] != c) std::swap(b[c], b[pivot_[c]]);
      for (int r = c + 1; r < n_; ++r) b[r] -= lu_[r * n_ + c] * b[c];
    }
    for (int r = n_ - 1; r >= 0; --r) {
      double s = b[r];
      for (int j = r + 1; j < n_; ++j) s -= lu_[r * n_ + j] * b[j];
      b[r] = s / lu_[r * n_ + r];
    }
  }

  // The differences of the interpolant at steps of h instead of h_: the
  // interpolant's values at t_ - m h, differenced again.
  void change_step(double h) {
    if (h == h_) return;
    const double rho = h / h_;
    std::array<std::array<double, kMaxOrder + 1>, kMaxOrder + 1> M{};  // M[old j][new j]
    for (int jn = 1; jn <= k_; ++jn)
      for (int m = 0; m <= jn; ++m) {
        double binom = 1.0;  // (-1)^m C(jn, m)
        for (int q = 0; q < m; ++q) binom = binom * (jn - q) / (q + 1);
        if (m % 2) binom = -binom;
        const double s = -m * rho;
        double c = 1.0;
        for (int jo = 1; jo <= k_; ++jo) {
          c *= (s + jo - 1) / jo;
          M[jo][jn] += binom * c;
        }
      }
    std::array<double, kMaxOrder + 1> old{};
    for (int i = 0; i < n_; ++i) {
      for (int j = 1; j <= k_; ++j) old[j] = dif_[(j - 1) * n_ + i];
      for (int jn = 1; jn <= k_; ++jn) {
        double s = 0.0;
        for (int jo = 1; jo <= k_; ++jo) s += old[jo] * M[jo][jn];
        dif_[(jn - 1) * n_ + i] = s;
      }
    }
    h_ = h;
    constant_steps_ = 0;
  }

  // One accepted step from t_, at most to stop_.
  bool step() {
    int failures = 0;
    for (;;) {
      const double left = stop_ - t_;
      if (1.1 * h_ >= left) change_step(left);
      if (!(h_ >= hmin())) return false;
      // A Jacobian of a state far from this one slows or stalls the
      // iteration on the fast gates without failing it: refresh it by age
      // and by the change of V.
      if (steps_since_jacobian_ >= kJacobianAge || std::fabs(y_[v_] - jacobian_V_) > kJacobianVoltage) {
        if (!evaluate(t_, y_.data(), f_.data()) || !refresh_jacobian()) return false;
      }
      const double c = h_ * inv_g_alpha(k_);
      if (c != lu_for_ && !factor(c)) return false;

      // Predict, then correct by a simplified Newton iteration.
      for (int i = 0; i < n_; ++i) {
        double yp = y_[i], psi = 0.0;
        for (int j = 1; j <= k_; ++j) {
          yp += dif_[(j - 1) * n_ + i];
          psi += dif_[(j - 1) * n_ + i] * kG[j];
        }
        ynew_[i] = yp;
        psi_[i] = psi * inv_g_alpha(k_);
        dkp1_[i] = 0.0;
      }
      weights(y_.data(), ynew_.data());
      const double t_new = left == h_ ? stop_ : t_ + h_;
      bool converged = false;
      double rate = 0.0, last = 0.0;
      bool have_rate = false;
      for (int iter = 0; iter < kMostNewton; ++iter) {
        if (!evaluate(t_new, ynew_.data(), fprobe_.data())) break;
        for (int i = 0; i < n_; ++i) del_[i] = c * fprobe_[i] - (psi_[i] + dkp1_[i]);
        solve(del_.data());
        const double size = norm(del_.data());
        for (int i = 0; i < n_; ++i) {
          dkp1_[i] += del_[i];
          ynew_[i] += del_[i];
        }
        if (size <= 100.0 * 2.220446049250313e-16 * norm(ynew_.data())) {
          converged = true;
          break;
        }
        if (iter == 0) {
          if (have_rate_ && size * rate_ / (1.0 - rate_) <= 0.05) {
            converged = true;
            break;
          }
        } else {
          if (size > 0.9 * last) break;
          rate = std::max(0.9 * rate, size / last);
          have_rate = true;
          const double estimate = size * rate / (1.0 - rate);
          if (estimate <= 0.5) {
            converged = true;
            break;
          }
          if (0.5 < estimate * std::pow(rate, kMostNewton - 1 - iter)) break;
        }
        last = size;
      }
      if (have_rate) rate_ = rate, have_rate_ = true;
      if (converged) {
        for (int i = 0; i < n_; ++i)
          if (!std::isfinite(ynew_[i])) converged = false;
      }
      if (!converged) {
        have_rate_ = false;
        if (!jacobian_current_) {
          if (!evaluate(t_, y_.data(), f_.data()) || !refresh_jacobian()) return false;
          continue;
        }
        if (h_ <= hmin()) return false;
        change_step(std::max(hmin(), 0.3 * h_));
        continue;
      }

      weights(y_.data(), ynew_.data());
      const double err = norm(dkp1_.data()) * error_constant(k_);
      if (err > 1.0) {
        ++failures;
        const double h_old = h_;
        double h_new;
        if (failures == 1) {
          h_new = h_old * std::max(0.1, 0.833 * std::pow(1.0 / err, 1.0 / (k_ + 1)));
          if (k_ > 1) {
            for (int i = 0; i < n_; ++i) del_[i] = dif_[(k_ - 1) * n_ + i] + dkp1_[i];
            const double e_lower = norm(del_.data()) * error_constant(k_ - 1);
            const double h_lower = h_old * std::max(0.1, 0.769 * std::pow(1.0 / e_lower, 1.0 / k_));
            if (h_lower > h_new) {
              h_new = std::min(h_old, h_lower);
              --k_;
            }
          }
        } else {
          h_new = 0.5 * h_old;
          if (failures >= 3) k_ = 1;
        }
        if (h_ <= hmin()) return false;
        change_step(std::max(hmin(), h_new));
        continue;
      }

      // Accepted: the differences of the new point.
      for (int i = 0; i < n_; ++i) {
        dif_[(k_ + 1) * n_ + i] = dkp1_[i] - dif_[k_ * n_ + i];
        dif_[k_ * n_ + i] = dkp1_[i];
      }
      for (int j = k_ - 1; j >= 0; --j)
        for (int i = 0; i < n_; ++i) dif_[j * n_ + i] += dif_[(j + 1) * n_ + i];
      t_ = t_new;
      y_.swap(ynew_);
      // The interpolant of this step, before the order or size changes.
      std::copy(dif_.begin(), dif_.begin() + k_ * n_, step_dif_.begin());
      step_h_ = h_;
      step_k_ = k_;
      jacobian_current_ = false;
      ++steps_since_jacobian_;
      ++constant_steps_;
      if (watch_) watch_->step(t_, y_[v_], y_[ca_] * ca_to_um_);

      // After k + 2 steps of this order and size: the order and size that
      // promise the longest next step.
      if (failures == 0 && constant_steps_ >= k_ + 2) {
        weights(y_.data(), y_.data());
        double grow = 1.2 * std::pow(err, 1.0 / (k_ + 1));
        double h_best = grow > 0.1 ? h_ / grow : 10.0 * h_;
        int k_best = k_;
        if (k_ > 1) {
          const double e = norm(&dif_[(k_ - 1) * n_]) * error_constant(k_ - 1);
          const double g = 1.3 * std::pow(e, 1.0 / k_);
          const double h = g > 0.1 ? h_ / g : 10.0 * h_;
          if (h > h_best) h_best = h, k_best = k_ - 1;
        }
        if (k_ < kMaxOrder) {
          const double e = norm(&dif_[(k_ + 1) * n_]) * error_constant(k_ + 1);
          const double g = 1.4 * std::pow(e, 1.0 / (k_ + 2));
          const double h = g > 0.1 ? h_ / g : 10.0 * h_;
          if (h > h_best) h_best = h, k_best = k_ + 1;
        }
        if (h_best > h_) {
          k_ = k_best;
          change_step(std::min(h_best, stop_ - t_ > 0.0 ? stop_ - t_ : h_best));
        }
      }
      return true;
    }
  }

  const int n_, v_, ca_;
  const double ca_to_um_, rtol_;
  std::vector<double> atol_, w_, y_, ynew_, f_, psi_, del_, dkp1_, probe_, fprobe_;
  std::vector<double> dif_;  // dif_[j n + i]: the (j + 1)-th backward difference of state i
  std::vector<double> step_dif_;
  double step_h_ = 0.0;
  int step_k_ = 0;
  std::vector<double> J_, lu_;
  std::vector<int> pivot_;
  const cellmodel::Cell* cell_ = nullptr;
  double i_stim_ = 0.0;
  StepWatch* watch_ = nullptr;
  double t_ = 0.0, stop_ = 0.0, h_ = 0.0, lu_for_ = -1.0, rate_ = 0.0;
  int k_ = 1, constant_steps_ = 0, steps_since_jacobian_ = 0;
  double jacobian_V_ = 0.0;
  bool have_jacobian_ = false, jacobian_current_ = false, have_rate_ = false, ok_ = false;
};

}  // namespace

std::unique_ptr<Integrator> make_ndf(const cellmodel::Model& model, const SolverSettings& settings) {
  return std::make_unique<Ndf>(model, settings);
}

}  // namespace lr91
