// The cost terms of a trace: their names, measures and percentages, defined
// here once; a term's slot is its row's index.  The cost vector and the fast
// path follow this table at compile time; scripts/generate-layout writes
// from it the public header's constants, the Python term table and the docs'
// term tables.  A parameter set's vector is the table for V followed by the
// table for Ca.
#ifndef COST_TERMS_TERM_LAYOUT_H
#define COST_TERMS_TERM_LAYOUT_H

namespace cost_terms_layout {

// The comment of each measure is the call that forms it (scripts/generate-
// layout prints it in the docs, with the row's percentages put in).
enum class Measure {
    peak,        // array_max_double(V, length)
    trough,      // array_min_double(V, length)
    peak_index,  // argmax(V, length)
    slope,       // dv_dt_max(V, t, length)
    apd,         // apd(V, t, percent_a, length, buf)
    upstroke,    // apd_up_xy(V, t, percent_a, percent_b, length, buf)
    area,        // compute_integral(V, t, length, percent_a)
    rise,        // time_up(V, t, length, percent_a, percent_b, buf)
    decay,       // time_down(V, t, length, percent_a, percent_b, buf)
};

struct Term {
    const char *name;  // the Python package prefixes V_ or Ca_
    Measure measure;
    int percent_a;     // unused (0) where the measure takes no percentage
    int percent_b;
};

inline constexpr Term kTraceTerms[] = {
    {"peak",        Measure::peak,        0,  0},
    {"trough",      Measure::trough,      0,  0},
    {"peak_index",  Measure::peak_index,  0,  0},
    {"dVdt_max",    Measure::slope,       0,  0},
    {"APD10",       Measure::apd,        10,  0},
    {"APD15",       Measure::apd,        15,  0},
    {"APD20",       Measure::apd,        20,  0},
    {"APD25",       Measure::apd,        25,  0},
    {"APD30",       Measure::apd,        30,  0},
    {"APD35",       Measure::apd,        35,  0},
    {"APD40",       Measure::apd,        40,  0},
    {"APD45",       Measure::apd,        45,  0},
    {"APD50",       Measure::apd,        50,  0},
    {"APD55",       Measure::apd,        55,  0},
    {"APD60",       Measure::apd,        60,  0},
    {"APD65",       Measure::apd,        65,  0},
    {"APD70",       Measure::apd,        70,  0},
    {"APD75",       Measure::apd,        75,  0},
    {"APD80",       Measure::apd,        80,  0},
    {"APD85",       Measure::apd,        85,  0},
    {"APD90",       Measure::apd,        90,  0},
    {"up_20_40",    Measure::upstroke,   20, 40},
    {"up_20_60",    Measure::upstroke,   20, 60},
    {"up_20_80",    Measure::upstroke,   20, 80},
    {"up_40_60",    Measure::upstroke,   40, 60},
    {"up_40_80",    Measure::upstroke,   40, 80},
    {"up_60_80",    Measure::upstroke,   60, 80},
    {"area_30",     Measure::area,       30,  0},
    {"rise_20_80",  Measure::rise,       20, 80},
    {"decay_20_80", Measure::decay,      20, 80},
};

inline constexpr int kTermsPerTrace = sizeof kTraceTerms / sizeof kTraceTerms[0];
inline constexpr int kTermsPerSet = 2 * kTermsPerTrace;

}  // namespace cost_terms_layout

#endif
