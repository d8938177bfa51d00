// kestravine_eft: the package's EFT kernels.
//
// Optimizer steps over float32 tensors: SGD and Adam whose weights and moments
// carry their rounding errors in compensation tensors, and compact Adam, whose
// per-parameter state lives in records of this library. Every function queues its
// work on the legacy default stream and returns the runtime's last error right
// after its launch; nothing waits for the GPU.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "kestravine/compact_state_buffers.h"
#include "kestravine/device/compact_adam.cuh"
#include "kestravine/device/eft_accumulate.cuh"
#include "kestravine/device/eft_block_sum.cuh"
#include "kestravine/device/eft_matmul.cuh"
#include "kestravine/device/eft_optim.cuh"
#include "kestravine/device/eft_sum.cuh"
#include "kestravine/device_buffer.h"
#include "kestravine/eft_library.h"
#include "kestravine/platform.cuh"

namespace kv::eft_library {

constexpr int BLOCK_SIZE = 256;  // a multiple of 32: groups of 16 fill half-warps

// The grid of the one-thread-per-element kernels: exact for every int n, the sum
// taken in 64 bits.
unsigned launch_grid(int n) { return kv::blocks_for<int64_t>(n, BLOCK_SIZE); }

// ---- kernels: one thread per element ---------------------------------------------------

__global__ void eft_sgd_kernel(float* __restrict__ p, float* __restrict__ w_comp,
                               const float* __restrict__ grad, float lr, float weight_decay, int n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= static_cast<unsigned>(n)) return;
    float w = p[i], c = w_comp[i];
    if (!eft_optim::sgd_element(w, c, grad[i], lr, weight_decay)) return;
    p[i] = w;
    w_comp[i] = c;
}

// Element i of the Adam state, read, updated by `update(element, gradient)` and
// written back: the one body of the Adam and AdamW kernels. An element whose
// gradient the update does not apply (it returns false) is left unwritten.
template <class Update>
__device__ __forceinline__ void update_adam_element(unsigned i, float* __restrict__ p, float* __restrict__ w_comp,
                                                    const float* __restrict__ grad, float* __restrict__ m,
                                                    float* __restrict__ v, float* __restrict__ m_comp,
                                                    float* __restrict__ v_comp, Update update) {
    eft_optim::AdamElement e{p[i], w_comp[i], m[i], m_comp[i], v[i], v_comp[i]};
    if (!update(e, grad[i])) return;
    p[i] = e.w;
    w_comp[i] = e.w_comp;
    m[i] = e.m;
    m_comp[i] = e.m_comp;
    v[i] = e.v;
    v_comp[i] = e.v_comp;
}

__global__ void eft_adam_kernel(float* __restrict__ p, float* __restrict__ w_comp,
                                const float* __restrict__ grad, float* __restrict__ m,
                                float* __restrict__ v, float* __restrict__ m_comp,
                                float* __restrict__ v_comp, eft_optim::AdamScalars s, int n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= static_cast<unsigned>(n)) return;
    update_adam_element(i, p, w_comp, grad, m, v, m_comp, v_comp,
                        [&](eft_optim::AdamElement& e, float g) { return eft_optim::adam_element(e, g, s); });
}

__global__ void eft_adamw_kernel(float* __restrict__ p, float* __restrict__ w_comp,
                                 const float* __restrict__ grad, float* __restrict__ m,
                                 float* __restrict__ v, float* __restrict__ m_comp,
                                 float* __restrict__ v_comp, eft_optim::AdamScalars s, Expansion decay,
                                 int n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= static_cast<unsigned>(n)) return;
    update_adam_element(i, p, w_comp, grad, m, v, m_comp, v_comp,
                        [&](eft_optim::AdamElement& e, float g) {
                            return eft_optim::adamw_element(e, g, s, decay);
                        });
}

// Every lane of a warp that holds an element takes part (past the end on a copy of
// the last element), so the group exchanges name the whole warp. One instantiation
// per error-feedback setting, and for the state's first step, which loads the
// weights from the parameter. The launch bounds (four 256-thread blocks per
// multiprocessor) leave the compiler enough registers to keep the addresses. `one`
// is always 1 (compact_adam::byte_at). The element count comes as the index of the
// last element, n - 1, which the mirrored element and the presence test compare with
// as it is.
template <bool kErrorFeedback, bool kFromParameter>
__global__ void KV_LAUNCH_BOUNDS(BLOCK_SIZE, 4) compact_adam_kernel(compact_adam::Buffers b, float* p, const float* grad,
                                    compact_adam::Scalars s, int last, unsigned one) {
    const int i = group_quant::thread_element_index();
    if ((i & ~31) > last) return;  // a warp with no element
    compact_adam::step_element<kErrorFeedback, kFromParameter>(b, p, grad, s, i < last ? i : last, last + 1,
                                                               group_quant::WholeWarp{i <= last}, one);
}

// The kernel for a state's error-feedback setting and whether this step loads the
// weights from the parameter.
template <bool kErrorFeedback>
void launch_compact_adam(const compact_adam::Buffers& b, float* p, const float* grad, const compact_adam::Scalars& s,
                         int n, bool from_parameter) {
    if (from_parameter)
        KV_LAUNCH((compact_adam_kernel<kErrorFeedback, true>), launch_grid(n), BLOCK_SIZE)(b, p, grad, s, n - 1, 1u);
    else
        KV_LAUNCH((compact_adam_kernel<kErrorFeedback, false>), launch_grid(n), BLOCK_SIZE)(b, p, grad, s, n - 1, 1u);
}

template <bool kErrorFeedback>
__global__ void compact_adam_load_weights_kernel(compact_adam::Buffers b, const float* p, int n) {
    const int i = group_quant::thread_element_index();
    if ((i & ~31) >= n) return;  // a warp with no element
    compact_adam::load_weight<kErrorFeedback>(b, p, group_quant::mirrored_element(i, n), n,
                                              group_quant::WholeWarp{i < n});
}

// ---- host-side scalars -------------------------------------------------------------------

// Bias corrections once per step, in double precision as torch.optim.Adam does,
// each factor handed over as a float and what that float lost.
struct BiasCorrection {
    Expansion step_size;               // lr / (1 - beta1^t)
    Expansion bias_correction2_rsqrt;  // 1 / sqrt(1 - beta2^t)
};

Expansion split(double x) {
    const float hi = static_cast<float>(x);
    return {hi, static_cast<float>(x - hi)};
}

BiasCorrection bias_correction(float lr, float beta1, float beta2, int step) {
    const double bc1 = 1.0 - std::pow(static_cast<double>(beta1), step);
    const double bc2 = 1.0 - std::pow(static_cast<double>(beta2), step);
    return {split(lr / bc1), split(1.0 / std::sqrt(bc2))};
}

// Exact for every beta in [0.5, 1], the usual range.
float one_minus(float beta) { return static_cast<float>(1.0 - static_cast<double>(beta)); }

// The code for arguments that an Adam entry cannot take; cudaSuccess otherwise.
cudaError_t check_adam_arguments(int n, int step, std::initializer_list<const float*> tensors) {
    if (n < 0 || step < 1) return cudaErrorInvalidValue;
    for (const float* t : tensors)
        if (t == nullptr) return cudaErrorInvalidValue;
    return cudaSuccess;
}

// ---- compact Adam state record -----------------------------------------------------------

struct CompactAdamState {
    compact_adam::Buffers buffers;
    int n;
    int use_error_feedback;
    int initialized;  // 0 until a step has loaded the weights from the parameter
    unsigned long long bytes;
};

// Calls visit(name, slot, bytes) for each buffer of the state in allocation order,
// for as long as it returns true; true when every call did. Each buffer is rounded
// up to whole bytes by itself.
template <class Visit>
bool each_buffer(CompactAdamState& s, Visit&& visit) {
    const uint64_t n = static_cast<uint64_t>(s.n);
    const auto sized = [&](const char* name, auto*& slot, compact_state::Layout layout) {
        return visit(name, slot, compact_state::buffer_bytes(layout, n));
    };
    return compact_state::each_buffer(s.buffers, sized) &&
           (!s.use_error_feedback || sized("ef_data", s.buffers.ef_data, compact_state::Layout::ErrorFeedbackCodes));
}

void free_state(CompactAdamState* s) {
    each_buffer(*s, [](const char*, auto* data, uint64_t) {
        cudaFree(data);
        return true;
    });
    std::free(s);
}

}  // namespace kv::eft_library

// The opaque handle of the C interface is the library's state record.
struct compact_adam_handle : kv::eft_library::CompactAdamState {};

// ---- exported interface ---------------------------------------------------------------------

// SGD with L2 weight decay; the weight's rounding error is carried in weight_comp.
KV_EXPORT int eft_sgd_step(float* p, float* weight_comp, const float* grad, float lr,
                           float weight_decay, int n) {
    using namespace kv::eft_library;
    if (n == 0) return cudaSuccess;
    if (n < 0 || p == nullptr || weight_comp == nullptr || grad == nullptr) return cudaErrorInvalidValue;
    KV_LAUNCH(eft_sgd_kernel, launch_grid(n), BLOCK_SIZE)(p, weight_comp, grad, lr, weight_decay, n);
    return cudaGetLastError();
}

// Adam with L2 weight decay (torch.optim.Adam's update); both moments and the
// weight carry their rounding errors in the three compensation tensors. `step`
// counts from 1.
KV_EXPORT int eft_adam_step(float* p, float* weight_comp, const float* grad, float* exp_avg,
                            float* exp_avg_sq, float* exp_avg_comp, float* exp_avg_sq_comp, float lr,
                            float beta1, float beta2, float eps, float weight_decay, int step, int n) {
    using namespace kv::eft_library;
    if (n == 0) return cudaSuccess;
    if (const cudaError_t err = check_adam_arguments(
            n, step, {p, weight_comp, grad, exp_avg, exp_avg_sq, exp_avg_comp, exp_avg_sq_comp}))
        return err;
    const BiasCorrection bc = bias_correction(lr, beta1, beta2, step);
    const kv::eft_optim::AdamScalars s{beta1,  one_minus(beta1), beta2,        one_minus(beta2),
                                       eps,    weight_decay,     bc.step_size, bc.bias_correction2_rsqrt};
    KV_LAUNCH(eft_adam_kernel, launch_grid(n), BLOCK_SIZE)(p, weight_comp, grad, exp_avg, exp_avg_sq,
                                                           exp_avg_comp, exp_avg_sq_comp, s, n);
    return cudaGetLastError();
}

// AdamW (torch.optim.AdamW's update): the weight and its compensation shrink by
// 1 - lr * weight_decay, then take the Adam step of the gradient as it is, with no
// L2 term. Arguments and results as eft_adam_step's.
KV_EXPORT int eft_adamw_step(float* p, float* weight_comp, const float* grad, float* exp_avg,
                             float* exp_avg_sq, float* exp_avg_comp, float* exp_avg_sq_comp, float lr,
                             float beta1, float beta2, float eps, float weight_decay, int step, int n) {
    using namespace kv::eft_library;
    if (n == 0) return cudaSuccess;
    if (const cudaError_t err = check_adam_arguments(
            n, step, {p, weight_comp, grad, exp_avg, exp_avg_sq, exp_avg_comp, exp_avg_sq_comp}))
        return err;
    const BiasCorrection bc = bias_correction(lr, beta1, beta2, step);
    const kv::eft_optim::AdamScalars s{beta1, one_minus(beta1), beta2,        one_minus(beta2),
                                       eps,   0.0f,             bc.step_size, bc.bias_correction2_rsqrt};
    const kv::Expansion decay = split(1.0 - static_cast<double>(lr) * static_cast<double>(weight_decay));
    KV_LAUNCH(eft_adamw_kernel, launch_grid(n), BLOCK_SIZE)(p, weight_comp, grad, exp_avg, exp_avg_sq,
                                                            exp_avg_comp, exp_avg_sq_comp, s, decay, n);
    return cudaGetLastError();
}

// A compact Adam state for n elements, all buffers zeroed; null when n < 0 or an
// allocation fails (everything obtained so far is freed).
KV_EXPORT compact_adam_handle* compact_adam_create(int n, int use_ef) {
    using namespace kv::eft_library;
    if (n < 0) {
        std::fprintf(stderr, "compact_adam: invalid element count %d\n", n);
        return nullptr;
    }
    auto* s = static_cast<compact_adam_handle*>(std::calloc(1, sizeof(compact_adam_handle)));
    if (s == nullptr) return nullptr;
    s->n = n;
    s->use_error_feedback = use_ef != 0;
    const bool ok = each_buffer(*s, [s](const char* name, auto*& slot, uint64_t bytes) {
        if (bytes == 0) return true;  // n == 0: nothing to hold
        if (!kv::allocate_zeroed(slot, "compact_adam", name, static_cast<size_t>(bytes))) return false;
        s->bytes += bytes;
        return true;
    });
    if (!ok) {
        free_state(s);
        return nullptr;
    }
    return s;
}

// One Adam step of the parameter p (n float32 elements, the weight decay already
// in grad). The first successful step loads the weights from p; from then on the
// state is the master copy and p receives the weights rebuilt from it.
KV_EXPORT int compact_adam_step(compact_adam_handle* handle, float* p, const float* grad, float lr,
                                float beta1, float beta2, float eps, int step) {
    using namespace kv::eft_library;
    if (handle == nullptr) return cudaErrorInvalidValue;
    const int n = handle->n;
    if (n == 0) return cudaSuccess;
    if (step < 1 || p == nullptr || grad == nullptr) return cudaErrorInvalidValue;
    const BiasCorrection bc = bias_correction(lr, beta1, beta2, step);
    const kv::compact_adam::Scalars s{beta1,
                                      one_minus(beta1),
                                      beta2,
                                      one_minus(beta2),
                                      eps,
                                      bc.step_size.value,
                                      bc.bias_correction2_rsqrt.value,
                                      static_cast<float>(kv::group_quant::first_moment_bound(beta1, beta2, step))};
    if (handle->use_error_feedback)
        launch_compact_adam<true>(handle->buffers, p, grad, s, n, !handle->initialized);
    else
        launch_compact_adam<false>(handle->buffers, p, grad, s, n, !handle->initialized);
    const cudaError_t err = cudaGetLastError();
    if (err == cudaSuccess) handle->initialized = 1;
    return err;
}

// Reloads the weight part of the state from p (n float32 values; p is only read):
// for a parameter written from outside the optimizer, whose new values must win
// over the state's. The moments stay; the carried errors are cleared. From then on
// the state counts as loaded, so the next step starts from these weights.
KV_EXPORT int compact_adam_load_weights(compact_adam_handle* handle, const float* p) {
    using namespace kv::eft_library;
    if (handle == nullptr) return cudaErrorInvalidValue;
    const int n = handle->n;
    if (n == 0) return cudaSuccess;
    if (p == nullptr) return cudaErrorInvalidValue;
    if (handle->use_error_feedback)
        KV_LAUNCH(compact_adam_load_weights_kernel<true>, launch_grid(n), BLOCK_SIZE)(handle->buffers, p, n);
    else
        KV_LAUNCH(compact_adam_load_weights_kernel<false>, launch_grid(n), BLOCK_SIZE)(handle->buffers, p, n);
    const cudaError_t err = cudaGetLastError();
    if (err == cudaSuccess) handle->initialized = 1;
    return err;
}

KV_EXPORT void compact_adam_destroy(compact_adam_handle* handle) {
    if (handle != nullptr) kv::eft_library::free_state(handle);
}

// Device bytes that a state holds (0 for null).
KV_EXPORT long long compact_adam_state_bytes(const compact_adam_handle* handle) {
    return handle == nullptr ? 0 : static_cast<long long>(handle->bytes);
}

// The runtime's own name of a code, so callers never keep a table of their own.
KV_EXPORT const char* kestravine_eft_error_name(int code) {
    return cudaGetErrorName(static_cast<cudaError_t>(code));
}

// ---- compensated accumulation, sum and matrix product ------------------------------------------
//
// The pair convention of the optimizer kernels holds here too: exact ~ value + comp,
// and a non-finite leading part comes with a zero compensation.

namespace kv::eft_library {

__global__ void eft_accumulate_kernel(float* __restrict__ dst, float* __restrict__ comp,
                                      const float* __restrict__ src, int64_t n) {
    const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) return;
    float d = dst[i], c = comp[i];
    eft_accumulate::accumulate_element(d, c, src[i]);
    dst[i] = d;
    comp[i] = c;
}

__global__ void eft_accumulate_scaled_kernel(float* __restrict__ dst, float* __restrict__ comp,
                                             const float* __restrict__ src, float scale, int64_t n) {
    const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n) return;
    float d = dst[i], c = comp[i];
    eft_accumulate::accumulate_scaled_element(d, c, src[i], scale);
    dst[i] = d;
    comp[i] = c;
}

// First pass of the sum: each block's threads walk the input with the grid's
// stride, a fixed set of elements per thread in a fixed order, and the block
// combines them in a fixed tree; block b leaves its pair in (sums[b], comps[b]).
// With a single block that pair is the result.
constexpr int REDUCE_BLOCK = 256;
constexpr int REDUCE_MIN_PER_THREAD = 8;  // below this a block would mostly wait
constexpr unsigned REDUCE_MAX_BLOCKS = 1024;

__global__ void eft_reduce_sum_kernel(const float* __restrict__ x, int64_t n, float* __restrict__ sums,
                                      float* __restrict__ comps) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * REDUCE_BLOCK;
    int64_t i = static_cast<int64_t>(blockIdx.x) * REDUCE_BLOCK + threadIdx.x;
    Expansion acc{0.0f, 0.0f};
    // Four loads in flight per thread; the additions keep the order of the plain loop.
    for (; i + 3 * stride < n; i += 4 * stride) {
        const float x0 = x[i], x1 = x[i + stride], x2 = x[i + 2 * stride], x3 = x[i + 3 * stride];
        acc = eft_sum::add(eft_sum::add(eft_sum::add(eft_sum::add(acc, x0), x1), x2), x3);
    }
    for (; i < n; i += stride) acc = eft_sum::add(acc, x[i]);
    acc = eft_sum::block_sum<REDUCE_BLOCK>(acc);
    if (threadIdx.x == 0) {
        const Expansion r = eft_sum::pair_result(acc);
        sums[blockIdx.x] = r.value;
        comps[blockIdx.x] = r.error;
    }
}

// Second pass: the blocks' pairs, combined in a fixed order, into the output pair.
__global__ void eft_reduce_partials_kernel(const float* __restrict__ sums, const float* __restrict__ comps,
                                           int count, float* __restrict__ output, float* __restrict__ output_comp) {
    Expansion acc{0.0f, 0.0f};
    for (int k = static_cast<int>(threadIdx.x); k < count; k += REDUCE_BLOCK)
        acc = eft_sum::combine(acc, Expansion{sums[k], comps[k]});
    acc = eft_sum::block_sum<REDUCE_BLOCK>(acc);
    if (threadIdx.x == 0) {
        const Expansion r = eft_sum::pair_result(acc);
        *output = r.value;
        *output_comp = r.error;
    }
}

// Depends on n alone, so a given input sums the same way on every device.
unsigned reduce_blocks(int64_t n) {
    const unsigned blocks = blocks_for<int64_t>(n, int64_t{REDUCE_BLOCK} * REDUCE_MIN_PER_THREAD);
    return blocks < REDUCE_MAX_BLOCKS ? blocks : REDUCE_MAX_BLOCKS;
}

__global__ void eft_matmul_kernel(const float* __restrict__ a, const float* __restrict__ b, float* __restrict__ c,
                                  eft_matmul::Shape s, int64_t tiles) {
    for (int64_t tile = blockIdx.x; tile < tiles; tile += gridDim.x) eft_matmul::product_tile(a, b, c, s, tile);
}

constexpr int64_t MAX_GRID_X = 0x7fffffff;

// Scratch memory for one call, allocated and released in stream order where the
// device has memory pools (plain cudaMalloc/cudaFree where it has none). A
// failed allocation is taken off the runtime's pending error: the call returns
// it, and left pending it would come back from a later call as that call's own.
struct Scratch {
    float* data = nullptr;
    bool pooled = false;

    cudaError_t allocate(size_t count) {
        const cudaStream_t default_stream = nullptr;
        cudaError_t err = cudaMallocAsync(&data, count * sizeof(float), default_stream);
        pooled = err == cudaSuccess;
        if (err == cudaErrorNotSupported) {
            cudaGetLastError();
            err = cudaMalloc(&data, count * sizeof(float));
        }
        if (err != cudaSuccess) {
            data = nullptr;
            cudaGetLastError();
        }
        return err;
    }

    cudaError_t release() {
        const cudaStream_t default_stream = nullptr;
        return pooled ? cudaFreeAsync(data, default_stream) : cudaFree(data);
    }
};

}  // namespace kv::eft_library

// dst += src elementwise over n elements, the rounding error of each addition
// carried in comp (dst + comp is the compensated running sum).
KV_EXPORT int eft_accumulate(float* dst, float* comp, const float* src, int n) {
    using namespace kv::eft_library;
    if (n == 0) return cudaSuccess;
    if (n < 0 || dst == nullptr || comp == nullptr || src == nullptr) return cudaErrorInvalidValue;
    KV_LAUNCH(eft_accumulate_kernel, launch_grid(n), BLOCK_SIZE)(dst, comp, src, int64_t{n});
    return cudaGetLastError();
}

// dst += scale * src elementwise, the rounding errors of the product and of the
// addition carried in comp.
KV_EXPORT int eft_accumulate_scaled(float* dst, float* comp, const float* src, float scale, int n) {
    using namespace kv::eft_library;
    if (n == 0) return cudaSuccess;
    if (n < 0 || dst == nullptr || comp == nullptr || src == nullptr) return cudaErrorInvalidValue;
    KV_LAUNCH(eft_accumulate_scaled_kernel, launch_grid(n), BLOCK_SIZE)(dst, comp, src, scale, int64_t{n});
    return cudaGetLastError();
}

// The compensated sum of flat[0..n) written as the pair (*output, *output_comp).
// Large inputs take two launches: the blocks' partial pairs go through a small
// scratch buffer, released after the second.
KV_EXPORT int eft_reduce_sum(const float* flat, float* output, float* output_comp, int n) {
    using namespace kv::eft_library;
    if (n == 0) return cudaSuccess;
    if (n < 0 || flat == nullptr || output == nullptr || output_comp == nullptr) return cudaErrorInvalidValue;
    const unsigned blocks = reduce_blocks(n);
    if (blocks == 1) {
        KV_LAUNCH(eft_reduce_sum_kernel, 1, REDUCE_BLOCK)(flat, int64_t{n}, output, output_comp);
        return cudaGetLastError();
    }
    Scratch scratch;
    cudaError_t err = scratch.allocate(2 * size_t{blocks});
    if (err != cudaSuccess) return err;
    float* const partials = scratch.data;
    KV_LAUNCH(eft_reduce_sum_kernel, blocks, REDUCE_BLOCK)(flat, int64_t{n}, partials, partials + blocks);
    err = cudaGetLastError();
    if (err == cudaSuccess) {
        KV_LAUNCH(eft_reduce_partials_kernel, 1, REDUCE_BLOCK)(partials, partials + blocks, static_cast<int>(blocks),
                                                               output, output_comp);
        err = cudaGetLastError();
    }
    const cudaError_t freed = scratch.release();
    return err != cudaSuccess ? err : freed;
}

// c = a * b for row-major a (M x K), b (K x N), c (M x N), every element a
// compensated dot product; K = 0 gives zeros.
KV_EXPORT int eft_matmul(const float* a, const float* b, float* c, int M, int K, int N) {
    using namespace kv::eft_library;
    if (M == 0 || N == 0) return cudaSuccess;
    if (M < 0 || K < 0 || N < 0 || c == nullptr) return cudaErrorInvalidValue;
    if (K > 0 && (a == nullptr || b == nullptr)) return cudaErrorInvalidValue;
    const int64_t tile = kv::eft_matmul::TILE;
    const int64_t tiles = (M + tile - 1) / tile * ((N + tile - 1) / tile);
    const unsigned grid = static_cast<unsigned>(tiles < MAX_GRID_X ? tiles : MAX_GRID_X);
    const kv::eft_matmul::Shape shape{M, K, N};
    KV_LAUNCH(eft_matmul_kernel, grid, dim3(kv::eft_matmul::TILE, kv::eft_matmul::BLOCK_ROWS))(a, b, c, shape, tiles);
    return cudaGetLastError();
}
