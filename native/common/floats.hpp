// repr() of a double, a kernel: no Python object in it.
#pragma once

#include "api.hpp"

#include <cstddef>
#include <string>

namespace vcore {

VCORE_API std::string float_repr(double x); // repr(float)
// Bytes write_float_repr may touch at its output: the layout copies whole
// 24- and 16-byte blocks past the last digit, so the room exceeds the text.
inline constexpr size_t kFloatReprRoom = 48;
// repr(x) written at `o` (room for kFloatReprRoom bytes); returns the end.
VCORE_API char *write_float_repr(char *o, double x);

} // namespace vcore
