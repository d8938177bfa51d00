/*
 * Builds reproducible random test inputs, each from its own seed. The weight and gradient fills
 * draw a kind from 0 to 99 for each element, then a value of that kind from the helpers here.
 * GradientStream draws its per-element means once at construction. Each next() call overwrites one
 * buffer that it shares with the caller.
 */
#include "random_fills.h"

#include <cmath>
#include <limits>

#include "half_float.h"

namespace kv_test {

namespace {

// Magnitude is log-uniform between lo and hi and its sign comes from a separate bit; lo must be
// positive for log10.
float signed_log_uniform(std::mt19937& rng, float lo, float hi) {
    std::uniform_real_distribution<float> exponent(std::log10(lo), std::log10(hi));
    const float magnitude = std::pow(10.0f, exponent(rng));
    return (rng() & 1) ? -magnitude : magnitude;
}

float denormal(std::mt19937& rng) {
    // At most 8000000 times denorm_min, below the 2^23 multiple where float normals start, so the
    // result is a denormal.
    const float x = std::numeric_limits<float>::denorm_min() * static_cast<float>(1 + rng() % 8000000);
    return (rng() & 1) ? -x : x;
}

// A finite FP16 value of magnitude below 1000 (normal or subnormal).
float exact_half(std::mt19937& rng) {
    for (;;) {
        // Rejection sampling over all 16-bit patterns skips infinities, NaNs and magnitudes of
        // 1000 or more.
        const float f = from_half(static_cast<uint16_t>(rng() & 0xFFFF));
        if (std::isfinite(f) && std::fabs(f) < 1000.0f) return f;
    }
}

// Half-way between two adjacent FP16 values.
float half_tie(std::mt19937& rng) {
    const uint16_t h = static_cast<uint16_t>(0x0400 + rng() % (0x6000 - 0x0400));  // normal, below 2048
    const float lo = from_half(h);
    // h + 1 is the next FP16 value up, and float's wider mantissa holds their midpoint exactly.
    const float hi = from_half(static_cast<uint16_t>(h + 1));
    const float mid = lo + (hi - lo) / 2;
    return (rng() & 1) ? -mid : mid;
}

}  // namespace

std::vector<float> awkward_weights(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> kind(0, 99);
    std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
    std::vector<float> w(n);
    for (float& x : w) {
        // Kinds by share: 50 uniform, 25 log-uniform, 10 exact FP16, 7 ties, 3 signed zeros, 5
        // denormals.
        const int k = kind(rng);
        if (k < 50) x = uniform(rng);
        else if (k < 75) x = signed_log_uniform(rng, 1e-6f, 1e3f);
        else if (k < 85) x = exact_half(rng);
        else if (k < 92) x = half_tie(rng);
        else if (k < 95) x = (rng() & 1) ? -0.0f : 0.0f;
        else x = denormal(rng);
    }
    return w;
}

std::vector<float> awkward_gradients(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> kind(0, 99);
    std::vector<float> g(n);
    for (float& x : g) {
        const int k = kind(rng);
        // Kinds by share: 70 ordinary, 10 tiny, 5 zeros, 4 denormals, 4 NaN, 3 +inf, 4 -inf.
        if (k < 70) x = signed_log_uniform(rng, 1e-6f, 1e2f);
        else if (k < 80) x = signed_log_uniform(rng, 1e-30f, 1e-6f);
        else if (k < 85) x = (rng() & 1) ? -0.0f : 0.0f;
        else if (k < 89) x = denormal(rng);
        else if (k < 93) x = std::numeric_limits<float>::quiet_NaN();
        else if (k < 96) x = std::numeric_limits<float>::infinity();
        else x = -std::numeric_limits<float>::infinity();
    }
    return g;
}

std::vector<float> uniform_floats(size_t n, float scale, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> w(n);
    for (auto& x : w) x = u(rng);
    return w;
}

float random_float(std::mt19937_64& rng, int exponent) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    return static_cast<float>(std::ldexp(u(rng), exponent));
}

GradientStream::GradientStream(size_t n, float mean, float stddev, uint32_t seed)
    : rng_(seed), noise_(0.0f, stddev), mean_(n), g_(n) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Each mean is fixed here, uniform in [-mean, mean).
    for (float& mu : mean_) mu = mean * u(rng_);
}

const std::vector<float>& GradientStream::next() {
    // Refills g_ in place, so a reference from an earlier call sees the new values.
    for (size_t i = 0; i < g_.size(); ++i) g_[i] = mean_[i] + noise_(rng_);
    return g_;
}

}  // namespace kv_test
