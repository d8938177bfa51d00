// Combining the compensated partial sums of a block's threads in a fixed tree
// (warp exchanges, then one warp over the warps' results), so that the same
// inputs give the same bits on every run.
#pragma once

#include "kestravine/device/eft_sum.cuh"
#include "kestravine/platform.cuh"

namespace kv::eft_sum {

constexpr unsigned FULL_WARP = 0xffffffffu;

// Every lane of a full warp takes part; lane 0 ends with the warp's sum.
__device__ __forceinline__ Expansion warp_sum(Expansion acc) {
    for (int offset = 16; offset > 0; offset /= 2) {
        const Expansion other{__shfl_down_sync(FULL_WARP, acc.value, offset),
                              __shfl_down_sync(FULL_WARP, acc.error, offset)};
        acc = combine(acc, other);
    }
    return acc;
}

// Every thread of a one-dimensional block of BLOCK threads (a multiple of 32,
// at most 1024) takes part; thread 0 ends with the block's sum.
template <int BLOCK>
__device__ __forceinline__ Expansion block_sum(Expansion acc) {
    static_assert(BLOCK % 32 == 0 && BLOCK <= 1024, "whole warps, at most 32 of them");
    constexpr int WARPS = BLOCK / 32;
    __shared__ float warp_values[WARPS];
    __shared__ float warp_errors[WARPS];
    const unsigned lane = threadIdx.x % 32, warp = threadIdx.x / 32;
    acc = warp_sum(acc);
    if (lane == 0) {
        warp_values[warp] = acc.value;
        warp_errors[warp] = acc.error;
    }
    __syncthreads();
    if (warp == 0) {
        acc = lane < WARPS ? Expansion{warp_values[lane], warp_errors[lane]} : Expansion{0.0f, 0.0f};
        acc = warp_sum(acc);
    }
    return acc;
}

}  // namespace kv::eft_sum
