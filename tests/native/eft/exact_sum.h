// Independent references for the compensated sums and dot products: float32
// terms summed in double-double (products of two floats are exact in double),
// far below the float32 results' errors; and generators of ill-conditioned
// float32 sums and dot products of a chosen condition number.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "support/error_free.h"
#include "support/random_fills.h"

namespace eft_test {

constexpr double kUnit = 1.0 / (1 << 24);  // float32 unit roundoff u = 2^-24

// A double-double running sum; its error is about 2^-106 of the sum of |terms|
// per term, some 10^-16 below the float32 bounds tested here.
class DoubleDouble {
public:
    void add(double x) {
        const auto s = kv_test::two_sum(hi_, x);
        const auto r = kv_test::fast_two_sum(s.value, lo_ + s.error);
        hi_ = r.value;
        lo_ = r.error;
    }
    double value() const { return hi_ + lo_; }

private:
    double hi_ = 0.0, lo_ = 0.0;
};

struct Reference {
    double exact;     // the sum, to double precision
    double abs_sum;   // sum of |terms|
    double condition() const { return exact != 0.0 ? abs_sum / std::fabs(exact) : INFINITY; }
};

inline Reference exact_sum(const float* x, size_t n, size_t stride = 1) {
    DoubleDouble s;
    double a = 0.0;
    for (size_t i = 0; i < n; ++i) {
        s.add(x[i * stride]);
        a += std::fabs(double(x[i * stride]));
    }
    return {s.value(), a};
}

// Dot product of x[0..n) with y[0], y[stride], ...
inline Reference exact_dot(const float* x, const float* y, size_t n, size_t y_stride = 1) {
    DoubleDouble s;
    double a = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double p = double(x[i]) * double(y[i * y_stride]);  // exact
        s.add(p);
        a += std::fabs(p);
    }
    return {s.value(), a};
}

// The compensated results' bound: as accurate as summing in twice float32
// precision and rounding, u*|s| + n*u^2*sum|terms|.
inline double compensated_bound(const Reference& r, size_t n) {
    return kUnit * std::fabs(r.exact) + double(n) * kUnit * kUnit * r.abs_sum;
}

// Summation in float32, left to right: what the compensated sum must beat.
inline float plain_sum(const std::vector<float>& x) {
    float s = 0.0f;
    for (float v : x) s += v;
    return s;
}

// n >= 6 floats whose sum has a condition number about `condition`: the first
// half spans exponents up to log2(condition), the second half cancels the exact
// running sum down to magnitude 1 (after Ogita, Rump and Oishi's generators).
inline std::vector<float> ill_conditioned_sum(size_t n, double condition, uint64_t seed) {
    std::mt19937_64 rng(seed);
    if (condition <= 1.0) {  // all terms of one sign
        std::vector<float> x(n);
        for (float& v : x) v = std::fabs(kv_test::random_float(rng, 0));
        return x;
    }
    // The terms' magnitudes add up over the n/2 cancelling ones: aim lower.
    const int b = std::max(1, static_cast<int>(std::lround(std::log2(condition * 16.0 / double(n)))));
    const size_t half = n / 2;
    std::vector<float> x(n);
    std::uniform_int_distribution<int> exponent(0, b);
    DoubleDouble so_far;
    for (size_t i = 0; i < half; ++i) {
        x[i] = kv_test::random_float(rng, i == 0 ? b : i + 1 == half ? 0 : exponent(rng));
        so_far.add(x[i]);
    }
    for (size_t i = half; i < n; ++i) {
        const int e = static_cast<int>(std::lround(b * double(n - 1 - i) / double(n - 1 - half)));
        x[i] = static_cast<float>(std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(rng), e) -
                                  so_far.value());
        so_far.add(x[i]);
    }
    std::shuffle(x.begin(), x.end(), rng);
    return x;
}

// Vectors x, y (n >= 6) whose dot product has a condition number about `condition`.
inline std::pair<std::vector<float>, std::vector<float>> ill_conditioned_dot(size_t n, double condition,
                                                                             uint64_t seed) {
    std::mt19937_64 rng(seed);
    if (condition <= 1.0) {  // all products of one sign
        std::vector<float> x(n), y(n);
        for (size_t i = 0; i < n; ++i) {
            x[i] = std::fabs(kv_test::random_float(rng, 0));
            y[i] = std::fabs(kv_test::random_float(rng, 0));
        }
        return {x, y};
    }
    const int b = static_cast<int>(std::lround(std::log2(condition)));
    const size_t half = n / 2;
    std::vector<float> x(n), y(n);
    std::uniform_int_distribution<int> exponent(0, b / 2);
    DoubleDouble so_far;
    for (size_t i = 0; i < half; ++i) {
        const int e = i == 0 ? b / 2 + 1 : i + 1 == half ? 0 : exponent(rng);
        x[i] = kv_test::random_float(rng, e);
        y[i] = kv_test::random_float(rng, e);
        so_far.add(double(x[i]) * double(y[i]));
    }
    for (size_t i = half; i < n; ++i) {
        const int e = static_cast<int>(std::lround(b / 2.0 * double(n - 1 - i) / double(n - 1 - half)));
        x[i] = kv_test::random_float(rng, e);
        if (x[i] == 0.0f) x[i] = 1.0f;
        y[i] = static_cast<float>(
            (std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(rng), e) - so_far.value()) / double(x[i]));
        so_far.add(double(x[i]) * double(y[i]));
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<float> xs(n), ys(n);
    for (size_t i = 0; i < n; ++i) {
        xs[i] = x[order[i]];
        ys[i] = y[order[i]];
    }
    return {xs, ys};
}

}  // namespace eft_test
