// The trapezoid sums of several traces at once: each is a chain of
// dependent additions, so one alone waits on every addition, while a few
// side by side, each in its own vector lane and in its own order, share
// that wait and keep every bit of trapz.
#ifndef COST_TERMS_AREA_SUMS_H
#define COST_TERMS_AREA_SUMS_H

#include <cstdint>

namespace cost_terms_detail {

// trapz(V, t, length, extra), to be written to *out.
struct AreaSum {
    const double *V;
    const double *t;
    int length;
    double extra;
    double *out;
};

// Sums that run side by side, and sums gathered before they run: from
// several, those of like lengths share the lanes, so that a long sum seldom
// goes on alone after the short ones have ended.
constexpr int kAreaLanes = 4;
constexpr int kAreaQueued = 2 * kAreaLanes;

// Addresses [next, end) to bring into the caches, a line a step, while the
// sums wait on their additions: the traces the caller reads next.  Formed
// as integers; a prefetch never faults.
struct Prefetch {
    uintptr_t next = 0;
    uintptr_t end = 0;
};

// Runs n <= kAreaQueued sums.
void area_sums(const AreaSum *sums, int n, Prefetch *ahead);

// Sums gathered until the queue is full, or the caller needs the results.
struct AreaQueue {
    AreaSum sums[kAreaQueued];
    int count = 0;
    Prefetch ahead;

    void push(const AreaSum &s) {
        if (count == kAreaQueued) flush();
        sums[count++] = s;
    }
    void flush() {
        area_sums(sums, count, &ahead);
        count = 0;
    }
};

}  // namespace cost_terms_detail

#endif
