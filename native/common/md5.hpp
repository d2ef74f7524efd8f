// MD5 (RFC 1321) on plain bytes, a kernel: no Python object in it.
#pragma once

#include "api.hpp"

#include <cstddef>
#include <cstdint>

namespace vcore {

// Fed in pieces. Plain bytes in, the 16-byte digest out.
class VCORE_API Md5 {
public:
    Md5();
    void update(const void *data, size_t n);
    void finish(unsigned char out[16]); // once; the object is spent afterwards

private:
    uint32_t state_[4];
    uint64_t length_ = 0;
    unsigned char buf_[64];
    size_t used_ = 0;
    void block(const unsigned char *p);
};
// `n` bytes as 2n lower-case hexadecimal characters at `out` (no NUL).
VCORE_API void hex_lower(const unsigned char *bytes, size_t n, char *out);

} // namespace vcore
