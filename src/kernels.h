// The library's functions as hidden C++ kernels.  Every call inside the
// library goes to these, never to an exported name: a host that defines a
// function of the same name (argmax, trapz and apd are common names) is
// then bound to its own definition and cannot change the library's
// results.  exports.cpp makes each of them available under its C name.
#ifndef COST_TERMS_KERNELS_H
#define COST_TERMS_KERNELS_H

#include <cstdint>

#include "cost_terms.h"

namespace cost_terms_detail {

double array_max_double(const double *x, int length);
double array_min_double(const double *x, int length);
int argmax(const double *x, int length);
int argmin(const double *x, int length);
int max_int(int x1, int x2);
int min_int(int x1, int x2);
void sub_abs(double *s, const double *x, double y, int length);

int get_dt_start(int max_idx, const double *V, double th, int length);
double get_t_start(int max_idx, const double *V, const double *T, double th, int length,
                   double t_start);
int get_dt_end(int max_idx, const double *V, double th, int length);
double get_t_end(int max_idx, const double *V, const double *T, double th, int length,
                 double t_end);

double apd(const double *V, const double *t, int factor, int length, double *T_diff_buf);
double apd_up_xy(const double *V, const double *t, int factor_x, int factor_y, int length,
                 double *T_diff_buf);
double time_up(const double *V, const double *t, int length, int factor_low,
               int factor_high, double *T_diff_buf);
double time_down(const double *V, const double *t, int length, int factor_low,
                 int factor_high, double *T_diff_buf);
double dv_dt_max(const double *V, const double *t, int length);
double trapz(const double *V, const double *T, int length, double extra);
double compute_integral(const double *V, const double *t, int length, int factor);

void cost_terms_trace(double *R, const double *V, const double *t, int length);
void full_cost_terms(double *R, const double *V, const double *Ca, const double *t,
                     int length);
void fill_cost_array_with_inf(double *R);
void all_cost_terms(double *R, const double *traces, const double *t, const uint8_t *mask,
                    long length, long num_parameter_sets,
                    progress_update_func_ptr progress_update);

}  // namespace cost_terms_detail

#endif
