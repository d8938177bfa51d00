// Compensated sums and dot products of one thread (the Sum2 and Dot2 schemes):
// a running float sum whose rounding errors, captured exactly by TwoSum (and
// TwoProduct for the terms of a dot product), are summed apart and added back at
// the end. The result is as accurate as summing in twice float32 precision and
// rounding once; error about u*|sum| + n*u^2*sum(|terms|), u = 2^-24.
#pragma once

#include "kestravine/device/eft_accumulate.cuh"
#include "kestravine/device/eft_arith.cuh"
#include "kestravine/platform.cuh"

namespace kv::eft_sum {

// A partial sum: `value` the float sum, `error` the sum of what its roundings lost.
__device__ __forceinline__ Expansion add(Expansion acc, float x) {
    const Expansion s = two_sum(acc.value, x);
    return {s.value, acc.error + s.error};
}

// acc + x * y, the product's rounding error kept with the sum's.
__device__ __forceinline__ Expansion add_product(Expansion acc, float x, float y) {
    const Expansion p = two_prod(x, y);
    const Expansion s = two_sum(acc.value, p.value);
    return {s.value, acc.error + (p.error + s.error)};
}

// Two partial sums as one.
__device__ __forceinline__ Expansion combine(Expansion a, Expansion b) {
    const Expansion s = two_sum(a.value, b.value);
    return {s.value, s.error + (a.error + b.error)};
}

// The partial sum as a renormalised pair: value the float nearest value + error.
// With a non-finite leading part the errors are meaningless and dropped.
__device__ __forceinline__ Expansion pair_result(Expansion acc) {
    if (!isfinite(acc.value)) return {acc.value, 0.0f};
    return eft_accumulate::finite_pair(two_sum(acc.value, acc.error));
}

// The partial sum rounded to one float.
__device__ __forceinline__ float float_result(Expansion acc) {
    return isfinite(acc.value) ? acc.value + acc.error : acc.value;
}

}  // namespace kv::eft_sum
