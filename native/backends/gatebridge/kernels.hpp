// The counting kernels and the status table of gatebridge: plain C++ on
// plain data, with no Python object inside, so nothing can run in the
// middle of them.
#pragma once

#include "common/numview.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gatebridge::kern {

// check_job_status's answer for a lower-cased status text.
const char *status_word(std::string_view status);

// A 2-D grid of integers, as an array lays it out.
struct Grid {
    const char *base;
    std::ptrdiff_t rows, cols, s0, s1; // strides in bytes
};

// Distinct rows in first-seen order, with their counts.
struct Tally {
    bool packed = true;             // rows of 0/1 in at most 64 columns: keys are bit patterns
    std::vector<uint64_t> bits;     // packed: first column in the highest bit
    std::vector<std::string> texts; // otherwise: the row's values in decimal, concatenated
    std::vector<long long> counts;
};

// Counts the rows of a grid of `elem` elements: bit patterns while every
// value is 0 or 1 in at most 64 columns, decimal texts otherwise. False, and
// nothing counted, for element types it does not read (floats).
bool tally_grid(const Grid &g, vcore::Elem elem, Tally &t);

// The low `width` bits of `key` as characters 0 and 1, most significant
// first.
inline void write_bits(char *out, uint64_t key, std::ptrdiff_t width) {
    for (std::ptrdiff_t j = 0; j < width; ++j) out[j] = (char) ('0' + ((key >> (width - 1 - j)) & 1));
}

inline int bit_length(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

} // namespace gatebridge::kern
