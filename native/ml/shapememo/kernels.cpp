// The parameter digest (declared in kernels.hpp): rounding, the values'
// bytes through MD5, the hexadecimal head. Like the header, this file
// includes no Python header.
#include "kernels.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace shapememo::kern {

namespace {

// x * 1e6 rounded half to even, divided back: numpy's round(x, 6).
double round6(double x) { return std::rint(x * 1000000.0) / 1000000.0; }

} // namespace

void ParamDigest::add(const vcore::NumView &a) {
    if (a.ndim == 0) {
        put(vcore::load(a.data, a.elem));
        return;
    }
    for (int i = 0; i < a.ndim; ++i)
        if (a.shape[i] == 0) return;
    walk(a, 0, a.data);
}

void ParamDigest::hex16(char out[16]) {
    if (used_) md5_.update(buf_, used_);
    unsigned char d[16];
    md5_.finish(d);
    vcore::hex_lower(d, 8, out);
}

void ParamDigest::put(double x) {
    uint64_t bits = std::bit_cast<uint64_t>(round6(x));
    for (int i = 0; i < 8; ++i) buf_[used_ + i] = (unsigned char) (bits >> (8 * i));
    used_ += 8;
    if (used_ == sizeof buf_) {
        md5_.update(buf_, used_);
        used_ = 0;
    }
}

void ParamDigest::walk(const vcore::NumView &a, int dim, const char *p) {
    std::ptrdiff_t n = a.shape[dim], step = a.strides[dim];
    if (dim + 1 < a.ndim) {
        for (std::ptrdiff_t i = 0; i < n; ++i) walk(a, dim + 1, p + i * step);
        return;
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) put(vcore::load(p + i * step, a.elem));
}

} // namespace shapememo::kern
