// float32 <-> FP16 written out on the bits: a reference that shares nothing with
// the toolchain's conversions and, being integer code, ignores every
// floating-point mode. Narrowing rounds to nearest with ties to even.
//
// NaN: narrowing keeps the top payload bits (a payload living only in the low
// bits still gives a NaN) and widening keeps the payload, quiet or signalling
// alike. The toolchain's conversions quiet a signalling NaN and the GPU gives its
// canonical NaN, so callers compare NaN results by sign only.
#pragma once

#include <cstdint>

#include "support/float_bits.h"

namespace kv_test::half_by_bits {

namespace detail {

// Drops `shift` low bits of `v`, rounding to nearest with ties to even.
inline uint32_t shift_right_rounded(uint32_t v, unsigned shift) {
    uint32_t kept = v >> shift;
    const uint32_t dropped = v & ((uint32_t{1} << shift) - 1);
    const uint32_t half = uint32_t{1} << (shift - 1);
    if (dropped > half || (dropped == half && (kept & 1))) ++kept;
    return kept;
}

}  // namespace detail

inline uint16_t narrow(float x) {
    const uint32_t b = bits_of(x);
    const auto sign = static_cast<uint16_t>((b >> 16) & 0x8000);
    const uint32_t magnitude = b & 0x7fffffff;
    const uint32_t mantissa = b & 0x7fffff;

    if (magnitude >= 0x7f800000) {
        if (magnitude == 0x7f800000) return sign | 0x7c00;
        const uint32_t payload = mantissa >> 13;
        return static_cast<uint16_t>(sign | 0x7c00 | (payload ? payload : 0x200));
    }
    const int exponent = static_cast<int>(magnitude >> 23) - 127 + 15;
    if (exponent >= 31) return sign | 0x7c00;
    if (exponent <= 0) {
        // FP16 subnormal or zero, in units of 2^-24: 2^-25 and below (float32
        // denormals included) round to zero.
        if (exponent < -10) return sign;
        const uint32_t significand = mantissa | 0x800000;
        return static_cast<uint16_t>(sign | detail::shift_right_rounded(significand, static_cast<unsigned>(14 - exponent)));
    }
    // A carry out of the mantissa bumps the exponent, up to infinity.
    const uint32_t rounded = detail::shift_right_rounded((static_cast<uint32_t>(exponent) << 23) | mantissa, 13);
    return static_cast<uint16_t>(sign | rounded);
}

inline float widen(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    int exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    if (exponent == 0x1f) return float_of(sign | 0x7f800000 | (mantissa << 13));
    if (exponent == 0) {
        if (mantissa == 0) return float_of(sign);
        // Every FP16 subnormal is a normal float32: normalise it.
        exponent = 1;
        while ((mantissa & 0x400) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        mantissa &= 0x3ff;
    }
    return float_of(sign | (static_cast<uint32_t>(exponent + 127 - 15) << 23) | (mantissa << 13));
}

}  // namespace kv_test::half_by_bits
