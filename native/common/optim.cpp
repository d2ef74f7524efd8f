// The optimiser steps declared in optim.hpp, each built for AVX2 and the
// baseline. Like the header, this file includes no Python header.
#include "optim.hpp"

#include <cmath>

namespace vcore::optim {

// target_clones has the compiler emit an AVX2 copy and a baseline copy of each function, one of
// which is chosen when the library loads.
#define VCORE_WIDEST __attribute__((target_clones("avx2", "default")))

VCORE_WIDEST void plain_step(size_t n, const double *p, const double *g, double lr, double *out) {
    for (size_t i = 0; i < n; ++i) out[i] = p[i] - lr * g[i];
}

VCORE_WIDEST void adam_moments(size_t n, const double *g, const double *m, const double *v, double b1, double b2,
                               double c1, double c2, double *m_out, double *v_out) {
    // A null m or v makes both moments zero. b1 * 0.0 is kept rather than dropped so that a -0.0
    // gradient term sums to +0.0, as the same sum over arrays of zeros would.
    if (!m || !v) { // the first step: zero moments
        for (size_t i = 0; i < n; ++i) {
            double gi = g[i];
            m_out[i] = b1 * 0.0 + c1 * gi;
            v_out[i] = b2 * 0.0 + c2 * (gi * gi);
        }
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        double gi = g[i];
        m_out[i] = b1 * m[i] + c1 * gi;
        v_out[i] = b2 * v[i] + c2 * (gi * gi);
    }
}

VCORE_WIDEST void adam_update(size_t n, const double *p, const double *m, const double *v, double bc1, double bc2,
                              double lr, double eps, double *out) {
    for (size_t i = 0; i < n; ++i) {
        // Each moment is divided by its bias correction before the square root, in the header
        // formula's order, so each element rounds as the written expression does.
        double mh = m[i] / bc1, vh = v[i] / bc2;
        out[i] = p[i] - (lr * mh) / (std::sqrt(vh) + eps);
    }
}

VCORE_WIDEST void sgd_step(size_t n, const double *p, const double *g, const double *vel, double mom, double lr,
                           double *vel_out, double *out) {
    for (size_t i = 0; i < n; ++i) {
        // The new velocity is both stored and subtracted, so out = p - vel_out exactly.
        double vi = mom * vel[i] + lr * g[i];
        vel_out[i] = vi;
        out[i] = p[i] - vi;
    }
}

} // namespace vcore::optim
