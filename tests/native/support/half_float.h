// FP16 for the references: the toolchain's own conversion (to nearest, ties to
// even), after the flush of a float denormal the device does first.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "flush_to_zero.h"

namespace kv_test {

inline uint16_t to_half(float x) {
    const _Float16 h = static_cast<_Float16>(ftz::flush(x));
    uint16_t bits;
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
}

inline float from_half(uint16_t bits) {
    _Float16 h;
    std::memcpy(&h, &bits, sizeof h);
    return static_cast<float>(h);
}

// x as the nearest FP16 value, back in float.
inline float round_to_half(float x) { return from_half(to_half(x)); }

// The largest FP16 value of x's sign where x would round to an infinite FP16 value.
inline float saturate_to_half_range(float x) { return std::fabs(x) >= 65520.0f ? std::copysign(65504.0f, x) : x; }

}  // namespace kv_test
