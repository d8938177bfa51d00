// The host runtime: the subset of the CUDA runtime API and device facilities
// that the project's kernels use, implemented on the CPU. Kernel source units
// reach it only through kestravine/platform.cuh when compiled with g++.
//
// Device memory is host memory, so a CPU tensor's data pointer is a valid
// "device" pointer here. Kernels run at launch time on a pool of worker threads
// (blocks in parallel); the 32 lanes of a warp run as fibers in lockstep, meeting
// at every warp-level call, with float32 denormals flushed to zero. All threads
// of a block are alive together: a warp whose threads wait at the block barrier
// rests while the block's other warps catch up.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#define KV_HOST_API extern "C" __attribute__((visibility("default")))
#define KV_HOST_CXX_API __attribute__((visibility("default")))

// ---- qualifiers --------------------------------------------------------------
#define __global__
#define __device__
#define __host__
// A constant table that no kernel of a source unit reads is no warning, as under
// nvcc, where it is still part of the device image.
#define __constant__ __attribute__((unused))
// One instance per host thread, and a host thread runs one block at a time, so
// every block sees its own shared memory (its contents at block start are
// undefined, as on the device).
#define __shared__ static thread_local
#define __forceinline__ inline __attribute__((always_inline))
#define __restrict__ __restrict

// ---- errors ------------------------------------------------------------------
// Numeric values are the CUDA runtime's.
enum cudaError_t : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorNoKernelImageForDevice = 209,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotSupported = 801,
};

enum cudaMemcpyKind : int {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

typedef struct CUstream_st* cudaStream_t;

// ---- launch geometry -----------------------------------------------------------
struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
        : x(vx), y(vy), z(vz) {}
};

// ---- runtime API ---------------------------------------------------------------
KV_HOST_API cudaError_t cudaMalloc(void** ptr, size_t size);
KV_HOST_API cudaError_t cudaFree(void* ptr);
// Stream-ordered allocation; work runs at issue time here, so they are
// cudaMalloc and cudaFree on the default stream (the only stream).
KV_HOST_API cudaError_t cudaMallocAsync(void** ptr, size_t size, cudaStream_t stream);
KV_HOST_API cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream);
KV_HOST_API cudaError_t cudaMemset(void* ptr, int value, size_t count);
KV_HOST_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
KV_HOST_API cudaError_t cudaGetLastError(void);
KV_HOST_API cudaError_t cudaPeekAtLastError(void);
KV_HOST_API const char* cudaGetErrorString(cudaError_t error);
KV_HOST_API const char* cudaGetErrorName(cudaError_t error);
KV_HOST_API cudaError_t cudaDeviceSynchronize(void);
// Clears a sticky fault, as resetting the device does on a GPU. Allocations stay.
KV_HOST_API cudaError_t cudaDeviceReset(void);

template <class T>
inline cudaError_t cudaMalloc(T** ptr, size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(ptr), size);
}
template <class T>
inline cudaError_t cudaMallocAsync(T** ptr, size_t size, cudaStream_t stream) {
    return cudaMallocAsync(reinterpret_cast<void**>(ptr), size, stream);
}

// ---- test controls (host runtime only; no CUDA counterpart) ----------------------
// Bytes requested by the cudaMalloc calls not yet freed, and how many they are.
KV_HOST_API size_t host_runtime_bytes_allocated(void);
KV_HOST_API size_t host_runtime_live_allocations(void);
// The k-th next cudaMalloc call (k >= 1, zero-byte requests included) fails with
// cudaErrorMemoryAllocation; 0 disarms.
KV_HOST_API void host_runtime_fail_nth_malloc(int k);
// The k-th next kernel launch attempt (k >= 1) is refused with `error` before its
// configuration is checked; k = 0 or cudaSuccess disarms. cudaErrorLaunchFailure
// becomes the sticky fault, as a device fault would.
KV_HOST_API void host_runtime_fail_nth_launch(int k, cudaError_t error);
// Kernel launches accepted since the process started.
KV_HOST_API unsigned long long host_runtime_launch_count(void);

// ---- FP16 ------------------------------------------------------------------------
struct __half {
    unsigned short __x;
};
KV_HOST_API __half __float2half_rn(float value);
KV_HOST_API float __half2float(__half value);

// ---- device side -------------------------------------------------------------------
namespace host_runtime {

// The indices of the lane that is running; valid only inside a kernel.
struct LaneIndices {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
};
KV_HOST_CXX_API const LaneIndices& current_lane();

enum class WarpOp : int { shfl, shfl_up, shfl_down, shfl_xor, ballot, activemask, barrier };

// Suspends the calling lane until every lane of its warp has reached a warp-level
// call or exited, then checks the call against the other members of `mask` and
// returns the exchanged 32-bit word. A mask that leaves out the caller, a member
// that has exited or is waiting in another call, a shuffle reading a lane outside
// the mask or one that has exited, or a width that is not a power of two up to 32
// is a kernel fault: the launch fails with a sticky error and a diagnostic.
KV_HOST_CXX_API unsigned int warp_collective(WarpOp op, const char* call, unsigned int mask,
                                             unsigned int word, int lane_arg, int width);

// The block barrier, named by where it is written. Suspends the calling thread
// until every thread of its block waits at a barrier; they all go on when they
// wait at this same one. A thread of the block that has exited, or waits at a
// barrier written elsewhere, is a kernel fault; so is a warp-level call whose
// mask names a thread waiting at the barrier.
KV_HOST_CXX_API void block_barrier(const char* file, int line);

// Type-erased kernel entry: runs one lane of `kernel` with its packed arguments.
using KernelThunk = void (*)(const void* kernel, const void* args);
// Checks the configuration and runs every block before returning; the result is
// also recorded as the calling thread's last error (or the sticky fault).
KV_HOST_CXX_API cudaError_t launch(const char* name, dim3 grid, dim3 block, KernelThunk thunk,
                                   const void* kernel, const void* args);

template <class F>
struct Launcher;

// KV_LAUNCH(kernel, grid, block)(args...) under g++: copies the arguments once,
// converted to the kernel's parameter types as a real launch does, and runs it.
// Like a triple-chevron launch it has no value: the outcome is the last error.
template <class... P>
struct Launcher<void (*)(P...)> {
    using Fn = void (*)(P...);
    Fn fn;
    const char* name;
    dim3 grid, block;
    Launcher(Fn f, const char* n, dim3 g, dim3 b) : fn(f), name(n), grid(g), block(b) {}

    template <class... A>
    void operator()(A&&... args) const {
        std::tuple<P...> packed(std::forward<A>(args)...);
        KernelThunk thunk = [](const void* k, const void* a) {
            std::apply(reinterpret_cast<Fn>(const_cast<void*>(k)),
                       *static_cast<const std::tuple<P...>*>(a));
        };
        launch(name, grid, block, thunk, reinterpret_cast<const void*>(fn), &packed);
    }
};

template <class T>
inline unsigned int to_word(T v) {
    static_assert(sizeof(T) == 4, "warp exchanges move 32-bit words");
    unsigned int w;
    std::memcpy(&w, &v, 4);
    return w;
}
template <class T>
inline T from_word(unsigned int w) {
    T v;
    std::memcpy(&v, &w, 4);
    return v;
}

}  // namespace host_runtime

#define threadIdx (::host_runtime::current_lane().thread_idx)
#define blockIdx (::host_runtime::current_lane().block_idx)
#define blockDim (::host_runtime::current_lane().block_dim)
#define gridDim (::host_runtime::current_lane().grid_dim)
constexpr int warpSize = 32;

template <class T>
inline T __shfl_sync(unsigned int mask, T var, int src_lane, int width = 32) {
    using namespace host_runtime;
    return from_word<T>(warp_collective(WarpOp::shfl, "__shfl_sync", mask, to_word(var), src_lane, width));
}
template <class T>
inline T __shfl_xor_sync(unsigned int mask, T var, int lane_mask, int width = 32) {
    using namespace host_runtime;
    return from_word<T>(warp_collective(WarpOp::shfl_xor, "__shfl_xor_sync", mask, to_word(var), lane_mask, width));
}
template <class T>
inline T __shfl_down_sync(unsigned int mask, T var, unsigned int delta, int width = 32) {
    using namespace host_runtime;
    return from_word<T>(warp_collective(WarpOp::shfl_down, "__shfl_down_sync", mask, to_word(var), static_cast<int>(delta), width));
}
template <class T>
inline T __shfl_up_sync(unsigned int mask, T var, unsigned int delta, int width = 32) {
    using namespace host_runtime;
    return from_word<T>(warp_collective(WarpOp::shfl_up, "__shfl_up_sync", mask, to_word(var), static_cast<int>(delta), width));
}
inline unsigned int __ballot_sync(unsigned int mask, int predicate) {
    using namespace host_runtime;
    return warp_collective(WarpOp::ballot, "__ballot_sync", mask, predicate != 0, 0, 32);
}
inline unsigned int __activemask() {
    using namespace host_runtime;
    return warp_collective(WarpOp::activemask, "__activemask", 0xffffffffu, 0, 0, 32);
}
// The defaults take the caller's file and line, which tell one barrier from another.
inline void __syncthreads(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    host_runtime::block_barrier(file, line);
}

// ---- device math ---------------------------------------------------------------------
// Kernels run with the CPU's flush-to-zero and denormals-are-zero modes on, so the
// plain float operations and the C library's float functions behave as the device's
// do. The float overloads CUDA declares at global scope, so that fabs, fma and sqrt
// of a float stay in float as on the device:
using std::fabs;
using std::fma;
using std::isfinite;
using std::sqrt;
// Correctly rounded here.
inline float __fdividef(float a, float b) { return a / b; }
