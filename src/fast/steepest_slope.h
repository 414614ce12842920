// dv_dt_max of a summarised trace, bit for bit.
#ifndef COST_TERMS_STEEPEST_SLOPE_H
#define COST_TERMS_STEEPEST_SLOPE_H

#include "time_axis.h"
#include "trace_blocks.h"

namespace cost_terms_detail {

double steepest_slope(const TraceBlocks &b, const double *t, const TimeAxis &axis);

}  // namespace cost_terms_detail

#endif
