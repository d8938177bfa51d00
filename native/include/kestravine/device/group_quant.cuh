// Group quantisation of per-element values: 16 consecutive elements share one
// float32 scale and are coded as 4-bit FP4 or 2-bit INT2 indices into small
// codebooks.
//
// One GPU thread handles one element; the 16 threads of a group are one half of
// a warp (element i runs on lane i mod 32) and talk only by warp exchange. A
// partial last group has fewer threads: every exchange names exactly the lanes
// that are present, and no thread ever reads an absent lane.
//
// Each source unit that includes this header gets its own private copy of the
// codebooks in constant memory.
#pragma once

#include <cstdint>

#include "kestravine/platform.cuh"

// FP4 levels indexed by code: codes 0-7 the non-negative levels ascending, codes
// 8-14 the negative levels descending. Code 15 is never written.
static __constant__ float FP4_CODEBOOK[15] = {
    0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f,
    -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f,
};

// INT2 levels indexed by code; the inner two are the float nearest 0.3333, not a
// third, and there is no zero level.
static __constant__ float INT2_CODEBOOK[4] = {-1.0f, -0.3333f, 0.3333f, 1.0f};

namespace kv::group_quant {

constexpr int GROUP_SIZE = 16;
// Least group absolute maximum a scale is made from: an all-zero group still
// gets a usable, non-zero scale.
constexpr float ABSMAX_FLOOR = 1e-12f;
// The float nearest one sixth: an FP4 scale is a multiplication, never a division.
constexpr float FP4_SCALE_FACTOR = 0.16666667f;
constexpr float FP4_MAX = 6.0f;
// The float nearest 0.6667 (not two thirds).
constexpr float INT2_THRESHOLD = 0.6667f;

// ---- thread arrangement ----------------------------------------------------------

// Element of the calling thread: consecutive half-warps take consecutive groups.
// Equals blockIdx.x * blockDim.x + threadIdx.x when blockDim.x is a multiple of 32.
__device__ __forceinline__ int thread_element_index() {
    const unsigned lane = threadIdx.x % 32u;
    const unsigned warp = blockIdx.x * (blockDim.x / 32u) + threadIdx.x / 32u;
    return static_cast<int>((2u * warp + (lane >= 16u ? 1u : 0u)) * 16u + threadIdx.x % 16u);
}

// Member mask of the lanes whose elements of element i's group exist (below n).
// Requires 0 <= i < n.
__device__ __forceinline__ unsigned present_lanes(int i, int n) {
    const int first = i & ~(GROUP_SIZE - 1);
    const int count = n - first < GROUP_SIZE ? n - first : GROUP_SIZE;
    return ((1u << count) - 1u) << (i & 16);
}

__device__ __forceinline__ bool lane_present(unsigned lanes, int lane) { return (lanes >> lane) & 1u; }

// ---- group absolute maximum ------------------------------------------------------

// Largest |x| of the group, NaN ignored unless every element is NaN; every present
// thread gets the same value. Butterfly over lane bits 3, 2, 1, 0. In a partial
// group a partner may be absent: the maximum of the partner's half of the current
// subcube is then held by that half's lowest lane (present lanes are a prefix of
// the group), and if that lane is absent too the half is empty and adds nothing.
__device__ __forceinline__ float group_abs_max(float x, unsigned lanes, int i) {
    const int lane = i & 31;
    const int base = lane & 16;
    float a = fabsf(x);
    for (int bit = 8; bit >= 1; bit >>= 1) {
        const int partner = lane ^ bit;
        const int lowest = base | (partner & (2 * bit - 1));
        const int source = lane_present(lanes, partner) ? partner
                           : lane_present(lanes, lowest) ? lowest
                                                          : lane;
        a = fmaxf(a, __shfl_sync(lanes, a, source));
    }
    return a;
}

// ---- FP4 ----------------------------------------------------------------------------

struct Fp4Coded {
    float scale;    // the group's scale
    float level;    // FP4_CODEBOOK[code]: the element stands for scale * level
    unsigned code;  // 0..14
};

struct Fp4Level {
    float level;
    unsigned code;
};

// Nearest FP4 level of a clamped, scaled value y; a y on a midpoint takes the upper
// level, and -0 takes +0.
__device__ __forceinline__ Fp4Level fp4_level(float y) {
    if (y < -5.0f) return {-6.0f, 14u};
    if (y < -3.5f) return {-4.0f, 13u};
    if (y < -2.5f) return {-3.0f, 12u};
    if (y < -1.75f) return {-2.0f, 11u};
    if (y < -1.25f) return {-1.5f, 10u};
    if (y < -0.75f) return {-1.0f, 9u};
    if (y < -0.25f) return {-0.5f, 8u};
    if (y < 0.25f) return {0.0f, 0u};
    if (y < 0.75f) return {0.5f, 1u};
    if (y < 1.25f) return {1.0f, 2u};
    if (y < 1.75f) return {1.5f, 3u};
    if (y < 2.5f) return {2.0f, 4u};
    if (y < 3.5f) return {3.0f, 5u};
    if (y < 5.0f) return {4.0f, 6u};
    return {6.0f, 7u};
}

// Codes x against its group; stores nothing.
__device__ __forceinline__ Fp4Coded fp4_quantise(float x, unsigned lanes, int i) {
    const float a = group_abs_max(x, lanes, i);
    const float s = fmaxf(a, ABSMAX_FLOOR) * FP4_SCALE_FACTOR;
    const float r = kv::fast_rcp(s);
    float y = x * r;
    y = fmaxf(y, -FP4_MAX);  // a NaN y becomes -6
    y = fminf(y, FP4_MAX);
    const Fp4Level l = fp4_level(y);
    return {s, l.level, l.code};
}

// Position 0 stores the scale; the thread of each even element stores the whole
// byte: its own code low, the next element's high (0 where that element is absent).
// Every present thread must call this.
__device__ __forceinline__ void fp4_store(const Fp4Coded& q, unsigned lanes, int i, float* scales,
                                          uint8_t* data) {
    if ((i & (GROUP_SIZE - 1)) == 0) scales[i >> 4] = q.scale;
    const int partner = (i & 31) ^ 1;
    const bool present = lane_present(lanes, partner);
    const unsigned other = __shfl_sync(lanes, q.code, present ? partner : (i & 31));
    if ((i & 1) == 0) data[i >> 1] = static_cast<uint8_t>(q.code | (present ? other : 0u) << 4);
}

// The FP4 group quantiser: codes x, writes the group's scale and codes, returns
// the element's coding.
__device__ __forceinline__ Fp4Coded fp4_code_group(float x, unsigned lanes, int i, float* scales,
                                                   uint8_t* data) {
    const Fp4Coded q = fp4_quantise(x, lanes, i);
    fp4_store(q, lanes, i, scales, data);
    return q;
}

// ---- INT2 ---------------------------------------------------------------------------

struct Int2Coded {
    float scale;    // the group's scale: its floored absolute maximum
    unsigned code;  // 0..3
};

// Each threshold belongs to the upper code; -0 gives 2 and NaN gives 3.
__device__ __forceinline__ unsigned int2_code(float z) {
    if (z < -INT2_THRESHOLD) return 0u;
    if (z < 0.0f) return 1u;
    if (z < INT2_THRESHOLD) return 2u;
    return 3u;
}

__device__ __forceinline__ Int2Coded int2_quantise(float e, unsigned lanes, int i) {
    const float t = fmaxf(group_abs_max(e, lanes, i), ABSMAX_FLOOR);
    const float q = kv::fast_rcp(t);
    return {t, int2_code(e * q)};
}

// Position 0 stores the scale; the thread of each element 4k stores byte k with
// the codes of elements 4k..4k+3 in bit pairs 0-1 .. 6-7 (0 for absent elements).
// Every present thread must call this.
__device__ __forceinline__ void int2_store(const Int2Coded& q, unsigned lanes, int i, float* scales,
                                           uint8_t* data) {
    if ((i & (GROUP_SIZE - 1)) == 0) scales[i >> 4] = q.scale;
    const int lane = i & 31;
    unsigned byte = q.code;
    for (int j = 1; j < 4; ++j) {
        const int source = (lane & ~3) | j;
        const bool present = lane_present(lanes, source);
        const unsigned other = __shfl_sync(lanes, q.code, present ? source : lane);
        byte |= (present ? other : 0u) << (2 * j);
    }
    if ((i & 3) == 0) data[i >> 2] = static_cast<uint8_t>(byte);
}

// The INT2 group quantiser: codes the residual e, writes the group's scale and codes.
__device__ __forceinline__ Int2Coded int2_code_group(float e, unsigned lanes, int i, float* scales,
                                                     uint8_t* data) {
    const Int2Coded q = int2_quantise(e, lanes, i);
    int2_store(q, lanes, i, scales, data);
    return q;
}

// ---- reading codes and rebuilding values -------------------------------------------

__device__ __forceinline__ unsigned fp4_code_at(const uint8_t* data, int i) {
    const unsigned byte = data[i >> 1];
    return (i & 1) == 0 ? byte & 15u : byte >> 4;
}

__device__ __forceinline__ unsigned int2_code_at(const uint8_t* data, int i) {
    return (static_cast<unsigned>(data[i >> 2]) >> (2 * (i & 3))) & 3u;
}

// FP16 value plus its scaled FP4 residual, one rounding.
__device__ __forceinline__ float rebuild_weight(float res_scale, unsigned res_code, __half h) {
    return fmaf(res_scale, FP4_CODEBOOK[res_code], __half2float(h));
}

// FP4 part plus the INT2 part, the INT2 product rounded first.
__device__ __forceinline__ float rebuild_moment(float fp4_scale, unsigned fp4_code, float int2_scale,
                                                unsigned int2_code) {
    const float q = int2_scale * INT2_CODEBOOK[int2_code];
    return fmaf(fp4_scale, FP4_CODEBOOK[fp4_code], q);
}

// A second moment is never below 0 (a NaN rebuilds as 0).
__device__ __forceinline__ float rebuild_second_moment(float fp4_scale, unsigned fp4_code,
                                                       float int2_scale, unsigned int2_code) {
    return fmaxf(0.0f, rebuild_moment(fp4_scale, fp4_code, int2_scale, int2_code));
}

}  // namespace kv::group_quant
