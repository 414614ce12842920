// The cost terms of one trace, bit for bit those of the plain sequence of
// 27 measure calls, from one pass over the trace and one crossing pass per
// direction and peak.  The area terms are left as sums in a queue, so that
// the sums of several traces can run side by side.
#ifndef COST_TERMS_FAST_TRACE_H
#define COST_TERMS_FAST_TRACE_H

#include "area_sums.h"
#include "term_layout.h"
#include "time_axis.h"

namespace cost_terms_detail {

constexpr int area_terms_per_trace() {
    int n = 0;
    for (const auto &term : cost_terms_layout::kTraceTerms)
        n += term.measure == cost_terms_layout::Measure::area;
    return n;
}
inline constexpr int kAreaTermsPerTrace = area_terms_per_trace();

// length >= 1; axis = describe_time_axis(t, length); workspace holds
// `length` doubles (the trace's scratch array), overwritten.  Pushes at
// most kAreaTermsPerTrace sums to `areas`, whose slots of R are written
// when the queue runs them; the workspace is no longer needed then.
void fast_cost_terms_trace(double *R, const double *V, const double *t, int length,
                           const TimeAxis &axis, double *workspace, AreaQueue *areas);

}  // namespace cost_terms_detail

#endif
