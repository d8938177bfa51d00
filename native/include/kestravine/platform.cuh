// The one place that knows which compiler is building a kernel source unit.
//
// Under nvcc the CUDA runtime and FP16 headers are the real ones and a launch is
// the triple-chevron form. Under g++ the same source compiles against the
// project's host runtime, which supplies the qualifiers, built-in indices, warp
// exchanges, FP16 conversions and device math, and runs kernels on the CPU.
#pragma once

#if defined(__CUDACC__)
#include <cuda_fp16.h>
#include <cuda_runtime.h>

// Launch on the legacy default stream with no dynamic shared memory.
#define KV_LAUNCH(kernel, grid, block) kernel<<<(grid), (block), 0, 0>>>

// Symbols of the library's C interface; everything else stays hidden.
#define KV_EXPORT extern "C" __attribute__((visibility("default")))

// A kernel's block size and the blocks that must fit on one multiprocessor at once,
// which bound the registers the compiler may give each thread.
#define KV_LAUNCH_BOUNDS(threads, blocks) __launch_bounds__(threads, blocks)

#else
#include <host_runtime/cuda_host.h>

#include <cmath>
#include <cstring>

#define KV_LAUNCH(kernel, grid, block) \
    ::host_runtime::Launcher<decltype(&kernel)>(&kernel, #kernel, (grid), (block))

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

#define KV_LAUNCH_BOUNDS(threads, blocks)

#endif

#include <type_traits>

namespace kv {

// Blocks of `block_size` threads for `count` elements, one thread each: count /
// block_size rounded up, in the arithmetic of Count, the sum wrapping as the
// hardware's addition does and the quotient truncated toward zero. A library picks
// the width: with a 64-bit count every int count gets its exact block count; with a
// 32-bit one a count past 2^31 - block_size wraps to a negative quotient, a block
// count above the grid limit, and a count <= 0 gives at most 0 blocks, so the
// runtime refuses the launch instead of running a wrong grid.
template <class Count>
constexpr unsigned blocks_for(Count count, Count block_size) {
    using Bits = std::make_unsigned_t<Count>;
    const auto sum = static_cast<Count>(static_cast<Bits>(count) + static_cast<Bits>(block_size - 1));
    return static_cast<unsigned>(sum / block_size);
}

// The fast single-precision reciprocal: the GPU's approximate reciprocal
// instruction, denormal results flushed to zero (what the approximate division
// 1 / x of -prec-div=false gives too, without its range checks for huge x). The
// host build rounds it correctly.
#if defined(__CUDACC__)
__device__ __forceinline__ float fast_rcp(float x) {
    float r;
    asm("rcp.approx.ftz.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
}
#else
inline float fast_rcp(float x) { return 1.0f / x; }
#endif

// The fast single-precision square root (-prec-sqrt=false under nvcc).
__device__ __forceinline__ float fast_sqrt(float x) { return sqrtf(x); }

// The bits of a float and back.
#if defined(__CUDACC__)
__device__ __forceinline__ unsigned float_bits(float x) { return __float_as_uint(x); }
__device__ __forceinline__ float bits_float(unsigned b) { return __uint_as_float(b); }
#else
inline unsigned float_bits(float x) {
    unsigned b;
    std::memcpy(&b, &x, 4);
    return b;
}
inline float bits_float(unsigned b) {
    float x;
    std::memcpy(&x, &b, 4);
    return x;
}
#endif

// The FP16 value with the given bits.
#if defined(__CUDACC__)
__device__ __forceinline__ __half half_from_bits(unsigned short b) { return __ushort_as_half(b); }
#else
inline __half half_from_bits(unsigned short b) { return __half{b}; }
#endif

// x converted to FP16 rounded toward minus infinity (FP16 subnormals kept).
#if defined(__CUDACC__)
__device__ __forceinline__ unsigned short half_bits_round_down(float x) {
    return __half_as_ushort(__float2half_rd(x));
}
#else
inline unsigned short half_bits_round_down(float x) {
    unsigned short bits = __float2half_rn(x).__x;
    const float rounded = __half2float(__half{bits});
    if (rounded > x) {  // one step toward minus infinity
        if (bits == 0x0000u) bits = 0x8001u;
        else if (bits & 0x8000u) ++bits;
        else --bits;
    }
    return bits;
}
#endif

// Byte k of the result is byte (selector >> 4k) & 7 of the eight bytes lo, hi.
#if defined(__CUDACC__)
__device__ __forceinline__ unsigned byte_perm(unsigned lo, unsigned hi, unsigned selector) {
    return __byte_perm(lo, hi, selector);
}
#else
inline unsigned byte_perm(unsigned lo, unsigned hi, unsigned selector) {
    const unsigned long long pool = static_cast<unsigned long long>(hi) << 32 | lo;
    unsigned out = 0;
    for (int k = 0; k < 4; ++k) out |= static_cast<unsigned>(pool >> (8 * ((selector >> (4 * k)) & 7u)) & 0xFFu) << (8 * k);
    return out;
}
#endif

// The largest integer not above a finite x whose floor fits an int.
#if defined(__CUDACC__)
__device__ __forceinline__ int floor_to_int(float x) { return __float2int_rd(x); }
#else
inline int floor_to_int(float x) { return static_cast<int>(std::floor(x)); }
#endif

// For each FP16 half of `bits` (no NaN), 0xFFFF where it is below zero (-0 is not),
// else 0.
#if defined(__CUDACC__)
__device__ __forceinline__ unsigned negative_halves(unsigned bits) {
    return __hlt2_mask(*reinterpret_cast<const __half2*>(&bits), __half2{});
}
#else
inline unsigned negative_halves(unsigned bits) {
    unsigned out = 0;
    for (int k = 0; k < 2; ++k) {
        const unsigned half = bits >> (16 * k) & 0xFFFFu;
        if ((half & 0x8000u) != 0 && (half & 0x7FFFu) != 0) out |= 0xFFFFu << (16 * k);
    }
    return out;
}
#endif

// Each FP16 half of `bits` times 2^14, plus +0 (so -0 becomes +0), in FP16; exact for
// halves whose product is an FP16 value.
#if defined(__CUDACC__)
__device__ __forceinline__ unsigned halves_times_16384(unsigned bits) {
    const __half2 product = __hfma2(*reinterpret_cast<const __half2*>(&bits), __half2half2(__ushort_as_half(0x7400u)), __half2{});
    return *reinterpret_cast<const unsigned*>(&product);
}
#else
inline unsigned halves_times_16384(unsigned bits) {
    unsigned out = 0;
    for (int k = 0; k < 2; ++k) {
        const float x = __half2float(__half{static_cast<unsigned short>(bits >> (16 * k))}) * 16384.0f + 0.0f;
        out |= static_cast<unsigned>(__float2half_rn(x).__x) << (16 * k);
    }
    return out;
}
#endif

// x rounded to the nearest FP16 value, saturating at the largest finite FP16 value of
// x's sign where it would round to infinity; NaN stays NaN.
#if defined(__CUDACC__)
__device__ __forceinline__ __half float2half_saturated(float x) {
    unsigned short bits;
    asm("cvt.rn.satfinite.f16.f32 %0, %1;" : "=h"(bits) : "f"(x));
    return __ushort_as_half(bits);
}
#else
inline __half float2half_saturated(float x) {
    return __float2half_rn(std::fabs(x) >= 65520.0f ? std::copysign(65504.0f, x) : x);
}
#endif

}  // namespace kv
