// Depthshaper's passes (declared in kernels.hpp): merging rotation runs,
// dropping near-identities, pruning entangling gates, and the depth
// schedule. Like the header, this file includes no Python header.
#include "kernels.hpp"

#include <cmath>
#include <vector>

namespace depthshaper::kern {

namespace {

// A run's angle from the sum of its angles: the interpreter's float
// remainder by 2π (the sign of the divisor, positive zero). fmod(x, m) is x
// itself when |x| < m, the common case here.
double run_angle(double sum) {
    const double m = TWO_PI;
    double r = std::fabs(sum) < m ? sum : std::fmod(sum, m);
    if (r != 0.0) {
        if (r < 0) r += m;
    } else {
        r = 0.0;
    }
    return r;
}

bool near_identity(const Gate &g, double threshold) {
    if (!is_identity_candidate(g.kind) || g.controlled) return false;
    double a = std::fabs(g.angle);
    if (!(a < TWO_PI)) a = std::fmod(a, TWO_PI);
    return a < threshold || a > TWO_PI - threshold;
}

} // namespace

size_t merge_rotations(Gate *g, size_t n) {
    size_t w = 0, i = 0;
    while (i < n) {
        if (!mergeable(g[i])) {
            g[w++] = g[i++];
            continue;
        }
        Gate first = g[i];
        double sum = first.angle;
        size_t j = i + 1;
        for (; j < n && continues(first, g[j]); ++j) sum += g[j].angle;
        first.angle = run_angle(sum);
        first.copy = true;
        g[w++] = first;
        i = j;
    }
    return w;
}

size_t remove_identities(Gate *g, size_t n, double threshold) {
    size_t w = 0;
    for (size_t i = 0; i < n; ++i)
        if (!near_identity(g[i], threshold)) g[w++] = g[i];
    return w;
}

bool prune_entangling(Gate *g, size_t &n, long long excess) {
    std::vector<uint32_t> pos; // the records hold fewer than 2^32 gates
    for (size_t i = 0; i < n; ++i)
        if (g[i].kind == Kind::Entangling) pos.push_back((uint32_t) i);
    if (pos.size() <= 2) return false;
    const long long middle = (long long) pos.size() - 2;
    const long long remove = excess < middle ? excess : middle;
    const double step = (double) middle / (double) (remove > 1 ? remove : 1);
    // The marked positions rise with k (step >= 1): walk them alongside.
    size_t w = 0, i = 0;
    for (long long k = 0; k < remove; ++k) {
        size_t drop = pos[1 + (size_t) ((double) k * step)];
        for (; i < drop; ++i) g[w++] = g[i];
        i = drop + 1;
    }
    for (; i < n; ++i) g[w++] = g[i];
    n = w;
    return true;
}

double exponential_depth(double min, double span, double progress) { return min + span * std::exp(-3.0 * progress); }

} // namespace depthshaper::kern
