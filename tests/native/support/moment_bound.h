// The bound the compact optimizers hold the first moment to, written from Adam's
// recursion rather than taken from the library's closed form.
#pragma once

#include <cmath>

namespace kv_test {

// How far past Adam's own bound a first moment may lie before the compact steps hold it.
inline constexpr double kMomentBoundMargin = 4.0;

// kMomentBoundMargin * C_t, where C_t is the largest |m_t| / sqrt(v_t) Adam's moments
// reach by step t: C_t^2 = (beta1^2 / beta2) C_{t-1}^2 + (1 - beta1)^2 / (1 - beta2)
// from C_0 = 0. Infinite (no bound) outside 0 <= beta1 < 1, 0 < beta2 < 1, t >= 1.
inline double first_moment_bound(float beta1, float beta2, int step) {
    const double b1 = beta1, b2 = beta2;
    if (!(b1 >= 0.0 && b1 < 1.0 && b2 > 0.0 && b2 < 1.0 && step >= 1)) return INFINITY;
    double c2 = 0.0;
    for (int t = 1; t <= step; ++t) c2 = b1 * b1 / b2 * c2 + (1.0 - b1) * (1.0 - b1) / (1.0 - b2);
    return kMomentBoundMargin * std::sqrt(c2);
}

}  // namespace kv_test
