// Optimiser steps as plain kernels on float64 arrays, rounding as numpy's
// element-wise operations on the same values do (the core builds without
// fused multiply-add). Any module may take its steps from here.
//
// The bodies live in optim.cpp, built for AVX2 as well as the baseline and
// chosen when the library loads, as numpy picks its loops: an Adam step
// divides three times and takes a square root per element, and the vector
// width decides their cost. (512-bit vectors measured no faster here.)
// Every variant computes the same correctly rounded values.
#pragma once

#include "api.hpp"

#include <cstddef>

namespace vcore::optim {

// out = p - lr * g
VCORE_API void plain_step(size_t n, const double *p, const double *g, double lr, double *out);

// The moment updates of one Adam step: m_out = b1 * m + c1 * g and
// v_out = b2 * v + c2 * g * g, with c1 = 1 - b1 and c2 = 1 - b2 as the caller
// computed them; m and v may be null (zero moments).
VCORE_API void adam_moments(size_t n, const double *g, const double *m, const double *v, double b1, double b2,
                            double c1, double c2, double *m_out, double *v_out);

// The parameter update of one Adam step from the new moments and the bias
// corrections bc1 = 1 - b1**t, bc2 = 1 - b2**t:
// out = p - (lr * (m / bc1)) / (sqrt(v / bc2) + eps).
VCORE_API void adam_update(size_t n, const double *p, const double *m, const double *v, double bc1, double bc2,
                           double lr, double eps, double *out);

// One SGD step with momentum: vel_out = mom * vel + lr * g; out = p - vel_out.
VCORE_API void sgd_step(size_t n, const double *p, const double *g, const double *vel, double mom, double lr,
                        double *vel_out, double *out);

} // namespace vcore::optim
