// LR91 behind the model interface: the equations stay in lr91_model.cpp.
#include <array>

#include "cell_model.h"
#include "lr91_model.h"

namespace cellmodel {

namespace {

// Same order as to_array and from_array, since derivatives passes bare arrays: V is index 0 and
// Cai is kNumStates - 1, the two indices lr91_model gives below.
constexpr StateInfo kStates[lr91::kNumStates] = {
    {"V", "mV"}, {"m", "1"}, {"h", "1"}, {"j", "1"},
    {"d", "1"},  {"f", "1"}, {"X", "1"}, {"Cai", "mM", 1e-3},  // some 1e-4 mM: taken in uM
};

// The position is the variant's index: variant_of must change with this order.
constexpr std::string_view kVariants[] = {"paper", "later"};

class Lr91Cell final : public Cell {
 public:
  explicit Lr91Cell(const lr91::Cell& cell) : cell_(cell) {}
  void derivatives(double, const double* y, double* dydt, double i_stim) const override {
    const auto rate = lr91::to_array(lr91::derivatives(lr91::from_array(y), cell_, i_stim));
    for (int k = 0; k < lr91::kNumStates; ++k) dydt[k] = rate[k];
  }

 private:
  lr91::Cell cell_;
};

// An index other than 1 gives paper.
lr91::Variant variant_of(int index) { return index == 1 ? lr91::Variant::later : lr91::Variant::paper; }

// Both variants start from the same resting state.
std::vector<double> initial_state(int) {
  const auto y = lr91::to_array(lr91::resting_state());
  return {y.begin(), y.end()};
}

// Reads six scalings in the order of kConductanceNames without checking the length, so the caller
// must supply that many.
std::unique_ptr<Cell> make_cell(std::span<const double> scalings, int variant) {
  std::array<double, lr91::kNumConductances> s{};
  for (std::size_t k = 0; k < s.size(); ++k) s[k] = scalings[k];
  return std::make_unique<Lr91Cell>(lr91::make_cell(lr91::conductances_from(s), variant_of(variant)));
}

}  // namespace

// A const at namespace scope has internal linkage unless first declared extern.
extern const Model lr91_model;
const Model lr91_model = {
    "lr91",
    "Luo-Rudy 1991",
    kStates,
    lr91::kConductanceNames,
    kVariants,
    0,
    lr91::kNumStates - 1,
    1000.0,
    80.0,
    0.5,
    1e-6,
    1e-6,
    initial_state,
    make_cell,
};

}  // namespace cellmodel
