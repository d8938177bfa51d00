// Compact EFT Adam: the optimizer state of one float32 parameter held as FP16
// weights plus a 4-bit residual, both Adam moments as FP4 plus INT2 codes, and a
// float32 compensation of the weight updates.
//
// Host side: the state record, its twelve device buffers and the exported C
// interface. Device side: the weight initialisation kernel and the Adam step
// kernel. All GPU work goes to the legacy default stream and is never waited for.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "kestravine/compact_eft_state.h"
#include "kestravine/compact_state_buffers.h"
#include "kestravine/device_buffer.h"
#include "kestravine/device/eft_arith.cuh"
#include "kestravine/device/group_quant.cuh"
#include "kestravine/platform.cuh"

namespace {

namespace cs = kv::compact_state;
namespace gq = kv::group_quant;

constexpr unsigned BLOCK_SIZE = 256;
// Least value of the new and of the bias-corrected second moment.
constexpr float MOMENT_FLOOR = 1e-10f;

}  // namespace

// ---- kernels -------------------------------------------------------------------------

// Loads float32 weights into the weight part of the state: FP16 value, FP4-coded
// residual with its group scales, compensation cleared. Reads `weights` only. A
// weight beyond the FP16 range is loaded as the largest FP16 value of its sign
// (residual 0), so that it cannot poison its group's scale.
__global__ void compact_eft_init_kernel(const float* __restrict__ weights, __half* __restrict__ w_fp16,
                                        uint8_t* __restrict__ w_res_data,
                                        float* __restrict__ w_res_scales, float* __restrict__ eft_comp,
                                        int n) {
    const int i = gq::thread_element_index();
    if ((i & ~31) >= n) return;  // a warp with no element
    const gq::WholeWarp lanes{i < n};
    const int j = gq::mirrored_element(i, n);  // only present lanes store, and for them j = i

    const float x = gq::saturate_to_half_range(weights[j]);  // NaN stays NaN
    const __half h = __float2half_rn(x);
    const float f = __half2float(h);
    const float r = x - f;

    if (lanes.present) {
        w_fp16[j] = h;
        eft_comp[j] = 0.0f;
    }
    gq::fp4_code_group(r, lanes, j, w_res_scales, w_res_data);
}

namespace {

struct AdamBuffers {
    float* weights;
    const float* grad;
    __half* w_fp16;
    uint8_t* w_res_data;
    float* w_res_scales;
    uint8_t* m_fp4_data;
    float* m_fp4_scales;
    uint8_t* m_int2_data;
    float* m_int2_scales;
    uint8_t* v_fp4_data;
    float* v_fp4_scales;
    uint8_t* v_int2_data;
    float* v_int2_scales;
    float* eft_comp;
};

struct AdamScalars {
    float lr, beta1, beta2, eps, bias_correction1, bias_correction2;
    float m_hat_bound;  // group_quant::first_moment_bound * sqrt(bias_correction2) / bias_correction1
};

struct Moments {
    float m_new;
    float v_new;  // before the floor
};

// m_new = beta1 * m + (1 - beta1) * g and v_new = beta2 * v + (1 - beta2) * g^2,
// each with the rounding errors of its products and sum added back.
__device__ __forceinline__ Moments update_moments(float g, float m, float v, const AdamScalars& s) {
    const float k2 = 1.0f - s.beta2;
    const kv::Expansion gg = kv::two_prod(g, g);
    const kv::Expansion vb = kv::two_prod(gg.value, k2);
    const kv::Expansion va = kv::two_prod(v, s.beta2);
    const kv::Expansion vs = kv::two_sum(va.value, vb.value);
    const float v_new = vs.value + (vs.error + fmaf(gg.error, k2, va.error + vb.error));

    const float k1 = 1.0f - s.beta1;
    const kv::Expansion mb = kv::two_prod(g, k1);
    const kv::Expansion ma = kv::two_prod(m, s.beta1);
    const kv::Expansion ms = kv::two_sum(ma.value, mb.value);
    const float m_new = ms.value + (ms.error + (ma.error + mb.error));
    return {m_new, v_new};
}

// One element's Adam step on element j: the thread's own, or for a lane past the
// end the last element, whose values it duplicates without storing anything (so
// every address below may use j).
__device__ __forceinline__ void adam_element(const AdamBuffers& b, const AdamScalars& s, int j,
                                             gq::WholeWarp lanes) {
    const unsigned g = gq::group_of(j);

    // Every load of the group happens before its first exchange, so the bytes and
    // scales the group rewrites below are read by all its threads first.
    float gr = b.grad[j];
    const unsigned w_code = gq::fp4_code_high(b.w_res_data, j);
    const unsigned m_code = gq::fp4_code_high(b.m_fp4_data, j);
    const unsigned v_code = gq::fp4_code_high(b.v_fp4_data, j);
    const unsigned m_code2 = gq::int2_code_at(b.m_int2_data, j);
    const unsigned v_code2 = gq::int2_code_at(b.v_int2_data, j);
    const float w_scale = b.w_res_scales[g];
    const float m_scale = b.m_fp4_scales[g];
    const float m_scale2 = b.m_int2_scales[g];
    const float v_scale = b.v_fp4_scales[g];
    const float v_scale2 = b.v_int2_scales[g];
    const __half h_old = b.w_fp16[j];
    float c = b.eft_comp[j];

    float w = gq::fp4_rebuild(w_scale, w_code, __half2float(h_old));
    const float m = gq::fp4_rebuild(m_scale, m_code, m_scale2 * gq::int2_level_of(m_code2));
    const float v = fmaxf(0.0f, gq::fp4_rebuild(v_scale, v_code, v_scale2 * gq::int2_level_of(v_code2)));

    // A non-finite gradient is not applied; the moments decay as for a zero one.
    bool bad = !isfinite(gr);
    if (bad) gr = 0.0f;
    // So is a finite gradient whose square, or whose new second moment, overflows:
    // an infinite moment would make its group's scale infinite and every element of
    // the group would rebuild as NaN from then on. (A loop, not a second copy: the
    // second pass is for such elements only.)
    Moments mv;
#if defined(__CUDACC__)  // the host compiler has no such pragma
#pragma unroll 1
#endif
    for (;;) {
        mv = update_moments(gr, m, v, s);
        // A compare, not isfinite: with isfinite here nvcc's main path is three instructions longer.
        if (fabsf(mv.v_new) < INFINITY || bad) break;
        bad = true;
        gr = 0.0f;
    }
    const float m_new = mv.m_new;
    // Past the floor, and below infinity even for betas outside [0, 1), whose moments
    // can overflow with a zero gradient.
    const float v_new = fminf(fmaxf(mv.v_new, MOMENT_FLOOR), FLT_MAX);

    // The first moment the step divides is held within the bound Adam keeps it in
    // (group_quant.cuh): the codings of m and v can pair an m inflated by its group
    // with a true v.
    const float v_hat = fmaxf(v_new * kv::fast_rcp(s.bias_correction2), MOMENT_FLOOR);
    const float root = kv::fast_sqrt(v_hat);
    const float d = root + s.eps;
    const float m_hat = gq::within_moment_bound(m_new * kv::fast_rcp(s.bias_correction1), root, s.m_hat_bound);
    const float u = (m_hat * s.lr) * kv::fast_rcp(d);

    // Kahan-compensated update. It is not applied when the gradient was bad, when u
    // is not finite, or when the new weight would leave the FP16 range (its FP16
    // value would be infinite): the weight is then coded again as it was. t is the
    // weight kahan_add gives, the same operations, which the compiler shares.
    const float t = w + (-u - c);
    if (!bad && isfinite(u) && !(fabsf(t) >= gq::HALF_OVERFLOW)) kv::kahan_add(w, c, -u);

    // Never coded as an infinite FP16 value, even from a rebuilt weight at the edge
    // of the range; below 65520 this changes nothing.
    const float w_coded = gq::saturate_to_half_range(w);
    const __half h = __float2half_rn(w_coded);
    const float f = __half2float(h);
    const float r = w_coded - f;

    // Stores only after the group's first exchange: a lane past the end reads the
    // last element's compensation and FP16 weight, which must not change before.
    const gq::Fp4Coded wq = gq::fp4_quantise(r, lanes);
    if (lanes.present) {
        b.eft_comp[j] = c;
        b.w_fp16[j] = h;
    }
    float m_max = m_new, v_max = v_new;
    gq::group_abs_max2(m_max, v_max, lanes);
    const gq::Fp4Coded mq = gq::fp4_quantise_by_max(m_new, m_max);
    const gq::Fp4Coded vq = gq::fp4_quantise_by_max(v_new, v_max);
    if (lanes.present) b.weights[j] = fmaf(wq.scale, wq.level, f);
    const float m_rest = m_new - mq.scale * mq.level;
    const float v_rest = v_new - vq.scale * vq.level;
    float m_rest_max = m_rest, v_rest_max = v_rest;
    gq::group_abs_max2(m_rest_max, v_rest_max, lanes);
    const gq::Int2Coded mq2 = gq::int2_quantise_by_max(m_rest, m_rest_max);
    const gq::Int2Coded vq2 = gq::int2_quantise_by_max(v_rest, v_rest_max);

    gq::fp4_store(wq, lanes, j, b.w_res_scales, b.w_res_data);
    gq::fp4_store(mq, lanes, j, b.m_fp4_scales, b.m_fp4_data);
    gq::fp4_store(vq, lanes, j, b.v_fp4_scales, b.v_fp4_data);
    gq::int2_store_two(mq2, vq2, gq::IN_ORDER, lanes, j, b.m_int2_scales, b.m_int2_data, b.v_int2_scales,
                       b.v_int2_data);
}

}  // namespace

// One Adam step on the compact state. The state is the master copy of the weights:
// `weights` only receives the rebuilt new weights and is never read.
//
// Faults of one element stay with it: a gradient whose square or new second moment
// overflows counts as a non-finite gradient, an update that would leave the FP16
// range is not applied, and a weight is never coded as an infinite FP16 value, so
// no infinity reaches a group scale (which would rebuild the whole group as NaN).
// A finite gradient that outweighs the rest of its group does not throw the others
// about: the first moment each step divides stays within a few times the bound
// Adam's moments keep (group_quant.cuh).
//
// Every lane of a warp that holds an element takes part (one past the end on a copy
// of the last element), so the group exchanges name the whole warp. The launch
// bounds (four 256-thread blocks per multiprocessor) leave the compiler enough
// registers to keep the buffers' addresses rather than recompute them.
__global__ void KV_LAUNCH_BOUNDS(BLOCK_SIZE, 4) compact_eft_adam_kernel(
    float* __restrict__ weights, const float* __restrict__ grad, __half* __restrict__ w_fp16,
    uint8_t* __restrict__ w_res_data, float* __restrict__ w_res_scales, uint8_t* __restrict__ m_fp4_data,
    float* __restrict__ m_fp4_scales, uint8_t* __restrict__ m_int2_data, float* __restrict__ m_int2_scales,
    uint8_t* __restrict__ v_fp4_data, float* __restrict__ v_fp4_scales, uint8_t* __restrict__ v_int2_data,
    float* __restrict__ v_int2_scales, float* __restrict__ eft_comp, float lr, float beta1, float beta2,
    float eps, float bias_correction1, float bias_correction2, float m_hat_bound, int n) {
    const int i = gq::thread_element_index();
    if ((i & ~31) >= n) return;  // a warp with no element
    const AdamBuffers b{weights,      grad,        w_fp16,        w_res_data,  w_res_scales,
                        m_fp4_data,   m_fp4_scales, m_int2_data,  m_int2_scales, v_fp4_data,
                        v_fp4_scales, v_int2_data, v_int2_scales, eft_comp};
    const AdamScalars s{lr, beta1, beta2, eps, bias_correction1, bias_correction2, m_hat_bound};
    adam_element(b, s, gq::mirrored_element(i, n), gq::WholeWarp{i < n});
}

// ---- host side -------------------------------------------------------------------------

namespace {

// The grid of both kernels: (n + 255) / 256 in 32-bit signed arithmetic, so that a
// count no launch can serve (above 2^31 - 256, or <= 0) makes the runtime refuse it.
dim3 launch_grid(int32_t n) { return dim3(kv::blocks_for<int32_t>(n, BLOCK_SIZE)); }

}  // namespace

static_assert(sizeof(size_t) == sizeof(uint64_t), "buffer sizes are computed in 64 bits");

KV_EXPORT compact_eft_adam_state* compact_eft_adam_create(int32_t n) {
    auto* st = static_cast<compact_eft_adam_state*>(std::malloc(sizeof(compact_eft_adam_state)));
    if (st == nullptr) return nullptr;
    *st = compact_eft_adam_state{};
    st->n = n;
    st->initialized = 0;

    // Sign extension, then wrapping unsigned arithmetic: a negative count asks for
    // an impossible size and fails at the first request.
    const uint64_t count = static_cast<uint64_t>(static_cast<int64_t>(n));
    // Each buffer zeroed, in record order; the first that cannot be had is reported
    // on stderr and ends the walk.
    const auto allocate = [count](const char* name, auto*& field, cs::Layout layout) {
        const uint64_t bytes = cs::buffer_bytes(layout, count);
        return kv::allocate_zeroed(field, "compact_eft_adam", name, static_cast<size_t>(bytes));
    };
    const bool ok = cs::each_buffer(*st, allocate) && allocate("eft_comp", st->eft_comp, cs::Layout::FloatPerElement);
    if (!ok) {
        compact_eft_adam_destroy(st);
        return nullptr;
    }
    return st;
}

KV_EXPORT void compact_eft_adam_destroy(compact_eft_adam_state* handle) {
    if (handle == nullptr) return;
    cs::each_buffer(*handle, [](const char*, auto* data, cs::Layout) {
        cudaFree(data);
        return true;
    });
    cudaFree(handle->eft_comp);
    std::free(handle);
}

KV_EXPORT int32_t compact_eft_adam_init_weights(compact_eft_adam_state* handle, const float* weights) {
    KV_LAUNCH(compact_eft_init_kernel, launch_grid(handle->n), dim3(BLOCK_SIZE))
    (weights, handle->w_fp16, handle->w_res_data, handle->w_res_scales, handle->eft_comp, handle->n);
    const cudaError_t err = cudaGetLastError();
    if (err == cudaSuccess) handle->initialized = 1;
    return err;
}

KV_EXPORT int32_t compact_eft_adam_step(compact_eft_adam_state* handle, float* weights, const float* grad,
                                        float lr, float beta1, float beta2, float eps, int32_t step) {
    if (handle->initialized == 0) {
        const int32_t err = compact_eft_adam_init_weights(handle, weights);
        if (err != cudaSuccess) return err;
    }
    // Single-precision powers of the step number rounded to float.
    const float t = static_cast<float>(step);
    const float bias_correction1 = 1.0f - powf(beta1, t);
    const float bias_correction2 = 1.0f - powf(beta2, t);
    const float m_hat_bound = static_cast<float>(gq::first_moment_bound(beta1, beta2, step) *
                                                 std::sqrt(static_cast<double>(bias_correction2)) /
                                                 static_cast<double>(bias_correction1));
    KV_LAUNCH(compact_eft_adam_kernel, launch_grid(handle->n), dim3(BLOCK_SIZE))
    (weights, grad, handle->w_fp16, handle->w_res_data, handle->w_res_scales, handle->m_fp4_data,
     handle->m_fp4_scales, handle->m_int2_data, handle->m_int2_scales, handle->v_fp4_data,
     handle->v_fp4_scales, handle->v_int2_data, handle->v_int2_scales, handle->eft_comp, lr, beta1,
     beta2, eps, bias_correction1, bias_correction2, m_hat_bound, handle->n);
    return cudaGetLastError();
}

KV_EXPORT void compact_eft_adam_memory_info(int64_t n, double* fp32_bytes, double* compact_eft_bytes,
                                            double* savings_percent) {
    const auto count = static_cast<double>(n);
    *fp32_bytes = count * 16.0;
    *compact_eft_bytes = count * 13.25;
    *savings_percent = 17.1875;  // (16 - 13.25) / 16 * 100, the same for every n
}

KV_EXPORT const char* kestravine_compact_eft_version(void) {
    static const char version[] = "Kestravine CompactEFT 1.0";
    return version;
}
