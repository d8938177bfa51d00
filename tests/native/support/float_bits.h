// The bits of a float and back: the tests compare results bit for bit, where
// -0 and +0 differ and a NaN is not equal to itself.
#pragma once

#include <cstdint>
#include <cstring>

namespace kv_test {

inline uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline float float_of(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

inline bool same_bits(float a, float b) { return bits_of(a) == bits_of(b); }

}  // namespace kv_test
