// Statledger's statistics on plain doubles: sums and means as numpy adds,
// minimum and maximum as numpy's propagate NaN, and the positions of the
// largest values. No Python object enters here (this file includes no
// Python header), so no caller's code can run in the middle of a kernel.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace statledger::kern {

// numpy's pairwise summation, so means and sums agree with numpy's to the bit.
inline double pairwise_sum(const double *a, size_t n) {
    if (n < 8) {
        double r = 0.;
        for (size_t i = 0; i < n; ++i) r += a[i];
        return r;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// np.sum and np.mean (v not empty for the mean).
inline double sum(const std::vector<double> &v) { return 0.0 + pairwise_sum(v.data(), v.size()); }
inline double mean(const std::vector<double> &v) { return sum(v) / (double) v.size(); }

// np.min and np.max of a non-empty v: the first NaN when there is one.
inline double min(const std::vector<double> &v) {
    double m = v[0];
    for (double x : v) {
        if (std::isnan(x)) return x;
        if (x < m) m = x;
    }
    return m;
}

inline double max(const std::vector<double> &v) {
    double m = v[0];
    for (double x : v) {
        if (std::isnan(x)) return x;
        if (x > m) m = x;
    }
    return m;
}

// Positions of the k largest values of v (none NaN), largest first, equal
// values in position order: the head of sorted(range(n), key=v.__getitem__,
// reverse=True).
inline std::vector<size_t> largest(const std::vector<double> &v, size_t k) {
    std::vector<size_t> order(v.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    k = std::min(k, order.size());
    std::partial_sort(order.begin(), order.begin() + (std::ptrdiff_t) k, order.end(),
                      [&](size_t a, size_t b) { return v[a] > v[b] || (v[a] == v[b] && a < b); });
    order.resize(k);
    return order;
}

} // namespace statledger::kern
