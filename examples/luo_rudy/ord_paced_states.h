// Paced states of the control ORd cell, stored: the published initial state
// paced kStoredStateBeats beats at each stored cycle length, for each cell
// type.  The published initial state is hundreds of beats from the paced
// steady state ([Na]i and the SR load rise slowly); these are near it.
// Written by `ord_values --paced-states`.
#ifndef ORD_PACED_STATES_H
#define ORD_PACED_STATES_H

#include <array>
#include <optional>

#include "ord_model.h"

namespace ord {

inline constexpr int kStoredStateBeats = 1000;
inline constexpr std::array<double, 4> kStoredCycleLengths = {400.0, 500.0, 1000.0, 2000.0};  // ms

// The state at the stimulus after kStoredStateBeats beats at cycle length
// `bcl`; none for a cycle length that is not stored.
std::optional<std::array<double, kNumStates>> paced_state(CellType type, double bcl);

}  // namespace ord

#endif
