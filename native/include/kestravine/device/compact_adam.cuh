// Per-element step of compact Adam.
//
// The state of a parameter is the master copy of its weights and both Adam
// moments, in the group formats of group_quant.cuh:
//   weight  FP16 value + FP4-coded residual (one scale per group)
//   m, v    FP4 codes + INT2 codes of what the FP4 part misses (two scales per group)
// and, with error feedback, the weight's quantisation error of the last step as a
// 12-bit code, carried into the next step's weight instead of being lost.
//
// Error-feedback code: a signed 12-bit integer k per element, standing for
// k / EF_UNITS_PER_SCALE times the group's weight-residual scale. The FP4 coding
// of the residual is off by at most about one scale, so the range of four scales
// holds every error with a margin, to 1/1024 of a scale. Elements 2j and 2j+1
// share the three bytes 3j..3j+2: byte 3j holds bits 0-7 of element 2j, byte
// 3j+1 its bits 8-11 (low nibble) and bits 0-3 of element 2j+1 (high nibble),
// byte 3j+2 bits 4-11 of element 2j+1. A buffer for n elements has (3n + 1) / 2
// bytes; for odd n the last element has bytes 3j and 3j+1 alone.
#pragma once

#include <cstdint>

#include "kestravine/device/eft_optim.cuh"
#include "kestravine/device/group_quant.cuh"
#include "kestravine/platform.cuh"

namespace kv::compact_adam {

constexpr float EF_UNITS_PER_SCALE = 512.0f;
constexpr float EF_SCALE_PER_UNIT = 1.0f / 512.0f;  // exact: a power of two
constexpr int EF_CODE_MAX = 2047;

// The state's device buffers; `ef_data` is null without error feedback.
struct Buffers {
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
    uint8_t* ef_data;
};

struct Scalars {
    float beta1, one_minus_beta1;
    float beta2, one_minus_beta2;
    float eps;
    float step_size;               // lr / (1 - beta1^t)
    float bias_correction2_rsqrt;  // 1 / sqrt(1 - beta2^t)
};

// ---- error-feedback codes ----------------------------------------------------------

__device__ __forceinline__ int ef_code(float error, float scale) {
    float k = rintf(error * EF_UNITS_PER_SCALE * kv::fast_rcp(scale));
    k = fmaxf(k, static_cast<float>(-EF_CODE_MAX));  // a NaN error becomes the lower bound
    k = fminf(k, static_cast<float>(EF_CODE_MAX));
    return static_cast<int>(k);
}

__device__ __forceinline__ float ef_value(int code, float scale) {
    return static_cast<float>(code) * (scale * EF_SCALE_PER_UNIT);
}

__device__ __forceinline__ int ef_code_at(const uint8_t* data, int i) {
    const int base = 3 * (i >> 1);
    const unsigned bits = (i & 1) == 0
                              ? data[base] | (static_cast<unsigned>(data[base + 1]) & 15u) << 8
                              : data[base + 1] >> 4 | static_cast<unsigned>(data[base + 2]) << 4;
    return static_cast<int>(bits << 20) >> 20;  // sign-extend 12 bits
}

// The thread of each even element writes the pair's bytes, its partner's code
// taken by warp exchange; a missing partner's byte is not written (it lies past
// the buffer's end). Every present thread must call this.
__device__ __forceinline__ void ef_store(int code, unsigned lanes, int i, uint8_t* data) {
    const int partner = (i & 31) ^ 1;
    const bool present = group_quant::lane_present(lanes, partner);
    const int other = __shfl_sync(lanes, code, present ? partner : (i & 31));
    if ((i & 1) != 0) return;
    const unsigned lo = static_cast<unsigned>(code) & 0xFFFu;
    const unsigned hi = static_cast<unsigned>(other) & 0xFFFu;
    const int base = 3 * (i >> 1);
    data[base] = static_cast<uint8_t>(lo);
    data[base + 1] = static_cast<uint8_t>(lo >> 8 | (present ? hi & 15u : 0u) << 4);
    if (present) data[base + 2] = static_cast<uint8_t>(hi >> 4);
}

// ---- the step ----------------------------------------------------------------------

// One Adam step of element i (< n). `from_parameter` loads the weight from p and
// starts the moments and the carried error at zero (the state's first step);
// otherwise the state is the master copy and p is only written. p receives the
// weight rebuilt from the new state. A non-finite gradient leaves the element's
// moments and weight as they were, re-coded with their group.
__device__ __forceinline__ void step_element(const Buffers& b, float* p, const float* grad,
                                             const Scalars& s, int i, int n, bool from_parameter) {
    namespace gq = kv::group_quant;
    const unsigned lanes = gq::present_lanes(i, n);
    const int g = i >> 4;

    float w, m, v, carried = 0.0f;
    if (from_parameter) {
        w = p[i];
        m = 0.0f;
        v = 0.0f;
    } else {
        const float w_scale = b.w_res_scales[g];
        w = gq::rebuild_weight(w_scale, gq::fp4_code_at(b.w_res_data, i), b.w_fp16[i]);
        m = gq::rebuild_moment(b.m_fp4_scales[g], gq::fp4_code_at(b.m_fp4_data, i),
                               b.m_int2_scales[g], gq::int2_code_at(b.m_int2_data, i));
        v = gq::rebuild_second_moment(b.v_fp4_scales[g], gq::fp4_code_at(b.v_fp4_data, i),
                                      b.v_int2_scales[g], gq::int2_code_at(b.v_int2_data, i));
        if (b.ef_data != nullptr) carried = ef_value(ef_code_at(b.ef_data, i), w_scale);
    }

    float shift = carried;
    const float gr = grad[i];
    if (kv::eft_optim::is_finite(gr)) {
        m = s.beta1 * m + s.one_minus_beta1 * gr;
        v = s.beta2 * v + s.one_minus_beta2 * (gr * gr);
        const float denom = kv::fast_sqrt(v) * s.bias_correction2_rsqrt + s.eps;
        shift = carried + -s.step_size * (m * kv::fast_rcp(denom));
    }
    const float target = w + shift;

    // Weight: FP16 part, FP4-coded residual, and what that coding missed.
    const __half h = __float2half_rn(target);
    const float h_value = __half2float(h);
    const gq::Fp4Coded wq = gq::fp4_code_group(target - h_value, lanes, i, b.w_res_scales, b.w_res_data);
    b.w_fp16[i] = h;
    const float rebuilt = fmaf(wq.scale, wq.level, h_value);
    if (b.ef_data != nullptr) ef_store(ef_code(target - rebuilt, wq.scale), lanes, i, b.ef_data);

    // Moments: FP4 part, then the INT2-coded remainder.
    const gq::Fp4Coded mq = gq::fp4_code_group(m, lanes, i, b.m_fp4_scales, b.m_fp4_data);
    gq::int2_code_group(fmaf(-mq.scale, mq.level, m), lanes, i, b.m_int2_scales, b.m_int2_data);
    const gq::Fp4Coded vq = gq::fp4_code_group(v, lanes, i, b.v_fp4_scales, b.v_fp4_data);
    gq::int2_code_group(fmaf(-vq.scale, vq.level, v), lanes, i, b.v_int2_scales, b.v_int2_data);

    p[i] = rebuilt;
}

}  // namespace kv::compact_adam
