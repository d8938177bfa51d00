// Float32 arithmetic as the device does it with denormals flushed to zero:
// every operand and result below the normal range becomes a zero of its sign.
// Each operation rounds once (std::fma included), so a reference written with
// these agrees with the device bit for bit.
#pragma once

#include <cmath>

#include "error_free.h"

namespace kv_test::ftz {

inline float flush(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x; }
inline float add(float a, float b) { return flush(flush(a) + flush(b)); }
inline float sub(float a, float b) { return flush(flush(a) - flush(b)); }
inline float mul(float a, float b) { return flush(flush(a) * flush(b)); }
inline float fma(float a, float b, float c) { return flush(std::fma(flush(a), flush(b), flush(c))); }
inline float rcp(float x) { return flush(1.0f / flush(x)); }
inline float sqrt(float x) { return flush(std::sqrt(flush(x))); }
inline float max(float a, float b) { return std::fmax(flush(a), flush(b)); }  // NaN yields the other operand
inline float min(float a, float b) { return std::fmin(flush(a), flush(b)); }

// TwoSum and TwoProduct in flushed arithmetic, as the device's compensated code
// computes them.
inline Pair<float> two_sum(float a, float b) {
    const float s = add(a, b);
    const float bb = sub(s, a);
    return {s, add(sub(a, sub(s, bb)), sub(b, bb))};
}

inline Pair<float> two_product(float a, float b) {
    const float p = mul(a, b);
    return {p, fma(a, b, -p)};
}

}  // namespace kv_test::ftz
