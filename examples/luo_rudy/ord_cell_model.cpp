// ORd 2011 behind the model interface: the equations stay in ord_model.cpp.
//
// Variants: the three cell types from the published initial state, and each
// of them from its stored paced state at a stored cycle length ("endo-cl1000":
// the control endocardial cell after 1000 beats at CL 1000 ms).  The
// published state is hundreds of beats from steady state; a paced variant
// starts a run there, so a few beats at the same --bcl suffice for cells
// near the control one.  Its name carries the cycle length it was paced at:
// at another --bcl it is only a closer start.
#include <array>
#include <string>

#include "cell_model.h"
#include "ord_model.h"
#include "ord_paced_states.h"

namespace cellmodel {

namespace {

constexpr std::array<ord::CellType, 3> kTypes = {ord::CellType::endo, ord::CellType::epi,
                                                 ord::CellType::mid};
constexpr std::size_t kNumCycleLengths = ord::kStoredCycleLengths.size();

// Cell type first, then one paced variant per type and stored cycle length.
constexpr std::string_view kVariants[] = {
    "endo",         "epi",         "mid",
    "endo-cl400",   "epi-cl400",   "mid-cl400",
    "endo-cl500",   "epi-cl500",   "mid-cl500",
    "endo-cl1000",  "epi-cl1000",  "mid-cl1000",
    "endo-cl2000",  "epi-cl2000",  "mid-cl2000",
};
static_assert(std::size(kVariants) == kTypes.size() * (1 + kNumCycleLengths));

ord::CellType type_of(int variant) { return kTypes[static_cast<std::size_t>(variant) % kTypes.size()]; }

std::array<StateInfo, ord::kNumStates> state_table() {
  std::array<StateInfo, ord::kNumStates> t{};
  for (int k = 0; k < ord::kNumStates; ++k)
    t[k] = {ord::kStateNames[k], ord::kStateUnits[k], ord::kStateScales[k]};
  return t;
}
const std::array<StateInfo, ord::kNumStates> kStates = state_table();

class OrdCell final : public Cell {
 public:
  explicit OrdCell(const ord::Params& p) : params_(p) {}
  void derivatives(double, const double* y, double* dydt, double i_stim) const override {
    ord::derivatives(y, dydt, params_, i_stim);
  }

 private:
  ord::Params params_;
};

std::vector<double> initial_state(int variant) {
  const std::size_t paced = static_cast<std::size_t>(variant) / kTypes.size();
  std::array<double, ord::kNumStates> y = ord::initial_state(type_of(variant));
  if (paced > 0) y = *ord::paced_state(type_of(variant), ord::kStoredCycleLengths[paced - 1]);
  return {y.begin(), y.end()};
}

std::unique_ptr<Cell> make_cell(std::span<const double> scalings, int variant) {
  std::array<double, ord::kNumParams> s{};
  for (std::size_t k = 0; k < s.size(); ++k) s[k] = scalings[k];
  return std::make_unique<OrdCell>(ord::params_from(s, type_of(variant)));
}

}  // namespace

extern const Model ord_model;
const Model ord_model = {
    "ord",
    "O'Hara-Rudy 2011",
    kStates,
    ord::kParamNames,
    kVariants,
    ord::kV,
    ord::kCai,
    1000.0,
    -ord::kStimAmplitude,
    ord::kStimDuration,
    // NDF at 1e-6 left one cell of a small population 0.21 ms APD90 from a
    // tight solve (CVODE: 0.002 ms); at 1e-7 every one was within 0.02 ms.
    1e-7,
    1e-7,
    initial_state,
    make_cell,
};

}  // namespace cellmodel
