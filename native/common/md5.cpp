// MD5 (RFC 1321) on plain bytes: the digest of short inputs without the
// round trip through hashlib's objects.
#include "md5.hpp"

#include <cstring>

namespace vcore {

namespace {

// Callers pass shifts from 4 to 23 only, so neither shift is by 0 or by 32.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Reads four bytes as a little-endian word whatever the host's byte order, so bytes 01 02 03 04
// give 0x04030201.
inline uint32_t load_le32(const unsigned char *p) {
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

// F takes each bit from y where x has a 1 and from z elsewhere, the same as (x & y) | (~x & z)
// with one operation fewer.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// G takes each bit from x where z has a 1 and from y elsewhere.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// The | binds inside the parentheses, so this is y ^ (x | ~z).
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One step of a round, written out: the 64 steps are unrolled so that the
// shifts and constants are immediates.
#define MD5_STEP(f, a, b, c, d, x, t, s) a = b + rotl(a + f(b, c, d) + (x) + (t), s)

} // namespace

// These are the standard's four starting words; length_ and used_ start at zero from their member
// initializers.
Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

// Hashes one 64-byte block at p into state_, so p must have 64 readable bytes. The names rotate
// through the steps (a,b,c,d then d,a,b,c and so on), which stands for moving values between the
// variables without copying them.
void Md5::block(const unsigned char *p) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le32(p + 4 * i);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

    // Round 1 takes the message words in order, 0 to 15.
    MD5_STEP(F, a, b, c, d, m[0], 0xd76aa478, 7);
    MD5_STEP(F, d, a, b, c, m[1], 0xe8c7b756, 12);
    MD5_STEP(F, c, d, a, b, m[2], 0x242070db, 17);
    MD5_STEP(F, b, c, d, a, m[3], 0xc1bdceee, 22);
    MD5_STEP(F, a, b, c, d, m[4], 0xf57c0faf, 7);
    MD5_STEP(F, d, a, b, c, m[5], 0x4787c62a, 12);
    MD5_STEP(F, c, d, a, b, m[6], 0xa8304613, 17);
    MD5_STEP(F, b, c, d, a, m[7], 0xfd469501, 22);
    MD5_STEP(F, a, b, c, d, m[8], 0x698098d8, 7);
    MD5_STEP(F, d, a, b, c, m[9], 0x8b44f7af, 12);
    MD5_STEP(F, c, d, a, b, m[10], 0xffff5bb1, 17);
    MD5_STEP(F, b, c, d, a, m[11], 0x895cd7be, 22);
    MD5_STEP(F, a, b, c, d, m[12], 0x6b901122, 7);
    MD5_STEP(F, d, a, b, c, m[13], 0xfd987193, 12);
    MD5_STEP(F, c, d, a, b, m[14], 0xa679438e, 17);
    MD5_STEP(F, b, c, d, a, m[15], 0x49b40821, 22);

    // Round 2 takes word (1 + 5i) mod 16 at step i, giving 1, 6, 11, 0, 5 and so on.
    MD5_STEP(G, a, b, c, d, m[1], 0xf61e2562, 5);
    MD5_STEP(G, d, a, b, c, m[6], 0xc040b340, 9);
    MD5_STEP(G, c, d, a, b, m[11], 0x265e5a51, 14);
    MD5_STEP(G, b, c, d, a, m[0], 0xe9b6c7aa, 20);
    MD5_STEP(G, a, b, c, d, m[5], 0xd62f105d, 5);
    MD5_STEP(G, d, a, b, c, m[10], 0x02441453, 9);
    MD5_STEP(G, c, d, a, b, m[15], 0xd8a1e681, 14);
    MD5_STEP(G, b, c, d, a, m[4], 0xe7d3fbc8, 20);
    MD5_STEP(G, a, b, c, d, m[9], 0x21e1cde6, 5);
    MD5_STEP(G, d, a, b, c, m[14], 0xc33707d6, 9);
    MD5_STEP(G, c, d, a, b, m[3], 0xf4d50d87, 14);
    MD5_STEP(G, b, c, d, a, m[8], 0x455a14ed, 20);
    MD5_STEP(G, a, b, c, d, m[13], 0xa9e3e905, 5);
    MD5_STEP(G, d, a, b, c, m[2], 0xfcefa3f8, 9);
    MD5_STEP(G, c, d, a, b, m[7], 0x676f02d9, 14);
    MD5_STEP(G, b, c, d, a, m[12], 0x8d2a4c8a, 20);

    // Round 3 takes word (5 + 3i) mod 16 at step i, giving 5, 8, 11, 14, 1 and so on.
    MD5_STEP(H, a, b, c, d, m[5], 0xfffa3942, 4);
    MD5_STEP(H, d, a, b, c, m[8], 0x8771f681, 11);
    MD5_STEP(H, c, d, a, b, m[11], 0x6d9d6122, 16);
    MD5_STEP(H, b, c, d, a, m[14], 0xfde5380c, 23);
    MD5_STEP(H, a, b, c, d, m[1], 0xa4beea44, 4);
    MD5_STEP(H, d, a, b, c, m[4], 0x4bdecfa9, 11);
    MD5_STEP(H, c, d, a, b, m[7], 0xf6bb4b60, 16);
    MD5_STEP(H, b, c, d, a, m[10], 0xbebfbc70, 23);
    MD5_STEP(H, a, b, c, d, m[13], 0x289b7ec6, 4);
    MD5_STEP(H, d, a, b, c, m[0], 0xeaa127fa, 11);
    MD5_STEP(H, c, d, a, b, m[3], 0xd4ef3085, 16);
    MD5_STEP(H, b, c, d, a, m[6], 0x04881d05, 23);
    MD5_STEP(H, a, b, c, d, m[9], 0xd9d4d039, 4);
    MD5_STEP(H, d, a, b, c, m[12], 0xe6db99e5, 11);
    MD5_STEP(H, c, d, a, b, m[15], 0x1fa27cf8, 16);
    MD5_STEP(H, b, c, d, a, m[2], 0xc4ac5665, 23);

    // Round 4 takes word 7i mod 16 at step i, giving 0, 7, 14, 5 and so on.
    MD5_STEP(I, a, b, c, d, m[0], 0xf4292244, 6);
    MD5_STEP(I, d, a, b, c, m[7], 0x432aff97, 10);
    MD5_STEP(I, c, d, a, b, m[14], 0xab9423a7, 15);
    MD5_STEP(I, b, c, d, a, m[5], 0xfc93a039, 21);
    MD5_STEP(I, a, b, c, d, m[12], 0x655b59c3, 6);
    MD5_STEP(I, d, a, b, c, m[3], 0x8f0ccc92, 10);
    MD5_STEP(I, c, d, a, b, m[10], 0xffeff47d, 15);
    MD5_STEP(I, b, c, d, a, m[1], 0x85845dd1, 21);
    MD5_STEP(I, a, b, c, d, m[8], 0x6fa87e4f, 6);
    MD5_STEP(I, d, a, b, c, m[15], 0xfe2ce6e0, 10);
    MD5_STEP(I, c, d, a, b, m[6], 0xa3014314, 15);
    MD5_STEP(I, b, c, d, a, m[13], 0x4e0811a1, 21);
    MD5_STEP(I, a, b, c, d, m[4], 0xf7537e82, 6);
    MD5_STEP(I, d, a, b, c, m[11], 0xbd3af235, 10);
    MD5_STEP(I, c, d, a, b, m[2], 0x2ad7d2bb, 15);
    MD5_STEP(I, b, c, d, a, m[9], 0xeb86d391, 21);

    // The block's result is added to the chaining state word by word, with unsigned arithmetic
    // wrapping mod 2^32.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

#undef MD5_STEP

// length_ counts every byte fed in, and finish turns it into the bit length.
void Md5::update(const void *data, size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    length_ += n;
    // The bytes first top up a partly filled buffer. For example, with used_ = 60 and n = 10, take
    // is 4, the block is hashed, and the 6 remaining bytes carry on below.
    if (used_) {
        size_t take = 64 - used_ < n ? 64 - used_ : n;
        std::memcpy(buf_ + used_, p, take);
        used_ += take;
        p += take;
        n -= take;
        // If the input did not fill the buffer, used_ keeps the partial count for the next call.
        if (used_ < 64) return;
        block(buf_);
        used_ = 0;
    }
    // Whole blocks are hashed straight from the caller's memory without a copy.
    for (; n >= 64; p += 64, n -= 64) block(p);
    // Fewer than 64 bytes remain here; with n = 0 nothing is copied and used_ becomes 0.
    std::memcpy(buf_, p, n);
    used_ = n;
}

// On entry used_ is below 64, so the 0x80 marker always fits.
void Md5::finish(unsigned char out[16]) {
    uint64_t bits = length_ * 8;
    buf_[used_++] = 0x80;
    // With more than 56 bytes used there is no room for the 8-byte length. For example, used_ = 60
    // becomes 61 after the marker: the rest is zeroed and hashed, and the length goes into a
    // further block of zeros.
    if (used_ > 56) {
        std::memset(buf_ + used_, 0, 64 - used_);
        block(buf_);
        used_ = 0;
    }
    // used_ is at most 56 here. For empty input, used_ is 1 and 55 zero bytes follow the marker.
    std::memset(buf_ + used_, 0, 56 - used_);
    // The bit length is stored little-endian; it wraps mod 2^64, as the standard's length field
    // does.
    for (int i = 0; i < 8; ++i) buf_[56 + i] = (unsigned char) (bits >> (8 * i));
    block(buf_);
    // The digest is the four state words, each written low byte first.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = (unsigned char) (state_[i] >> (8 * j));
}

// out needs room for 2n characters, high nibble first, so the byte 0xa5 becomes "a5".
void hex_lower(const unsigned char *bytes, size_t n, char *out) {
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
}

} // namespace vcore
