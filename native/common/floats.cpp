// repr() of a double: the shortest digits that read back as the same value
// (Schubfach), fixed notation for decimal exponents in [-4, 16), exponent
// form otherwise. A std::to_chars path covers the rare cases the fast digit
// search cannot decide.
//
// Why a search of our own rather than std::to_chars for every value: the
// library (libstdc++ 12) gives the same digits, but a metrics save built on
// it measured 1.27-1.46x slower than on this search, in one run with
// alternating rounds (10,000 and 100,000 batches; disk and tmpfs), and
// about twice as slow per number alone. A save writes five or six numbers
// per batch record, so the digit search is the largest single cost of it.
// tests/test_core.py holds this writer against the interpreter's repr.
#include "floats.hpp"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <vector>

namespace vcore {

namespace {

typedef unsigned __int128 u128;

// g = floor(10^j * 2^(127 - floor(log2 10^j))) + 1 for j in [-292, 324],
// as {high, low} halves, computed exactly when the library loads.
struct Pow10Table {
    uint64_t g[617][2];

    Pow10Table() {
        using Big = std::vector<uint32_t>; // little-endian limbs
        auto mul10 = [](Big &a) {
            uint64_t c = 0;
            for (uint32_t &x : a) {
                uint64_t t = (uint64_t) x * 10 + c;
                x = (uint32_t) t;
                c = t >> 32;
            }
            if (c) a.push_back((uint32_t) c);
        };
        auto div10 = [](Big &a) {
            uint64_t r = 0;
            for (size_t i = a.size(); i-- > 0;) {
                uint64_t cur = (r << 32) | a[i];
                a[i] = (uint32_t) (cur / 10);
                r = cur % 10;
            }
        };
        // floor(a * 2^s) + 1, known to lie in [2^127, 2^128].
        auto store = [&](int j, const Big &a, int s) {
            u128 r = 0;
            for (int i = 127; i >= 0; --i) {
                int b = i - s;
                uint32_t bit = b >= 0 && (size_t) (b / 32) < a.size() ? (a[(size_t) (b / 32)] >> (b % 32)) & 1 : 0;
                r = (r << 1) | bit;
            }
            r += 1;
            g[j + 292][0] = (uint64_t) (r >> 64);
            g[j + 292][1] = (uint64_t) r;
        };
        Big p{1}; // 10^j
        for (int j = 0; j <= 324; ++j) {
            store(j, p, 127 - ((j * 1741647) >> 19));
            mul10(p);
        }
        // floor(2^s / 10^k) = floor(floor(2^M / 10^k) / 2^(M - s)), M >= every s.
        constexpr int M = 1200;
        Big q((size_t) M / 32 + 1, 0);
        q.back() = 1u << (M % 32);
        for (int k = 1; k <= 292; ++k) {
            div10(q);
            int j = -k;
            store(j, q, 127 - ((j * 1741647) >> 19) - M);
        }
    }
};

const Pow10Table POW10;

// floor(cp * g / 2^128), rounded to odd; false when the fraction is too small
// to tell an exact integer from a near one (rare; the caller falls back).
inline bool scaled_round_odd(const uint64_t *g, uint64_t cp, uint64_t &out) {
    u128 lo = (u128) g[1] * cp, hi = (u128) g[0] * cp;
    uint64_t mid = (uint64_t) hi + (uint64_t) (lo >> 64);
    uint64_t top = (uint64_t) (hi >> 64) + (mid < (uint64_t) hi);
    if (mid == 0) return false;
    out = top | 1;
    return true;
}

// v > 0 and finite: the shortest digits that read back as v, nearest to v
// (ties to even), as digits * 10^exp10 (digits may carry trailing zeros).
inline bool shortest_digits(double v, uint64_t &digits, int &exp10) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    uint64_t f = bits & ((1ULL << 52) - 1);
    int e = (int) (bits >> 52) & 0x7ff;
    uint64_t c;
    int q;
    if (e) {
        c = f | (1ULL << 52);
        q = e - 1075;
        if (q <= 0 && q >= -52 && (c & ((1ULL << -q) - 1)) == 0) { // a small integer
            digits = c >> -q;
            exp10 = 0;
            return true;
        }
    } else {
        c = f;
        q = -1074;
    }
    bool even = (c & 1) == 0;
    bool closer = f == 0 && e > 1; // the lower neighbour is nearer
    uint64_t cbl = 4 * c - 2 + closer, cb = 4 * c, cbr = 4 * c + 2;
    int k = closer ? (q * 315653 - 131237) >> 20 : (q * 315653) >> 20;
    int j = -k;
    int h = q + ((j * 1741647) >> 19) + 1;
    const uint64_t *g = POW10.g[j + 292];
    uint64_t vbl, vb, vbr;
    if (!scaled_round_odd(g, cbl << h, vbl) || !scaled_round_odd(g, cb << h, vb) ||
        !scaled_round_odd(g, cbr << h, vbr))
        return false;
    uint64_t lower = vbl + !even, upper = vbr - !even;
    uint64_t s = vb >> 2;
    if (s >= 10) {
        uint64_t sp = s / 10;
        bool upin = lower <= 40 * sp, wpin = 40 * sp + 40 <= upper;
        if (upin != wpin) {
            digits = sp + wpin;
            exp10 = k + 1;
            return true;
        }
    }
    bool uin = lower <= 4 * s, win = 4 * s + 4 <= upper;
    exp10 = k;
    if (uin != win) {
        digits = s + win;
        return true;
    }
    uint64_t mid = 4 * s + 2;
    digits = s + (vb > mid || (vb == mid && (s & 1)));
    return true;
}

const char DIGIT_PAIRS[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                           "4041424344454647484950515253545556575859606162636465666768697071727374757677787980"
                           "81828384858687888990919293949596979899";

inline void write8(char *p, uint32_t v) {
    uint32_t a = v / 10000, b = v % 10000;
    std::memcpy(p, DIGIT_PAIRS + (a / 100) * 2, 2);
    std::memcpy(p + 2, DIGIT_PAIRS + (a % 100) * 2, 2);
    std::memcpy(p + 4, DIGIT_PAIRS + (b / 100) * 2, 2);
    std::memcpy(p + 6, DIGIT_PAIRS + (b % 100) * 2, 2);
}

// Digits in repr()'s layout. `dg` holds at least decpt + 24 readable bytes;
// `o` has room for kFloatReprRoom: the widest case, a sign, 16 integer
// digits, the point and a 24-byte block, touches 42.
char *lay_out(char *o, bool neg, const char *dg, int nd, int decpt) {
    if (neg) *o++ = '-';
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            std::memcpy(o, "0.000000", 8);
            o += 2 - decpt;
            std::memcpy(o, dg, 24);
            o += nd;
        } else if (decpt >= nd) {
            std::memcpy(o, dg, 24);
            o += nd;
            std::memcpy(o, "0000000000000000", 16);
            o += decpt - nd;
            *o++ = '.';
            *o++ = '0';
        } else {
            std::memcpy(o, dg, 24);
            o += decpt;
            *o++ = '.';
            std::memcpy(o, dg + decpt, 24);
            o += nd - decpt;
        }
    } else {
        int e10 = decpt - 1;
        *o++ = dg[0];
        if (nd > 1) {
            *o++ = '.';
            std::memcpy(o, dg + 1, 24);
            o += nd - 1;
        }
        *o++ = 'e';
        *o++ = e10 < 0 ? '-' : '+';
        int ae = e10 < 0 ? -e10 : e10;
        if (ae >= 100) {
            *o++ = (char) ('0' + ae / 100);
            ae %= 100;
        }
        *o++ = (char) ('0' + ae / 10);
        *o++ = (char) ('0' + ae % 10);
    }
    return o;
}

// The same text through std::to_chars.
char *write_slow(char *o, double x) {
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    const char *p = buf, *end = res.ptr;
    char digits[48] = {};
    int nd = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[nd++] = *p;
    int e = 0;
    std::from_chars(p + 1 + (p[1] == '+'), end, e);
    return lay_out(o, std::signbit(x), digits, nd, e + 1);
}

} // namespace

char *write_float_repr(char *o, double x) {
    auto literal = [o](std::string_view t) {
        std::memcpy(o, t.data(), t.size());
        return o + t.size();
    };
    if (std::isnan(x)) return literal("nan");
    if (std::isinf(x)) return literal(x > 0 ? "inf" : "-inf");
    if (x == 0) return literal(std::signbit(x) ? "-0.0" : "0.0");
    uint64_t d;
    int ex;
    if (!shortest_digits(std::fabs(x), d, ex)) return write_slow(o, x);
    // 17 digit characters, then trim the zeros at both ends.
    char buf[64];
    uint64_t hi = d / 100000000;
    buf[0] = (char) ('0' + hi / 100000000);
    write8(buf + 1, (uint32_t) (hi % 100000000));
    write8(buf + 9, (uint32_t) (d % 100000000));
    int b = 0, en = 17;
    while (buf[b] == '0') ++b;
    while (buf[en - 1] == '0') --en;
    ex += 17 - en;
    int nd = en - b;
    return lay_out(o, x < 0, buf + b, nd, nd + ex);
}

std::string float_repr(double x) {
    char buf[kFloatReprRoom];
    return std::string(buf, write_float_repr(buf, x));
}

} // namespace vcore
