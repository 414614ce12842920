// A Rosenbrock-W integrator for small stiff cell models.
//
// Why it exists: on LR91 (8 states) over 80 % of CVODE's time is its own
// machinery (vector operations through function pointers, its nonlinear
// and linear solver layers), not the model.  This method takes the same
// kind of error-controlled steps on plain arrays: 4 right-hand sides and one
// small LU per step, no Newton iteration.  It is a W-method, so it stays of
// order 3 with a Jacobian that is not current: the difference-quotient
// Jacobian is kept over many steps and refreshed after a rejected step.
//
// ROS34PW2 of Rang and Angermann (BIT 45, 2005): 4 stages, order 3 with an
// embedded order-2 solution, stiffly accurate and L-stable.  Between step
// ends the state is a cubic Hermite interpolant of the values and slopes.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "integrator.h"

namespace lr91 {

namespace {

constexpr int kStages = 4;
constexpr double kGamma = 4.3586652150845900e-01;
// Stage k: (I - h gamma J) k_i = h f(y + sum_j alpha_ij k_j) + h J sum_j gamma_ij k_j.
constexpr double kAlpha[kStages][kStages] = {
    {0, 0, 0, 0},
    {8.7173304301691801e-01, 0, 0, 0},
    {8.4457060015369423e-01, -1.1299064236484185e-01, 0, 0},
    {0, 0, 1, 0}};
constexpr double kGammaOff[kStages][kStages] = {
    {0, 0, 0, 0},
    {-8.7173304301691801e-01, 0, 0, 0},
    {-9.0338057013044082e-01, 5.4180672388095326e-02, 0, 0},
    {2.4212380706095346e-01, -1.2232505839045147e+00, 5.4526025533510214e-01, 0}};
constexpr double kB[kStages] = {2.4212380706095346e-01, -1.2232505839045147e+00,
                                1.5452602553351020e+00, 4.3586652150845900e-01};
constexpr double kBEmbedded[kStages] = {3.7810903145819369e-01, -9.6042292212423178e-02, 0.5,
                                        2.1793326075422950e-01};

// Step size control: the error estimate is of order 2, hence the cube root.
constexpr double kSafety = 0.9;
constexpr double kMostGrowth = 4.0, kMostShrink = 0.2;
// The Jacobian is refreshed after this many accepted steps even without a
// rejection: fewer refreshes cost more rejected steps on the upstroke.
constexpr int kJacobianAge = 10;
constexpr int kMostSteps = 100000;  // per stretch, as CVODE's limit
constexpr double kFirstStep = 1e-2;  // ms, for a cell's first stretch

class Rosenbrock final : public Integrator {
 public:
  Rosenbrock(const cellmodel::Model& model, const SolverSettings& s)
      : n_(model.num_states()), v_(model.v_index), ca_(model.ca_index), ca_to_um_(model.ca_to_um),
        rtol_(s.rtol), atol_(n_), y_(n_), f_(n_), y0_(n_), f0_(n_), ynew_(n_), fnew_(n_),
        stage_y_(n_), rhs_(n_), sum_(n_), k_(kStages * n_), J_(n_ * n_), lu_(n_ * n_), pivot_(n_) {
    for (int i = 0; i < n_; ++i) atol_[i] = s.atol * model.states[static_cast<std::size_t>(i)].atol_scale;
  }

  void reset() override {
    h_ = kFirstStep;
    jacobian_age_ = -1;
  }

  void start(const cellmodel::Cell& cell, double i_stim, double t, const double* y, double t_stop,
             StepWatch* watch) override {
    cell_ = &cell;
    i_stim_ = i_stim;
    watch_ = watch;
    t_ = t0_ = t;
    stop_ = t_stop;
    std::copy(y, y + n_, y_.begin());
    ok_ = evaluate(t_, y_.data(), f_.data());
    y0_ = y_;
    f0_ = f_;
  }

  bool advance(double t, double* y) override {
    if (!ok_) return false;
    for (int steps = 0; t_ < t; ++steps)
      if (steps == kMostSteps || !step()) return ok_ = false;
    if (t == t_) {
      std::copy(y_.begin(), y_.end(), y);
    } else {
      // Cubic Hermite on [t0_, t_], whose ends hold values and slopes.
      const double h = t_ - t0_, s = (t - t0_) / h, s2 = s * s, s3 = s2 * s;
      const double a0 = 2.0 * s3 - 3.0 * s2 + 1.0, a1 = 1.0 - a0;
      const double d0 = (s3 - 2.0 * s2 + s) * h, d1 = (s3 - s2) * h;
      for (int i = 0; i < n_; ++i) y[i] = a0 * y0_[i] + a1 * y_[i] + d0 * f0_[i] + d1 * f_[i];
    }
    for (int i = 0; i < n_; ++i)
      if (!std::isfinite(y[i])) return ok_ = false;
    return true;
  }

 private:
  bool evaluate(double t, const double* y, double* dydt) const {
    cell_->derivatives(t, y, dydt, i_stim_);
    for (int i = 0; i < n_; ++i)
      if (!std::isfinite(dydt[i])) return false;
    return true;
  }

  // Difference quotients at (t_, y_), whose slope f_ is known.
  bool refresh_jacobian() {
    constexpr double kRoot = 1.4901161193847656e-08;  // sqrt(DBL_EPSILON)
    stage_y_ = y_;
    for (int j = 0; j < n_; ++j) {
      const double delta = kRoot * std::max(std::fabs(y_[j]), atol_[j] / rtol_);
      stage_y_[j] = y_[j] + delta;
      const double step = stage_y_[j] - y_[j];  // the increment as represented
      if (!evaluate(t_, stage_y_.data(), rhs_.data())) return false;
      for (int i = 0; i < n_; ++i) J_[i * n_ + j] = (rhs_[i] - f_[i]) / step;
      stage_y_[j] = y_[j];
    }
    jacobian_age_ = 0;
    return true;
  }

  // LU with partial pivoting of I - h gamma J.  False when singular.
  bool factor(double h) {
    const double hg = h * kGamma;
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < n_; ++j) lu_[i * n_ + j] = (i == j ? 1.0 : 0.0) - hg * J_[i * n_ + j];
    for (int c = 0; c < n_; ++c) {
      int p = c;
      for (int r = c + 1; r < n_; ++r)
        if (std::fabs(lu_[r * n_ + c]) > std::fabs(lu_[p * n_ + c])) p = r;
      pivot_[c] = p;
      if (!(lu_[p * n_ + c] != 0.0)) return false;
      if (p != c)
        for (int j = 0; j < n_; ++j) std::swap(lu_[c * n_ + j], lu_[p * n_ + j]);
      const double inv = 1.0 / lu_[c * n_ + c];
      for (int r = c + 1; r < n_; ++r) {
        const double m = lu_[r * n_ + c] * inv;
        lu_[r * n_ + c] = m;
        if (m != 0.0)
          for (int j = c + 1; j < n_; ++j) lu_[r * n_ + j] -= m * lu_[c * n_ + j];
      }
    }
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

  // One accepted step from t_, as long as the error allows and at most to
  // stop_; false when no step size below the limit succeeds.
  bool step() {
    constexpr double kSmallest = 1e-12;  // ms
    for (;;) {
      const double left = stop_ - t_;
      // A last bit of the stretch under a tenth of the step joins this one.
      double h = std::min(h_, left);
      if (left - h < 0.1 * h) h = left;
      if (!(h > kSmallest * std::max(1.0, std::fabs(t_)))) return false;
      if (jacobian_age_ < 0 || jacobian_age_ >= kJacobianAge) {
        if (!refresh_jacobian()) return false;
      }
      double err = 0.0;
      bool finite = factor(h) && attempt(h, err);
      if (finite && err <= 1.0) finite = evaluate(t_ + h, ynew_.data(), fnew_.data());
      if (finite && err <= 1.0) {
        t0_ = t_;
        y0_.swap(y_);
        f0_.swap(f_);
        y_.swap(ynew_);
        f_.swap(fnew_);
        t_ = h == left ? stop_ : t_ + h;
        ++jacobian_age_;
        const double grow = err > 0.0 ? kSafety * std::cbrt(1.0 / err) : kMostGrowth;
        // A step cut short by the stretch's end does not limit the next one.
        if (h == left && h < h_) grow_from(h_, grow);
        else grow_from(h, grow);
        if (watch_) watch_->step(t_, y_[v_], y_[ca_] * ca_to_um_);
        return true;
      }
      // Rejected: shorter, with a current Jacobian if this one was not.
      const double shrink = finite ? std::max(kMostShrink, kSafety * std::cbrt(1.0 / err)) : 0.25;
      h_ = h * shrink;
      if (jacobian_age_ > 0) jacobian_age_ = -1;
    }
  }

  void grow_from(double h, double factor) {
    h_ = h * std::clamp(factor, kMostShrink, kMostGrowth);
  }

  // The stages of a step of h from (t_, y_): the new state into ynew_, and
  // the error norm.  False when a slope is not finite.
  bool attempt(double h, double& err) {
    for (int s = 0; s < kStages; ++s) {
      double* k = &k_[s * n_];
      // The stage state and the Jacobian's share of the earlier stages.
      for (int i = 0; i < n_; ++i) {
        double y = y_[i], g = 0.0;
        for (int j = 0; j < s; ++j) {
          y += kAlpha[s][j] * k_[j * n_ + i];
          g += kGammaOff[s][j] * k_[j * n_ + i];
        }
        stage_y_[i] = y;
        sum_[i] = g;
      }
      if (s == 0) {
        rhs_ = f_;
      } else if (!evaluate(t_, stage_y_.data(), rhs_.data())) {
        return false;
      }
      for (int i = 0; i < n_; ++i) {
        double jg = 0.0;
        if (s > 0)
          for (int j = 0; j < n_; ++j) jg += J_[i * n_ + j] * sum_[j];
        k[i] = h * (rhs_[i] + jg);
      }
      solve(k);
    }
    double sum = 0.0;
    for (int i = 0; i < n_; ++i) {
      double y = y_[i], e = 0.0;
      for (int s = 0; s < kStages; ++s) {
        y += kB[s] * k_[s * n_ + i];
        e += (kB[s] - kBEmbedded[s]) * k_[s * n_ + i];
      }
      ynew_[i] = y;
      const double scale = atol_[i] + rtol_ * std::max(std::fabs(y_[i]), std::fabs(y));
      sum += (e / scale) * (e / scale);
    }
    err = std::sqrt(sum / n_);
    return std::isfinite(err);
  }

  const int n_, v_, ca_;
  const double ca_to_um_, rtol_;
  std::vector<double> atol_, y_, f_, y0_, f0_, ynew_, fnew_, stage_y_, rhs_, sum_, k_, J_, lu_;
  std::vector<int> pivot_;
  const cellmodel::Cell* cell_ = nullptr;
  double i_stim_ = 0.0;
  StepWatch* watch_ = nullptr;
  double t_ = 0.0, t0_ = 0.0, stop_ = 0.0, h_ = kFirstStep;
  int jacobian_age_ = -1;
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<Integrator> make_rosenbrock(const cellmodel::Model& model,
                                            const SolverSettings& settings) {
  return std::make_unique<Rosenbrock>(model, settings);
}

}  // namespace lr91
