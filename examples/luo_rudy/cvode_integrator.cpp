/*
 * Integrates a cell model's equations with CVODE's variable-order BDF method and a dense linear
 * solver. One solver is set up per model and reused: start loads a cell, a stimulus and an initial
 * state for one stretch up to a stop time, and advance then returns the state at requested
 * instants. The solver steps at its own pace, and samples are interpolated from its last step, so
 * they must be asked for in non-decreasing time, none past the stop.
 */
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

namespace {

// CVODE keeps a pointer to this record, so start switches cell or stimulus by editing it in place.
// The cell is borrowed and must outlive the advance calls.
struct Rhs {
  const cellmodel::Cell* cell;
  double i_stim;
  int n;
};

int right_hand_side(realtype t, N_Vector y, N_Vector dydt, void* data) {
  const Rhs& rhs = *static_cast<const Rhs*>(data);
  double* out = N_VGetArrayPointer(dydt);
  rhs.cell->derivatives(t, N_VGetArrayPointer(y), out, rhs.i_stim);
  bool finite = true;
  for (int k = 0; k < rhs.n; ++k) finite = finite && std::isfinite(out[k]);
  // Recoverable: a trial step too long (Cai < 0, say) is retried shorter.
  return finite ? 0 : 1;
}

// Failures are answered by the caller through the outcome; CVODE's own
// messages would only repeat it once per failing cell.
void silent(int, const char*, const char*, char*, void*) {}

class Cvode final : public Integrator {
 public:
  Cvode(const cellmodel::Model& model, const SolverSettings& s)
      : n_(model.num_states()), v_(model.v_index), ca_(model.ca_index), ca_to_um_(model.ca_to_um) {
    rhs_.n = n_;
    if (SUNContext_Create(nullptr, &context_) != 0) throw std::bad_alloc();
    y_ = N_VNew_Serial(n_, context_);
    out_ = N_VNew_Serial(n_, context_);
    mem_ = CVodeCreate(CV_BDF, context_);
    if (y_ && out_) {
      N_VConst(0.0, y_);
      double* atol = N_VGetArrayPointer(out_);
      // out_ is lent to the tolerances here: atol 1e-6 with a scale of 1e-3 gives 1e-9. CVODE
      // copies the vector, so advance can later overwrite it with samples.
      for (int k = 0; k < n_; ++k) atol[k] = s.atol * model.states[static_cast<std::size_t>(k)].atol_scale;
      matrix_ = SUNDenseMatrix(n_, n_, context_);
      if (matrix_) solver_ = SUNLinSol_Dense(y_, matrix_, context_);
    }
    if (!solver_ || !mem_ || CVodeInit(mem_, right_hand_side, 0.0, y_) != CV_SUCCESS ||
        CVodeSVtolerances(mem_, s.rtol, out_) != CV_SUCCESS ||
        CVodeSetLinearSolver(mem_, solver_, matrix_) != CV_SUCCESS ||
        CVodeSetUserData(mem_, &rhs_) != CV_SUCCESS ||
        CVodeSetErrHandlerFn(mem_, silent, nullptr) != CV_SUCCESS ||
        CVodeSetMaxNumSteps(mem_, 100000) != CV_SUCCESS) {
      // A throwing constructor never runs the destructor, so whatever was created is freed here.
      release();
      throw std::runtime_error("cannot set up CVODE");
    }
  }

  ~Cvode() override { release(); }

  Cvode(const Cvode&) = delete;
  Cvode& operator=(const Cvode&) = delete;

  void start(const cellmodel::Cell& cell, double i_stim, double t, const double* y, double t_stop,
             StepWatch* watch) override {
    watch_ = watch;
    rhs_.cell = &cell;
    rhs_.i_stim = i_stim;
    double* data = N_VGetArrayPointer(y_);
    for (int k = 0; k < n_; ++k) data[k] = y[k];
    reached_ = t;
    stop_ = t_stop;
    // Reinitialising drops the step history, which must not be carried across a jump in the
    // stimulus.
    ok_ = CVodeReInit(mem_, t, y_) == CV_SUCCESS && CVodeSetStopTime(mem_, t_stop) == CV_SUCCESS;
  }

  bool advance(double t, double* s) override {
    if (!ok_) return false;
    // One internal step at a time, each answering every instant it covers
    // by interpolation: far cheaper than a solver call per sample.  The
    // stop time keeps every step on this side of the discontinuity.
    while (reached_ < t) {
      // Only negative codes are failures; reaching the stop time returns a positive one.
      if (CVode(mem_, stop_, y_, &reached_, CV_ONE_STEP) < 0) return ok_ = false;
      if (watch_) {
        const double* y = N_VGetArrayPointer(y_);
        watch_->step(reached_, y[v_], y[ca_] * ca_to_um_);
      }
    }
    // With a last step from 2.7 to 3.2, a request for 3.0 takes no new step.
    if (CVodeGetDky(mem_, t, 0, out_) != CV_SUCCESS) return ok_ = false;
    const double* out = N_VGetArrayPointer(out_);
    bool finite = true;
    // Copying ends at the first non-finite value, so s may be partly filled when this returns
    // false.
    for (int k = 0; k < n_; ++k) finite = finite && std::isfinite(s[k] = out[k]);
    return ok_ = finite;
  }

 private:
  void release() {
    if (mem_) CVodeFree(&mem_);
    if (solver_) SUNLinSolFree(solver_);
    if (matrix_) SUNMatDestroy(matrix_);
    if (out_) N_VDestroy(out_);
    if (y_) N_VDestroy(y_);
    // The context goes last, since the other objects were created in it.
    if (context_) SUNContext_Free(&context_);
  }

  int n_, v_, ca_;
  double ca_to_um_;
  SUNContext context_ = nullptr;
  N_Vector y_ = nullptr, out_ = nullptr;
  SUNMatrix matrix_ = nullptr;
  SUNLinearSolver solver_ = nullptr;
  void* mem_ = nullptr;
  Rhs rhs_{};
  StepWatch* watch_ = nullptr;
  double reached_ = 0.0, stop_ = 0.0;
  // Once false, advance keeps refusing until the next start.
  bool ok_ = false;
};

}  // namespace

std::unique_ptr<Integrator> make_cvode(const cellmodel::Model& model, const SolverSettings& settings) {
  return std::make_unique<Cvode>(model, settings);
}

}  // namespace lr91
