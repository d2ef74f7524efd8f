// The parameter digest: values rounded to six decimals, their IEEE 754
// images in little-endian order through MD5, the first 16 hexadecimal
// characters. Plain C++ on plain data: this header and its source include no
// Python header, so no Python code can run while a digest is made.
#pragma once

#include "common/md5.hpp"
#include "common/numview.hpp"

#include <cstddef>

namespace shapememo::kern {

class ParamDigest {
public:
    // The array's values in row-major order, after those added before.
    void add(const vcore::NumView &a);
    // The first 16 hexadecimal characters of the digest (once).
    void hex16(char out[16]);

private:
    vcore::Md5 md5_;
    unsigned char buf_[256];
    size_t used_ = 0;

    void put(double x);
    void walk(const vcore::NumView &a, int dim, const char *p);
};

} // namespace shapememo::kern
