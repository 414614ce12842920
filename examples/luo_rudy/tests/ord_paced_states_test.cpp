// The stored paced states of the control ORd cell are what they claim: one
// for each cell type and stored cycle length, and steady (a few more beats
// bring each back to itself).
#include <gtest/gtest.h>

#include <cmath>

#include "ord_paced_states.h"
#include "ord_pacing_check.h"

namespace {

using ord::CellType;

TEST(OrdPacedStates, OnePerCellTypeAndStoredCycleLength) {
  for (CellType type : {CellType::endo, CellType::epi, CellType::mid}) {
    for (double bcl : ord::kStoredCycleLengths) {
      const auto y = ord::paced_state(type, bcl);
      ASSERT_TRUE(y) << ord::cell_type_name(type) << " " << bcl;
      EXPECT_NE(*y, ord::initial_state(type));
      for (double x : *y) EXPECT_TRUE(std::isfinite(x));
    }
    EXPECT_FALSE(ord::paced_state(type, 750.0));
  }
}

// Three beats from a stored state: the state at the stimulus returns to it
// within 1e-3 of each state's magnitude (at least 1e-2 of kStateScales),
// and APD90 changes by less than 0.02 ms from the first of them to the
// last.  Measured: at most 3e-6 at CL 1000 and 2000 ms, up to 2.7e-4 at
// CL 400 ms (epicardial xrf), where the SR load is still rising by some
// 1e-4 mM per beat.
TEST(OrdPacedStates, AreSteady) {
  for (CellType type : {CellType::endo, CellType::epi, CellType::mid}) {
    for (double bcl : ord::kStoredCycleLengths) {
      SCOPED_TRACE(std::string(ord::cell_type_name(type)) + " at " + std::to_string(bcl));
      auto y = *ord::paced_state(type, bcl);
      const auto stored = y;
      ord::PacingSettings settings;
      settings.bcl = bcl;
      ord::Params params;
      params.celltype = type;
      ord::PacingCheck check(params, settings);
      ord::SampledBeat first, last;
      ASSERT_TRUE(check.pace(y, 1, &first));
      ASSERT_TRUE(check.pace(y, 2, &last));
      for (int k = 0; k < ord::kNumStates; ++k)
        EXPECT_NEAR(y[k], stored[k], 1e-3 * std::fmax(std::fabs(stored[k]), ord::kStateScales[k] * 1e-2))
            << ord::kStateNames[k];
      EXPECT_NEAR(ord::summarise(last).apd90, ord::summarise(first).apd90, 0.02);
    }
  }
}

}  // namespace
