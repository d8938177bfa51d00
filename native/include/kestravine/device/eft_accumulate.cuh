// Per-element step of the compensated accumulation dst += src (or scale * src).
//
// The pair (value, comp) follows the convention of the optimizer kernels:
// value + comp is the running sum, value the float nearest it, comp what rounding
// left over. Each step adds an addend given as x + x_err (a float and its own
// rounding error) exactly up to one rounding of the small terms, so the pair
// tracks the exact sum of all addends to about twice float32 precision.
#pragma once

#include "kestravine/device/eft_arith.cuh"
#include "kestravine/platform.cuh"

namespace kv::eft_accumulate {

// A non-finite leading part keeps no compensation (its error terms would be
// NaN), so inf and NaN come out as a plain sum gives them.
__device__ __forceinline__ Expansion finite_pair(Expansion x) { return {x.value, isfinite(x.value) ? x.error : 0.0f}; }

__device__ __forceinline__ Expansion add(float value, float comp, float x, float x_err) {
    const Expansion s = two_sum(value, x);
    if (!isfinite(s.value)) return {s.value, 0.0f};
    return finite_pair(two_sum(s.value, s.error + (x_err + comp)));
}

// dst + src.
__device__ __forceinline__ void accumulate_element(float& dst, float& comp, float src) {
    const Expansion r = add(dst, comp, src, 0.0f);
    dst = r.value;
    comp = r.error;
}

// dst + scale * src, the product's rounding error recovered by one fused
// multiply-add and carried into the compensation.
__device__ __forceinline__ void accumulate_scaled_element(float& dst, float& comp, float src, float scale) {
    const Expansion p = two_prod(scale, src);
    const Expansion r = add(dst, comp, p.value, p.error);
    dst = r.value;
    comp = r.error;
}

}  // namespace kv::eft_accumulate
