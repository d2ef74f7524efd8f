// Optimiser steps as plain kernels on float64 arrays, rounding as numpy's
// element-wise operations on the same values do (the core builds without
// fused multiply-add). Any module may take its steps from here.
#pragma once

#include <cmath>
#include <cstddef>

namespace vcore::optim {

// out = p - lr * g
inline void plain_step(size_t n, const double *p, const double *g, double lr, double *out) {
    for (size_t i = 0; i < n; ++i) out[i] = p[i] - lr * g[i];
}

// The moment updates of one Adam step: m_out = b1 * m + c1 * g and
// v_out = b2 * v + c2 * g * g, with c1 = 1 - b1 and c2 = 1 - b2 as the caller
// computed them; m and v may be null (zero moments).
inline void adam_moments(size_t n, const double *g, const double *m, const double *v, double b1, double b2,
                         double c1, double c2, double *m_out, double *v_out) {
    for (size_t i = 0; i < n; ++i) {
        double gi = g[i];
        m_out[i] = b1 * (m ? m[i] : 0.0) + c1 * gi;
        v_out[i] = b2 * (v ? v[i] : 0.0) + c2 * (gi * gi);
    }
}

// The parameter update of one Adam step from the new moments and the bias
// corrections bc1 = 1 - b1**t, bc2 = 1 - b2**t:
// out = p - (lr * (m / bc1)) / (sqrt(v / bc2) + eps).
inline void adam_update(size_t n, const double *p, const double *m, const double *v, double bc1, double bc2,
                        double lr, double eps, double *out) {
    for (size_t i = 0; i < n; ++i) {
        double mh = m[i] / bc1, vh = v[i] / bc2;
        out[i] = p[i] - (lr * mh) / (std::sqrt(vh) + eps);
    }
}

// One SGD step with momentum: vel_out = mom * vel + lr * g; out = p - vel_out.
inline void sgd_step(size_t n, const double *p, const double *g, const double *vel, double mom, double lr,
                     double *vel_out, double *out) {
    for (size_t i = 0; i < n; ++i) {
        double vi = mom * vel[i] + lr * g[i];
        vel_out[i] = vi;
        out[i] = p[i] - vi;
    }
}

} // namespace vcore::optim
