// The group quantisers written plainly: one group's elements (those that exist)
// coded against its largest magnitude, in flushed float arithmetic.
#pragma once

#include <vector>

namespace kv_test {

struct Fp4Group {
    float scale;
    std::vector<unsigned> codes;
    std::vector<float> levels;
};
// Scale = max(|x|, floor) / 6; each element takes the nearest level of x / scale
// clamped to [-6, 6], the larger level on a tie; NaN counts as -6.
Fp4Group fp4_quantise(const std::vector<float>& x);

struct Int2Group {
    float scale;
    std::vector<unsigned> codes;
};
// Scale = max(|e|, floor); each element's code counts the thresholds at or below
// e / scale; NaN takes code 3.
Int2Group int2_quantise(const std::vector<float>& e);

}  // namespace kv_test
