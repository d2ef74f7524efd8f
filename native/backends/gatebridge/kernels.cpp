// Gatebridge's kernels (declared in kernels.hpp): the status table and the
// tallies of measurement grids. Like the header, this file includes no
// Python header.
#include "kernels.hpp"

#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace gatebridge::kern {

// A deleted job is over and no result will come: a failure, not a job
// still waiting.
const char *status_word(std::string_view s) {
    auto has = [&](std::string_view w) { return s.find(w) != std::string_view::npos; };
    if (has("complete") || has("success")) return "completed";
    if (has("fail") || has("error") || has("cancel") || has("deleted")) return "failed";
    if (has("running")) return "running";
    return "submitted";
}

namespace {

// One element; a bool element counts as 1 whatever nonzero byte it holds,
// as int() reads it.
template <class T, bool Flag> T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    if constexpr (Flag) v = v != 0;
    return v;
}

// Open addressing from a bit pattern to its first-seen position.
class BitIndex {
public:
    explicit BitIndex(size_t expected) {
        size_t cap = 16;
        int lg = 4;
        while (cap < 2 * expected) cap <<= 1, ++lg;
        slots_.assign(cap, 0);
        mask_ = cap - 1;
        shift_ = 64 - lg;
    }
    // The slot of `key`: 0 when new (the caller stores position + 1 there).
    uint32_t *find(uint64_t key, const std::vector<uint64_t> &keys) {
        size_t h = (size_t) ((key * 0x9E3779B97F4A7C15ULL) >> shift_);
        for (;; h = (h + 1) & mask_) {
            uint32_t s = slots_[h];
            if (s == 0 || keys[s - 1] == key) return &slots_[h];
        }
    }

private:
    std::vector<uint32_t> slots_;
    size_t mask_;
    int shift_;
};

// Counts rows of 0/1 values as bit patterns; false (and nothing counted) as
// soon as a value is neither 0 nor 1 or there are too many columns.
template <class T, bool Flag> bool tally_bits(const Grid &g, Tally &t) {
    if (g.cols > 64 || g.rows >= (std::ptrdiff_t) UINT32_MAX) return false;
    size_t expected = (size_t) g.rows;
    if (g.cols < 40 && ((size_t) 1 << g.cols) < expected) expected = (size_t) 1 << g.cols;
    BitIndex index(expected);
    t.packed = true;
    for (std::ptrdiff_t r = 0; r < g.rows; ++r) {
        const char *row = g.base + r * g.s0;
        uint64_t key = 0, bad = 0;
        for (std::ptrdiff_t c = 0; c < g.cols; ++c) {
            uint64_t u = (uint64_t) load<T, Flag>(row + c * g.s1);
            bad |= u >> 1; // a negative value sets the high bits too
            key = (key << 1) | (u & 1);
        }
        if (bad) {
            t.bits.clear();
            t.counts.clear();
            return false;
        }
        uint32_t *slot = index.find(key, t.bits);
        if (*slot) {
            ++t.counts[*slot - 1];
        } else {
            t.bits.push_back(key);
            t.counts.push_back(1);
            *slot = (uint32_t) t.bits.size();
        }
    }
    return true;
}

// Counts rows of any integers by their decimal text.
template <class T, bool Flag> void tally_digits(const Grid &g, Tally &t) {
    t.packed = false;
    std::unordered_map<std::string, size_t> index;
    std::string key;
    char buf[24];
    for (std::ptrdiff_t r = 0; r < g.rows; ++r) {
        const char *row = g.base + r * g.s0;
        key.clear();
        for (std::ptrdiff_t c = 0; c < g.cols; ++c) {
            auto res = std::to_chars(buf, buf + sizeof buf, load<T, Flag>(row + c * g.s1));
            key.append(buf, res.ptr);
        }
        auto [it, fresh] = index.try_emplace(key, t.texts.size());
        if (fresh) {
            t.texts.push_back(key);
            t.counts.push_back(1);
        } else {
            ++t.counts[it->second];
        }
    }
}

template <class T, bool Flag = false> void tally(const Grid &g, Tally &t) {
    if (!tally_bits<T, Flag>(g, t)) tally_digits<T, Flag>(g, t);
}

} // namespace

bool tally_grid(const Grid &g, vcore::Elem elem, Tally &t) {
    using vcore::Elem;
    switch (elem) {
        case Elem::Bool: return tally<uint8_t, true>(g, t), true;
        case Elem::U8: return tally<uint8_t>(g, t), true;
        case Elem::I8: return tally<int8_t>(g, t), true;
        case Elem::I16: return tally<int16_t>(g, t), true;
        case Elem::U16: return tally<uint16_t>(g, t), true;
        case Elem::I32: return tally<int32_t>(g, t), true;
        case Elem::I64: return tally<int64_t>(g, t), true;
        case Elem::U32: return tally<uint32_t>(g, t), true;
        case Elem::U64: return tally<uint64_t>(g, t), true;
        case Elem::F32:
        case Elem::F64: break;
    }
    return false;
}

} // namespace gatebridge::kern
