// Statledger's statistics on plain doubles: sums and means as numpy adds,
// minimum and maximum as numpy's propagate NaN, and the positions of the
// largest values. No Python object enters here (this file includes no
// Python header), so no caller's code can run in the middle of a kernel.
#pragma once

#include <cstddef>
#include <vector>

namespace statledger::kern {

// numpy's pairwise summation, so means and sums agree with numpy's to the bit.
double pairwise_sum(const double *a, size_t n);

// np.sum and np.mean (v not empty for the mean).
double sum(const std::vector<double> &v);
double mean(const std::vector<double> &v);

// np.min and np.max of a non-empty v: the first NaN when there is one.
double min(const std::vector<double> &v);
double max(const std::vector<double> &v);

// Positions of the k largest values of v (none NaN), largest first, equal
// values in position order: the head of sorted(range(n), key=v.__getitem__,
// reverse=True).
std::vector<size_t> largest(const std::vector<double> &v, size_t k);

} // namespace statledger::kern
