// Error-free transformations of float32 sums and products.
//
// Each returns the rounded result and the exact rounding error, so that
// result + error equals the exact sum or product. They rely on the compiler
// keeping every operation as written: the GPU build disables FMA contraction
// and the host build compiles with -ffp-contract=off.
#pragma once

#include "kestravine/platform.cuh"

namespace kv {

struct Expansion {
    float value;  // the rounded result
    float error;  // what rounding lost: exact = value + error
};

// Knuth's TwoSum: no precondition on the magnitudes of a and b.
__device__ __forceinline__ Expansion two_sum(float a, float b) {
    const float s = a + b;
    const float bb = s - a;
    const float aa = s - bb;
    return {s, (a - aa) + (b - bb)};
}

// The product and its error from one fused multiply-add.
__device__ __forceinline__ Expansion two_prod(float a, float b) {
    const float p = a * b;
    return {p, fmaf(a, b, -p)};
}

// One Kahan-compensated update of `value` by `delta`: the rounding error of the
// addition is carried in `comp` to the next update instead of being lost.
__device__ __forceinline__ void kahan_add(float& value, float& comp, float delta) {
    const float y = delta - comp;
    const float t = value + y;
    comp = (t - value) - y;
    value = t;
}

}  // namespace kv
