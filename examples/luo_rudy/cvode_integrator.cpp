#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <cmath>
#include <new>
#include <stdexcept>

#include "integrator.h"

namespace lr91 {

std::unique_ptr<Integrator> make_rush_larsen(const SolverSettings& settings);

namespace {

struct Rhs {
  const Cell* cell;
  double i_stim;
};

int right_hand_side(realtype, N_Vector y, N_Vector dydt, void* data) {
  const Rhs& rhs = *static_cast<const Rhs*>(data);
  const State rate = derivatives(from_array(N_VGetArrayPointer(y)), *rhs.cell, rhs.i_stim);
  const auto r = to_array(rate);
  double* out = N_VGetArrayPointer(dydt);
  bool finite = true;
  for (int k = 0; k < kNumStates; ++k) {
    out[k] = r[k];
    finite = finite && std::isfinite(r[k]);
  }
  // Recoverable: a trial step too long (Cai < 0, say) is retried shorter.
  return finite ? 0 : 1;
}

// Failures are answered by the caller through the outcome; CVODE's own
// messages would only repeat it once per failing cell.
void silent(int, const char*, const char*, char*, void*) {}

class Cvode final : public Integrator {
 public:
  explicit Cvode(const SolverSettings& s) {
    if (SUNContext_Create(nullptr, &context_) != 0) throw std::bad_alloc();
    y_ = N_VNew_Serial(kNumStates, context_);
    out_ = N_VNew_Serial(kNumStates, context_);
    mem_ = CVodeCreate(CV_BDF, context_);
    if (!y_ || !out_ || !mem_) throw std::bad_alloc();
    N_VConst(0.0, y_);
    matrix_ = SUNDenseMatrix(kNumStates, kNumStates, context_);
    solver_ = SUNLinSol_Dense(y_, matrix_, context_);
    if (!matrix_ || !solver_ || CVodeInit(mem_, right_hand_side, 0.0, y_) != CV_SUCCESS ||
        CVodeSStolerances(mem_, s.rtol, s.atol) != CV_SUCCESS ||
        CVodeSetLinearSolver(mem_, solver_, matrix_) != CV_SUCCESS ||
        CVodeSetUserData(mem_, &rhs_) != CV_SUCCESS ||
        CVodeSetErrHandlerFn(mem_, silent, nullptr) != CV_SUCCESS ||
        CVodeSetMaxNumSteps(mem_, 100000) != CV_SUCCESS)
      throw std::runtime_error("cannot set up CVODE");
  }

  ~Cvode() override {
    CVodeFree(&mem_);
    SUNLinSolFree(solver_);
    SUNMatDestroy(matrix_);
    N_VDestroy(out_);
    N_VDestroy(y_);
    SUNContext_Free(&context_);
  }

  Cvode(const Cvode&) = delete;
  Cvode& operator=(const Cvode&) = delete;

  void start(const Cell& cell, double i_stim, double t, const State& s, double t_stop) override {
    rhs_ = {&cell, i_stim};
    const auto y = to_array(s);
    double* data = N_VGetArrayPointer(y_);
    for (int k = 0; k < kNumStates; ++k) data[k] = y[k];
    ok_ = CVodeReInit(mem_, t, y_) == CV_SUCCESS && CVodeSetStopTime(mem_, t_stop) == CV_SUCCESS;
  }

  bool advance(double t, State& s) override {
    if (!ok_) return false;
    realtype reached = 0.0;
    // Normal mode interpolates within the last step; the stop time keeps
    // every step on this side of the discontinuity.
    if (CVode(mem_, t, out_, &reached, CV_NORMAL) < 0) return ok_ = false;
    s = from_array(N_VGetArrayPointer(out_));
    return ok_ = is_finite(s);
  }

 private:
  SUNContext context_ = nullptr;
  N_Vector y_ = nullptr, out_ = nullptr;
  SUNMatrix matrix_ = nullptr;
  SUNLinearSolver solver_ = nullptr;
  void* mem_ = nullptr;
  Rhs rhs_{};
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<Integrator> make_integrator(const SolverSettings& settings) {
  if (settings.solver == Solver::rush_larsen) return make_rush_larsen(settings);
  return std::make_unique<Cvode>(settings);
}

}  // namespace lr91
