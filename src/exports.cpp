// The 23 exported C functions, each a thin wrapper of its hidden kernel.
#include "cost_terms.h"

#include "kernels.h"
#include "term_layout.h"

namespace k = cost_terms_detail;

// The public header's layout constants are written from the table by
// scripts/generate-layout; a table edited without rerunning it stops here.
namespace {
// The array takes its size from the macro's list, so a missing or extra name shows up in the size
// check of the assertion below.
constexpr const char *kPublicNames[] = COST_TERMS_TRACE_TERM_NAMES;

constexpr bool same_name(const char *a, const char *b) {
    // Runs until both strings end, so a prefix differs at its terminator: "ab" against "abc"
    // compares '\0' with 'c' and stops before either pointer leaves its string.
    for (; *a != '\0' || *b != '\0'; ++a, ++b)
        if (*a != *b) return false;
    return true;
}

constexpr bool public_names_follow_table() {
    for (int i = 0; i < cost_terms_layout::kTermsPerTrace; ++i)
        if (!same_name(kPublicNames[i], cost_terms_layout::kTraceTerms[i].name)) return false;
    return true;
}

// The order matters: && stops at a wrong count, so the name comparison never indexes past the end
// of kPublicNames.
static_assert(COST_TERMS_TERMS_PER_TRACE == cost_terms_layout::kTermsPerTrace &&
                  COST_TERMS_TERMS_PER_SET == cost_terms_layout::kTermsPerSet &&
                  sizeof kPublicNames / sizeof kPublicNames[0] ==
                      static_cast<unsigned>(cost_terms_layout::kTermsPerTrace) &&
                  public_names_follow_table(),
              "src/cost_terms.h does not follow src/term_layout.h: run scripts/generate-layout");
}  // namespace

extern "C" {

// The k:: qualifier is essential in these wrappers: an unqualified call would find the exported
// function itself and recurse.
double array_max_double(const double *x, int length) { return k::array_max_double(x, length); }
double array_min_double(const double *x, int length) { return k::array_min_double(x, length); }
int argmax(const double *x, int length) { return k::argmax(x, length); }
int argmin(const double *x, int length) { return k::argmin(x, length); }
int max_int(int x1, int x2) { return k::max_int(x1, x2); }
int min_int(int x1, int x2) { return k::min_int(x1, x2); }
void sub_abs(double *s, const double *x, double y, int length) { k::sub_abs(s, x, y, length); }

// The index searches read neither T nor their sixth argument.
int get_dt_start(int max_idx, const double *V, const double *, double th, int length,
                 double) {
    return k::get_dt_start(max_idx, V, th, length);
}
double get_t_start(int max_idx, const double *V, const double *T, double th, int length,
                   double t_start) {
    // Unlike the index searches, this needs T to form the crossing time; t_start is the result
    // when no upward crossing is found.
    return k::get_t_start(max_idx, V, T, th, length, t_start);
}
int get_dt_end(int max_idx, const double *V, const double *, double th, int length, double) {
    return k::get_dt_end(max_idx, V, th, length);
}
double get_t_end(int max_idx, const double *V, const double *T, double th, int length,
                 double t_end) {
    return k::get_t_end(max_idx, V, T, th, length, t_end);
}

// T_diff_buf needs at least one element even when length is 0, since the measures read its first.
double apd(const double *V, const double *t, int factor, int length, double *T_diff_buf) {
    return k::apd(V, t, factor, length, T_diff_buf);
}
double apd_up_xy(const double *V, const double *t, int factor_x, int factor_y, int length,
                 double *T_diff_buf) {
    return k::apd_up_xy(V, t, factor_x, factor_y, length, T_diff_buf);
}
// factor_low is the smaller percentage but the higher level, so a rising trace crosses the
// factor_high level first.
double time_up(const double *V, const double *t, int length, int factor_low,
               int factor_high, double *T_diff_buf) {
    return k::time_up(V, t, length, factor_low, factor_high, T_diff_buf);
}
double time_down(const double *V, const double *t, int length, int factor_low,
                 int factor_high, double *T_diff_buf) {
    return k::time_down(V, t, length, factor_low, factor_high, T_diff_buf);
}
double dv_dt_max(const double *V, const double *t, int length) {
    return k::dv_dt_max(V, t, length);
}
// Each pair adds (V[j] + V[j + 1] + 2 * extra) * h * 0.5: V = {1, 3}, T = {0, 2} and extra = -1
// give (4 - 2) * 2 * 0.5 = 2.
double trapz(const double *V, const double *T, int length, double extra) {
    return k::trapz(V, T, length, extra);
}
double compute_integral(const double *V, const double *t, int length, int factor) {
    return k::compute_integral(V, t, length, factor);
}

// This is also the row stride of all_cost_terms, which writes set n from R + kTermsPerSet * n.
int get_num_cost_terms(void) { return cost_terms_layout::kTermsPerSet; }
void cost_terms_trace(double *R, const double *V, const double *t, int length) {
    k::cost_terms_trace(R, V, t, length);
}
void full_cost_terms(double *R, const double *V, const double *Ca, const double *t,
                     int length) {
    k::full_cost_terms(R, V, Ca, t, length);
}
void fill_cost_array_with_inf(double *R) { k::fill_cost_array_with_inf(R); }
// Set n's two traces start at traces + 2 * length * n, one after the other; mask 1 fills its row
// with infinity instead. A null progress_update is skipped. For 2000 sets it receives 1025, after
// set 1024 is counted, and then 2000.
void all_cost_terms(double *R, const double *traces, const double *t, const uint8_t *mask,
                    long length, long num_parameter_sets,
                    progress_update_func_ptr progress_update) {
    k::all_cost_terms(R, traces, t, mask, length, num_parameter_sets, progress_update);
}

}  // extern "C"
