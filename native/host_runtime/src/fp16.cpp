// float32 <-> FP16 by bit manipulation, so the result does not depend on the
// floating-point mode (flush to zero) the caller runs under.
#include <cstdint>
#include <cstring>

#include <host_runtime/cuda_host.h>

namespace {

uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float bits_float(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Drops `shift` low bits of `value`, rounding to nearest with ties to even.
uint32_t shift_right_rounded(uint32_t value, unsigned shift) {
    uint32_t kept = value >> shift;
    uint32_t dropped = value & ((uint32_t{1} << shift) - 1);
    uint32_t half = uint32_t{1} << (shift - 1);
    if (dropped > half || (dropped == half && (kept & 1))) ++kept;
    return kept;
}

uint16_t float_to_half_bits(float value) {
    const uint32_t bits = float_bits(value);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
    const uint32_t magnitude = bits & 0x7fffffff;
    const uint32_t mantissa = bits & 0x7fffff;

    if (magnitude >= 0x7f800000) {
        if (magnitude == 0x7f800000) return sign | 0x7c00;
        // NaN: keep the top payload bits; a payload living only in the low bits
        // still has to stay a NaN.
        uint32_t payload = mantissa >> 13;
        return static_cast<uint16_t>(sign | 0x7c00 | (payload ? payload : 0x200));
    }
    const int exponent = static_cast<int>(magnitude >> 23) - 127 + 15;
    if (exponent >= 31) return sign | 0x7c00;
    if (exponent <= 0) {
        // FP16 subnormal (or zero): units of 2^-24. Anything at or below 2^-25
        // rounds to zero, float32 subnormals included.
        if (exponent < -10) return sign;
        uint32_t significand = mantissa | 0x800000;
        return static_cast<uint16_t>(sign | shift_right_rounded(significand, static_cast<unsigned>(14 - exponent)));
    }
    // A carry out of the mantissa correctly bumps the exponent, up to infinity.
    uint32_t rounded = shift_right_rounded((static_cast<uint32_t>(exponent) << 23) | mantissa, 13);
    return static_cast<uint16_t>(sign | rounded);
}

float half_bits_to_float(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000) << 16;
    int exponent = (half >> 10) & 0x1f;
    uint32_t mantissa = half & 0x3ff;
    if (exponent == 0x1f) return bits_float(sign | 0x7f800000 | (mantissa << 13));
    if (exponent == 0) {
        if (mantissa == 0) return bits_float(sign);
        // Normalise the subnormal; every FP16 subnormal is a normal float32.
        exponent = 1;
        while ((mantissa & 0x400) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        mantissa &= 0x3ff;
    }
    return bits_float(sign | (static_cast<uint32_t>(exponent + 127 - 15) << 23) | (mantissa << 13));
}

}  // namespace

__half __float2half_rn(float value) { return __half{float_to_half_bits(value)}; }

float __half2float(__half value) { return half_bits_to_float(value.__x); }
