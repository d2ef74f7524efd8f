// An array of plain numbers as kernels read it: a data pointer, dimensions,
// byte strides and the element type. No Python header here, so a kernel
// that takes a NumView cannot run Python code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vcore {

// Element types in native byte order: numpy's bool, integers and floats.
enum class Elem : unsigned char { F64, F32, I8, I16, I32, I64, U8, U16, U32, U64, Bool };

struct NumView {
    const char *data;
    int ndim;
    const std::ptrdiff_t *shape;   // ndim entries
    const std::ptrdiff_t *strides; // ndim entries, in bytes
    Elem elem;
};

template <class T> inline T load_as(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The element at `p` as a double, converted as numpy's astype(float64) does.
inline double load(const char *p, Elem e) {
    switch (e) {
        case Elem::F64: return load_as<double>(p);
        case Elem::F32: return load_as<float>(p);
        case Elem::I8: return load_as<int8_t>(p);
        case Elem::I16: return load_as<int16_t>(p);
        case Elem::I32: return load_as<int32_t>(p);
        case Elem::I64: return (double) load_as<int64_t>(p);
        case Elem::U8: return load_as<uint8_t>(p);
        case Elem::U16: return load_as<uint16_t>(p);
        case Elem::U32: return load_as<uint32_t>(p);
        case Elem::U64: return (double) load_as<uint64_t>(p);
        case Elem::Bool: return load_as<uint8_t>(p) != 0 ? 1.0 : 0.0;
    }
    return 0.0;
}

} // namespace vcore
