#include "ord_paced_states.h"

namespace ord {
namespace {

struct StoredState {
  CellType type;
  double bcl;
  std::array<double, kNumStates> y;
};

// Written by ord_values --paced-states; empty until then.
constexpr StoredState kStored[] = {
#include "ord_paced_states.inc"
};

}  // namespace

std::optional<std::array<double, kNumStates>> paced_state(CellType type, double bcl) {
  for (const StoredState& s : kStored)
    if (s.type == type && s.bcl == bcl) return s.y;
  return std::nullopt;
}

}  // namespace ord
