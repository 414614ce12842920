// The 30 cost terms of one trace, bit for bit those of the plain sequence of
// 27 measure calls, from one pass over the trace and one crossing pass per
// direction and peak.
#ifndef COST_TERMS_FAST_TRACE_H
#define COST_TERMS_FAST_TRACE_H

#include "time_axis.h"

namespace cost_terms_detail {

// length >= 1; axis = describe_time_axis(t, length); workspace holds
// `length` doubles (the trace's scratch array), overwritten.
void fast_cost_terms_trace(double *R, const double *V, const double *t, int length,
                           const TimeAxis &axis, double *workspace);

}  // namespace cost_terms_detail

#endif
