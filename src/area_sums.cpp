// Lanes run together for as many steps as the shortest of them has left;
// the finished ones leave, the others go on in fewer lanes.  A lane of a
// register without a sum of its own repeats its neighbour's and is dropped.
#include "area_sums.h"

#include "simd.h"

namespace cost_terms_detail {

namespace {

struct Lane {
    const double *V;
    const double *t;
    int steps;   // trapz's pairs: length - 1, or 0
    double e;    // extra + extra, as trapz forms it
    double sum;
    double *out;
};

// Steps [begin, end) of the lanes l[0] ... l[2 * R - 1], exactly as trapz
// takes them: h = t[j + 1] - t[j], s = (V[j] + V[j + 1]) + e,
// sum = sum + (s * h) * 0.5.
template <int R>
void run_steps(Lane *const *l, int begin, int end, Prefetch *ahead) {
    using namespace simd;
    uintptr_t next = ahead->next;
    const uintptr_t last = ahead->end;
    const f64x2 half = splat(0.5);
    f64x2 sum[R], e[R], v[R], t[R];
    for (int r = 0; r < R; ++r) {
        const Lane &a = *l[2 * r], &b = *l[2 * r + 1];
        sum[r] = pair(a.sum, b.sum);
        e[r] = pair(a.e, b.e);
        v[r] = pair(a.V[begin], b.V[begin]);
        t[r] = pair(a.t[begin], b.t[begin]);
    }
    for (int j = begin; j < end; ++j) {
        for (int r = 0; r < R; ++r) {
            const Lane &a = *l[2 * r], &b = *l[2 * r + 1];
            const f64x2 v_next = pair(a.V[j + 1], b.V[j + 1]);
            const f64x2 t_next = pair(a.t[j + 1], b.t[j + 1]);
            const f64x2 h = sub(t_next, t[r]);
            const f64x2 s = add(add(v[r], v_next), e[r]);
            sum[r] = add(sum[r], mul(mul(s, h), half));
            v[r] = v_next;
            t[r] = t_next;
        }
        if (next < last) {
            prefetch_outer(next);
            next += 64;
        }
    }
    ahead->next = next;
    for (int r = 0; r < R; ++r) {
        l[2 * r]->sum = lane0(sum[r]);
        l[2 * r + 1]->sum = lane1(sum[r]);
    }
}

}  // namespace

void area_sums(const AreaSum *sums, int n, Prefetch *ahead) {
    Lane lanes[kAreaLanes];
    Lane *live[kAreaLanes];
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const AreaSum &s = sums[i];
        lanes[i] = {s.V, s.t, s.length > 1 ? s.length - 1 : 0, s.extra + s.extra, 0.0, s.out};
        live[count++] = &lanes[i];
    }
    int done = 0;
    while (count > 0) {
        int end = live[0]->steps;
        for (int i = 1; i < count; ++i)
            if (live[i]->steps < end) end = live[i]->steps;
        if (end > done) {
            Lane *l[kAreaLanes] = {live[0], live[count > 1 ? 1 : 0], nullptr, nullptr};
            if (count > 2) {
                l[2] = live[2];
                l[3] = live[count > 3 ? 3 : 2];
                run_steps<2>(l, done, end, ahead);
            } else {
                run_steps<1>(l, done, end, ahead);
            }
            done = end;
        }
        int kept = 0;
        for (int i = 0; i < count; ++i) {
            if (live[i]->steps == done)
                *live[i]->out = live[i]->sum;
            else
                live[kept++] = live[i];
        }
        count = kept;
    }
}

}  // namespace cost_terms_detail
