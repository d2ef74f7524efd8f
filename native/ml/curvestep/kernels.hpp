// Curvestep's metric matrix on plain doubles. No Python object enters here
// (this file includes no Python header), so no caller's code can run in the
// middle of it.
#pragma once

#include <vector>

namespace curvestep::kern {

// The metric matrix (n-by-n, row-major, n = abs_params.size()) from
// |parameters[i]| and the weights w[d - 1] = exp(-d / n) of each index
// distance d: 1 + 0.1 |p_i| on the diagonal, 0.1 w[|i - j| - 1] off it.
void fill_metric(double *f, const std::vector<double> &abs_params, const double *w);

} // namespace curvestep::kern
