/* One beat through the batch entry: a voltage and a calcium trace made of
 * straight pieces, sampled every 0.5 ms from 0 to 500 ms. */
#include <stdio.h>
#include "cost_terms.h"

#define N 1001

/* The value at time x on the line from (x0, y0) to (x1, y1). */
static double line(double x, double x0, double y0, double x1, double y1) {
    return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
}

static double voltage(double x) {  /* mV: rest, upstroke, plateau, repolarisation */
    if (x < 10.0) return -85.0;
    if (x < 12.0) return line(x, 10.0, -85.0, 12.0, 30.0);
    if (x < 200.0) return line(x, 12.0, 30.0, 200.0, 0.0);
    if (x < 300.0) return line(x, 200.0, 0.0, 300.0, -85.0);
    return -85.0;
}

static double calcium(double x) {  /* uM: diastolic level, rise, decay */
    if (x < 10.0) return 0.1;
    if (x < 40.0) return line(x, 10.0, 0.1, 40.0, 1.0);
    if (x < 400.0) return line(x, 40.0, 1.0, 400.0, 0.1);
    return 0.1;
}

int main(void) {
    static double t[N], traces[2 * N];  /* one parameter set: V, then Ca */
    double R[COST_TERMS_TERMS_PER_SET];
    const uint8_t mask[1] = {0};        /* 1 would skip the set */
    for (int i = 0; i < N; ++i) {
        t[i] = 0.5 * i;
        traces[i] = voltage(t[i]);
        traces[N + i] = calcium(t[i]);
    }
    all_cost_terms(R, traces, t, mask, N, 1, NULL);  /* no progress callback */
    const double *Ca = R + COST_TERMS_TERMS_PER_TRACE;  /* Ca's terms follow V's */
    printf("V_peak %g mV, V_dVdt_max %g mV/ms, V_APD90 %g ms\n", R[COST_TERMS_SLOT_PEAK],
           R[COST_TERMS_SLOT_DVDT_MAX], R[COST_TERMS_SLOT_APD90]);
    printf("Ca_peak %g uM, Ca_rise %g ms, Ca_decay %g ms\n", Ca[COST_TERMS_SLOT_PEAK],
           Ca[COST_TERMS_SLOT_RISE_20_80], Ca[COST_TERMS_SLOT_DECAY_20_80]);
    return 0;
}
