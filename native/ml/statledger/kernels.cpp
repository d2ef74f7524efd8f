// Statledger's statistics kernels (declared in kernels.hpp). Like the
// header, this file includes no Python header.
#include "kernels.hpp"

#include <algorithm>
#include <cmath>

namespace statledger::kern {

// Adds in three regimes: a plain loop below 8 values, eight running partial sums up to 128, and
// above that a split into two halves, each summed the same way. For example, n = 300 gives n2 =
// 150, rounded down to 144, so the halves hold 144 and 156 values.
double pairwise_sum(const double *a, size_t n) {
    if (n < 8) {
        double r = 0.;
        for (size_t i = 0; i < n; ++i) r += a[i];
        return r;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        // Stops at the last multiple of 8. For n = 21, the blocks cover positions 8 to 15, and
        // positions 16 to 20 are added singly after.
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    // Keeps the first half a multiple of 8 long.
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// Adding 0.0 turns a sum of -0.0 into +0.0.
double sum(const std::vector<double> &v) { return 0.0 + pairwise_sum(v.data(), v.size()); }
double mean(const std::vector<double> &v) { return sum(v) / (double) v.size(); }

double min(const std::vector<double> &v) {
    double m = v[0];
    for (double x : v) {
        // Returns the first NaN at once.
        if (std::isnan(x)) return x;
        if (x < m) m = x;
    }
    return m;
}

double max(const std::vector<double> &v) {
    double m = v[0];
    for (double x : v) {
        if (std::isnan(x)) return x;
        if (x > m) m = x;
    }
    return m;
}

std::vector<size_t> largest(const std::vector<double> &v, size_t k) {
    std::vector<size_t> order(v.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    k = std::min(k, order.size());
    // Ties are broken by the lower position, so the result matches a stable descending sort.
    std::partial_sort(order.begin(), order.begin() + (std::ptrdiff_t) k, order.end(),
                      [&](size_t a, size_t b) { return v[a] > v[b] || (v[a] == v[b] && a < b); });
    order.resize(k);
    return order;
}

} // namespace statledger::kern
