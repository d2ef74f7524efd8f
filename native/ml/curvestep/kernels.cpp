// Curvestep's kernel (declared in kernels.hpp). Like the header, this file
// includes no Python header.
#include "kernels.hpp"

#include <cstddef>

namespace curvestep::kern {

void fill_metric(double *f, const std::vector<double> &abs_params, const double *w) {
    size_t n = abs_params.size();
    for (size_t i = 0; i < n; ++i) {
        f[i * n + i] = 1.0 + abs_params[i] * 0.1;
        for (size_t j = i + 1; j < n; ++j) {
            double v = w[j - i - 1] * 0.1;
            f[i * n + j] = v;
            f[j * n + i] = v;
        }
    }
}

} // namespace curvestep::kern
