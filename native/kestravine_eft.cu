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

#include "kestravine/device/compact_adam.cuh"
#include "kestravine/device/eft_optim.cuh"
#include "kestravine/device_buffer.h"
#include "kestravine/platform.cuh"

namespace kv::eft_library {

constexpr int BLOCK_SIZE = 256;  // a multiple of 32: groups of 16 fill half-warps

unsigned blocks_for(int n) {
    return static_cast<unsigned>((static_cast<long long>(n) + BLOCK_SIZE - 1) / BLOCK_SIZE);
}

// ---- kernels: one thread per element ---------------------------------------------------

__global__ void eft_sgd_kernel(float* __restrict__ p, float* __restrict__ w_comp,
                               const float* __restrict__ grad, float lr, float weight_decay, int n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= static_cast<unsigned>(n)) return;
    float w = p[i], c = w_comp[i];
    eft_optim::sgd_element(w, c, grad[i], lr, weight_decay);
    p[i] = w;
    w_comp[i] = c;
}

__global__ void eft_adam_kernel(float* __restrict__ p, float* __restrict__ w_comp,
                                const float* __restrict__ grad, float* __restrict__ m,
                                float* __restrict__ v, float* __restrict__ m_comp,
                                float* __restrict__ v_comp, eft_optim::AdamScalars s, int n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= static_cast<unsigned>(n)) return;
    eft_optim::AdamElement e{p[i], w_comp[i], m[i], m_comp[i], v[i], v_comp[i]};
    eft_optim::adam_element(e, grad[i], s);
    p[i] = e.w;
    w_comp[i] = e.w_comp;
    m[i] = e.m;
    m_comp[i] = e.m_comp;
    v[i] = e.v;
    v_comp[i] = e.v_comp;
}

__global__ void eft_adamw_kernel(float* __restrict__ p, float* __restrict__ w_comp,
                                 const float* __restrict__ grad, float* __restrict__ m,
                                 float* __restrict__ v, float* __restrict__ m_comp,
                                 float* __restrict__ v_comp, eft_optim::AdamScalars s, Expansion decay,
                                 int n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= static_cast<unsigned>(n)) return;
    eft_optim::AdamElement e{p[i], w_comp[i], m[i], m_comp[i], v[i], v_comp[i]};
    eft_optim::adamw_element(e, grad[i], s, decay);
    p[i] = e.w;
    w_comp[i] = e.w_comp;
    m[i] = e.m;
    m_comp[i] = e.m_comp;
    v[i] = e.v;
    v_comp[i] = e.v_comp;
}

__global__ void compact_adam_kernel(compact_adam::Buffers b, float* p, const float* grad,
                                    compact_adam::Scalars s, int n, int from_parameter) {
    const int i = group_quant::thread_element_index();
    if (i >= n) return;
    compact_adam::step_element(b, p, grad, s, i, n, from_parameter != 0);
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

struct BufferSpec {
    const char* name;
    void** slot;
    size_t bytes;
};

constexpr int MAX_BUFFERS = 12;

// The buffers in allocation order, each rounded up to whole bytes by itself.
int buffer_specs(CompactAdamState& s, BufferSpec (&out)[MAX_BUFFERS]) {
    compact_adam::Buffers& b = s.buffers;
    const size_t n = static_cast<size_t>(s.n);
    const size_t fp4 = (n + 1) / 2;
    const size_t int2 = (n + 3) / 4;
    const size_t scales = (n + 15) / 16 * sizeof(float);
    int count = 0;
    auto add = [&](const char* name, auto*& slot, size_t bytes) {
        out[count++] = {name, reinterpret_cast<void**>(&slot), bytes};
    };
    add("w_fp16", b.w_fp16, n * sizeof(__half));
    add("w_res_data", b.w_res_data, fp4);
    add("w_res_scales", b.w_res_scales, scales);
    add("m_fp4_data", b.m_fp4_data, fp4);
    add("m_fp4_scales", b.m_fp4_scales, scales);
    add("m_int2_data", b.m_int2_data, int2);
    add("m_int2_scales", b.m_int2_scales, scales);
    add("v_fp4_data", b.v_fp4_data, fp4);
    add("v_fp4_scales", b.v_fp4_scales, scales);
    add("v_int2_data", b.v_int2_data, int2);
    add("v_int2_scales", b.v_int2_scales, scales);
    if (s.use_error_feedback) add("ef_data", b.ef_data, (3 * n + 1) / 2);
    return count;
}

void free_state(CompactAdamState* s) {
    BufferSpec specs[MAX_BUFFERS];
    const int count = buffer_specs(*s, specs);
    for (int k = 0; k < count; ++k) cudaFree(*specs[k].slot);
    std::free(s);
}

}  // namespace kv::eft_library

using kv::eft_library::CompactAdamState;

// ---- exported interface ---------------------------------------------------------------------

// SGD with L2 weight decay; the weight's rounding error is carried in weight_comp.
KV_EXPORT int eft_sgd_step(float* p, float* weight_comp, const float* grad, float lr,
                           float weight_decay, int n) {
    using namespace kv::eft_library;
    if (n == 0) return cudaSuccess;
    if (n < 0 || p == nullptr || weight_comp == nullptr || grad == nullptr) return cudaErrorInvalidValue;
    KV_LAUNCH(eft_sgd_kernel, blocks_for(n), BLOCK_SIZE)(p, weight_comp, grad, lr, weight_decay, n);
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
    KV_LAUNCH(eft_adam_kernel, blocks_for(n), BLOCK_SIZE)(p, weight_comp, grad, exp_avg, exp_avg_sq,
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
    KV_LAUNCH(eft_adamw_kernel, blocks_for(n), BLOCK_SIZE)(p, weight_comp, grad, exp_avg, exp_avg_sq,
                                                           exp_avg_comp, exp_avg_sq_comp, s, decay, n);
    return cudaGetLastError();
}

// A compact Adam state for n elements, all buffers zeroed; null when n < 0 or an
// allocation fails (everything obtained so far is freed).
KV_EXPORT CompactAdamState* compact_adam_create(int n, int use_ef) {
    using namespace kv::eft_library;
    if (n < 0) {
        std::fprintf(stderr, "compact_adam: invalid element count %d\n", n);
        return nullptr;
    }
    auto* s = static_cast<CompactAdamState*>(std::calloc(1, sizeof(CompactAdamState)));
    if (s == nullptr) return nullptr;
    s->n = n;
    s->use_error_feedback = use_ef != 0;
    BufferSpec specs[MAX_BUFFERS];
    const int count = buffer_specs(*s, specs);
    for (int k = 0; k < count; ++k) {
        if (specs[k].bytes == 0) continue;  // n == 0: nothing to hold
        if (!kv::allocate_zeroed(specs[k].slot, "compact_adam", specs[k].name, specs[k].bytes)) {
            free_state(s);
            return nullptr;
        }
        s->bytes += specs[k].bytes;
    }
    return s;
}

// One Adam step of the parameter p (n float32 elements, the weight decay already
// in grad). The first successful step loads the weights from p; from then on the
// state is the master copy and p receives the weights rebuilt from it.
KV_EXPORT int compact_adam_step(CompactAdamState* handle, float* p, const float* grad, float lr,
                                float beta1, float beta2, float eps, int step) {
    using namespace kv::eft_library;
    if (handle == nullptr) return cudaErrorInvalidValue;
    const int n = handle->n;
    if (n == 0) return cudaSuccess;
    if (step < 1 || p == nullptr || grad == nullptr) return cudaErrorInvalidValue;
    const BiasCorrection bc = bias_correction(lr, beta1, beta2, step);
    const kv::compact_adam::Scalars s{beta1, one_minus(beta1),    beta2,
                                      one_minus(beta2),          eps, bc.step_size.value,
                                      bc.bias_correction2_rsqrt.value};
    KV_LAUNCH(compact_adam_kernel, blocks_for(n), BLOCK_SIZE)(handle->buffers, p, grad, s, n,
                                                              handle->initialized ? 0 : 1);
    const cudaError_t err = cudaGetLastError();
    if (err == cudaSuccess) handle->initialized = 1;
    return err;
}

KV_EXPORT void compact_adam_destroy(CompactAdamState* handle) {
    if (handle != nullptr) kv::eft_library::free_state(handle);
}

// Device bytes that a state holds (0 for null).
KV_EXPORT long long compact_adam_state_bytes(const CompactAdamState* handle) {
    return handle == nullptr ? 0 : static_cast<long long>(handle->bytes);
}

// The runtime's own name of a code, so callers never keep a table of their own.
KV_EXPORT const char* kestravine_eft_error_name(int code) {
    return cudaGetErrorName(static_cast<cudaError_t>(code));
}
