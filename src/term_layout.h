// The 30 cost terms of a trace: their slots, names, measures and
// percentages, defined here once.  The cost vector, the fast path, the
// tests and the Python term table all follow this table; a parameter set's
// vector is the table for V followed by the table for Ca.
#ifndef COST_TERMS_TERM_LAYOUT_H
#define COST_TERMS_TERM_LAYOUT_H

namespace cost_terms_layout {

enum class Measure {
    peak,        // array_max_double(V, length)
    trough,      // array_min_double(V, length)
    peak_index,  // argmax(V, length), as a double
    slope,       // dv_dt_max(V, t, length)
    apd,         // apd(V, t, percent_a, length, buf)
    upstroke,    // apd_up_xy(V, t, percent_a, percent_b, length, buf)
    area,        // compute_integral(V, t, length, percent_a)
    rise,        // time_up(V, t, length, percent_a, percent_b, buf)
    decay,       // time_down(V, t, length, percent_a, percent_b, buf)
};

struct Term {
    int slot;
    const char *name;  // the Python package prefixes V_ or Ca_
    Measure measure;
    int percent_a;     // unused (0) where the measure takes no percentage
    int percent_b;
};

inline constexpr Term kTraceTerms[] = {
    { 0, "peak",        Measure::peak,        0,  0},
    { 1, "trough",      Measure::trough,      0,  0},
    { 2, "peak_index",  Measure::peak_index,  0,  0},
    { 3, "dVdt_max",    Measure::slope,       0,  0},
    { 4, "APD10",       Measure::apd,        10,  0},
    { 5, "APD15",       Measure::apd,        15,  0},
    { 6, "APD20",       Measure::apd,        20,  0},
    { 7, "APD25",       Measure::apd,        25,  0},
    { 8, "APD30",       Measure::apd,        30,  0},
    { 9, "APD35",       Measure::apd,        35,  0},
    {10, "APD40",       Measure::apd,        40,  0},
    {11, "APD45",       Measure::apd,        45,  0},
    {12, "APD50",       Measure::apd,        50,  0},
    {13, "APD55",       Measure::apd,        55,  0},
    {14, "APD60",       Measure::apd,        60,  0},
    {15, "APD65",       Measure::apd,        65,  0},
    {16, "APD70",       Measure::apd,        70,  0},
    {17, "APD75",       Measure::apd,        75,  0},
    {18, "APD80",       Measure::apd,        80,  0},
    {19, "APD85",       Measure::apd,        85,  0},
    {20, "APD90",       Measure::apd,        90,  0},
    {21, "up_20_40",    Measure::upstroke,   20, 40},
    {22, "up_20_60",    Measure::upstroke,   20, 60},
    {23, "up_20_80",    Measure::upstroke,   20, 80},
    {24, "up_40_60",    Measure::upstroke,   40, 60},
    {25, "up_40_80",    Measure::upstroke,   40, 80},
    {26, "up_60_80",    Measure::upstroke,   60, 80},
    {27, "area_30",     Measure::area,       30,  0},
    {28, "rise_20_80",  Measure::rise,       20, 80},
    {29, "decay_20_80", Measure::decay,      20, 80},
};

inline constexpr int kTermsPerTrace = sizeof kTraceTerms / sizeof kTraceTerms[0];
inline constexpr int kTermsPerSet = 2 * kTermsPerTrace;

constexpr bool slots_follow_rows() {
    for (int i = 0; i < kTermsPerTrace; ++i)
        if (kTraceTerms[i].slot != i) return false;
    return true;
}
static_assert(slots_follow_rows(), "row i of the table is slot i");

}  // namespace cost_terms_layout

#endif
