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

#else
#include <host_runtime/cuda_host.h>

#define KV_LAUNCH(kernel, grid, block) \
    ::host_runtime::Launcher<decltype(&kernel)>(&kernel, #kernel, (grid), (block))

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

#endif

namespace kv {

// The fast single-precision reciprocal. nvcc with -prec-div=false turns this into
// the approximate reciprocal instruction; the host build rounds it correctly.
__device__ __forceinline__ float fast_rcp(float x) { return 1.0f / x; }

// The fast single-precision square root (-prec-sqrt=false under nvcc).
__device__ __forceinline__ float fast_sqrt(float x) { return sqrtf(x); }

}  // namespace kv
