// Lanes run together for as many steps as the shortest of them has left;
// the finished ones leave, the others go on in fewer lanes.  A lane of a
// register without a sum of its own repeats its neighbour's and is dropped.
#include "area_sums.h"

#include "simd.h"
#include "wide_kernels.h"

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

// Two lanes in one register, with the pointers held apart from the lanes
// so that the loop keeps them in registers at any optimisation level.
struct LanePair {
    const double *Va, *Vb, *ta, *tb;
    simd::f64x2 sum, e, v, t;

    LanePair(const Lane &a, const Lane &b, int begin)
        : Va(a.V), Vb(b.V), ta(a.t), tb(b.t), sum(simd::pair(a.sum, b.sum)),
          e(simd::pair(a.e, b.e)), v(simd::pair(a.V[begin], b.V[begin])),
          t(simd::pair(a.t[begin], b.t[begin])) {}

    // Step j exactly as trapz takes it: h = t[j + 1] - t[j],
    // s = (V[j] + V[j + 1]) + e, sum = sum + (s * h) * 0.5.
    void step(int j, simd::f64x2 half) {
        using namespace simd;
        const f64x2 v_next = pair(Va[j + 1], Vb[j + 1]);
        const f64x2 t_next = pair(ta[j + 1], tb[j + 1]);
        const f64x2 h = sub(t_next, t);
        const f64x2 s = add(add(v, v_next), e);
        sum = add(sum, mul(mul(s, h), half));
        v = v_next;
        t = t_next;
    }
    void store(Lane &a, Lane &b) const {
        a.sum = simd::lane0(sum);
        b.sum = simd::lane1(sum);
    }
};

// Steps [begin, end) of the lanes l[0] ... l[2 * registers - 1], in one or
// two registers.
void run_steps(Lane *const *l, int registers, int begin, int end, Prefetch *ahead) {
#if defined(COST_TERMS_WIDE_KERNELS)
    // One register's lanes run twice in the four: a lone sum gains from
    // the terms formed along its trace as much as four do.
    if (wide_kernels_usable()) {
        const double *V[4], *t[4];
        double e[4], sum[4];
        for (int i = 0; i < 4; ++i) {
            const Lane &lane = *l[registers == 2 ? i : i % 2];
            V[i] = lane.V;
            t[i] = lane.t;
            e[i] = lane.e;
            sum[i] = lane.sum;
        }
        wide_area_steps(V, t, e, sum, begin, end, &ahead->next, ahead->end);
        // A repeated lane stores the same sum twice.
        for (int i = 0; i < 2 * registers; ++i) l[i]->sum = sum[i];
        return;
    }
#endif
    uintptr_t next = ahead->next;
    const uintptr_t last = ahead->end;
    const simd::f64x2 half = simd::splat(0.5);
    LanePair x(*l[0], *l[1], begin);
    if (registers == 1) {
        for (int j = begin; j < end; ++j) {
            x.step(j, half);
            if (next < last) {
                simd::prefetch_outer(next);
                next += 64;
            }
        }
    } else {
        LanePair y(*l[2], *l[3], begin);
        for (int j = begin; j < end; ++j) {
            x.step(j, half);
            y.step(j, half);
            if (next < last) {
                simd::prefetch_outer(next);
                next += 64;
            }
        }
        y.store(*l[2], *l[3]);
    }
    x.store(*l[0], *l[1]);
    ahead->next = next;
}

// Runs n <= kAreaLanes sums, sums[order[0]] ... sums[order[n - 1]].
void run_lanes(const AreaSum *sums, const int *order, int n, Prefetch *ahead) {
    Lane lanes[kAreaLanes];
    Lane *live[kAreaLanes];
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const AreaSum &s = sums[order[i]];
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
                run_steps(l, 2, done, end, ahead);
            } else {
                run_steps(l, 1, done, end, ahead);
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

}  // namespace

void area_sums(const AreaSum *sums, int n, Prefetch *ahead) {
    // Longest first, so that each run of lanes holds sums of like lengths.
    int order[kAreaQueued];
    for (int i = 0; i < n; ++i) {
        int q = i;
        while (q > 0 && sums[order[q - 1]].length < sums[i].length) {
            order[q] = order[q - 1];
            --q;
        }
        order[q] = i;
    }
    for (int first = 0; first < n; first += kAreaLanes)
        run_lanes(sums, order + first, n - first < kAreaLanes ? n - first : kAreaLanes, ahead);
}

}  // namespace cost_terms_detail
