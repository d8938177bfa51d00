// Reproducible inputs that mix ordinary values with the awkward ones: zeros of
// both signs, denormals, FP16 ties, exact FP16 values and, for gradients, NaN
// and infinities.
#pragma once

#include <cstdint>
#include <vector>

std::vector<float> random_weights(int n, uint32_t seed);
std::vector<float> random_gradients(int n, uint32_t seed);
