// Reproducible random inputs for the native tests, each from its own seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kv_test {

// Weights that mix ordinary values with the awkward ones: zeros of both signs,
// denormals, FP16 ties and exact FP16 values.
std::vector<float> awkward_weights(int n, uint32_t seed);
// Gradients that mix ordinary values with tiny ones, zeros of both signs,
// denormals, NaN and infinities.
std::vector<float> awkward_gradients(int n, uint32_t seed);

// n values uniform in [-scale, scale).
std::vector<float> uniform_floats(size_t n, float scale, uint32_t seed);

// A value uniform in (-2^exponent, 2^exponent).
float random_float(std::mt19937_64& rng, int exponent);

// Deterministic gradient stream: per element a fixed mean plus noise.
class GradientStream {
public:
    GradientStream(size_t n, float mean, float stddev, uint32_t seed);
    const std::vector<float>& next();

private:
    std::mt19937 rng_;
    std::normal_distribution<float> noise_;
    std::vector<float> mean_, g_;
};

}  // namespace kv_test
