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
//
// Faults of single elements stay with the element, never its group: a gradient
// whose step would make the second moment non-finite (a non-finite gradient, or a
// finite one whose square overflows) is not applied, and a weight that would leave
// the FP16 range saturates at the largest FP16 value of its sign. So no infinity
// reaches a group scale, which would make every weight of the group NaN for good.
// And an element whose finite gradient outweighs the rest of its group by more than
// float32 resolves does not throw the others about: the first moment each step
// divides stays within a few times the bound Adam's moments keep (group_quant.cuh).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kestravine/compact_state_buffers.h"
#include "kestravine/device/group_quant.cuh"
#include "kestravine/platform.cuh"

namespace kv::compact_adam {

constexpr float EF_UNITS_PER_SCALE = 512.0f;
constexpr float EF_SCALE_PER_UNIT = 1.0f / 512.0f;  // exact: a power of two
constexpr int EF_CODE_MAX = 2047;

// The state's device buffers: the eleven of the compact state, then the
// error-feedback codes (null without error feedback). The kernels take it by value,
// twelve pointers in this order.
struct Buffers {
    KV_COMPACT_STATE_BUFFERS(KV_COMPACT_STATE_FIELD)  // w_fp16 ... v_int2_scales
    uint8_t* ef_data;
};
static_assert(offsetof(Buffers, ef_data) == 11 * sizeof(void*) && sizeof(Buffers) == 12 * sizeof(void*),
              "the kernels' buffer argument is twelve pointers, error-feedback codes last");

// The address `offset` bytes past `data`. `one` is 1, handed to the kernel at run
// time: multiplied by it, the offset becomes one wide multiply-add onto the 64-bit
// pointer, where an add the compiler can see through takes two instructions (low
// word, then carry into the high word).
template <class T>
__device__ __forceinline__ T* byte_at(T* data, unsigned offset, unsigned one) {
    using Byte = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
    return reinterpret_cast<T*>(reinterpret_cast<Byte*>(data) + static_cast<unsigned long long>(offset) * one);
}

struct Scalars {
    float beta1, one_minus_beta1;
    float beta2, one_minus_beta2;
    float eps;
    float step_size;               // lr / (1 - beta1^t)
    float bias_correction2_rsqrt;  // 1 / sqrt(1 - beta2^t)
    float first_moment_bound;      // group_quant::first_moment_bound for step t
};

// ---- error-feedback codes ----------------------------------------------------------

// Offset of the first byte that holds element i's bits: 3 * (i / 2), the first byte
// of its pair, for an even i, one more for an odd one; that is i + i / 2, which
// stays below 2^32 for every int i >= 0, so 32 bits do and the kernels add one
// offset per buffer.
__host__ __device__ __forceinline__ unsigned ef_offset(int i) {
    return static_cast<unsigned>(i) + (static_cast<unsigned>(i) >> 1);
}

// Rounded to the nearest unit (ties to even) and clamped to +-EF_CODE_MAX; returned
// as the low 12 bits of its two's complement (higher bits undefined). Clamping
// before rounding gives the same integer, and adding 1.5 * 2^23 rounds and leaves
// the integer in the float's low bits, with no conversion instruction.
__device__ __forceinline__ int ef_code(float error, float scale) {
    float k = error * EF_UNITS_PER_SCALE * kv::fast_rcp(scale);
    k = fmaxf(k, static_cast<float>(-EF_CODE_MAX));  // a NaN error becomes the lower bound
    k = fminf(k, static_cast<float>(EF_CODE_MAX));
    return static_cast<int>(kv::float_bits(k + 0x1.8p23f));
}

__device__ __forceinline__ float ef_value(int code, float scale) {
    return static_cast<float>(code) * (scale * EF_SCALE_PER_UNIT);
}

// The code from the two bytes at `bytes` (ef_offset): bits 0-11 for an even i, bits
// 4-15 for an odd one. The bytes go to the top of a word, an even element's code one
// nibble further up, and an arithmetic shift sign-extends it.
__device__ __forceinline__ int ef_code_at(const uint8_t* bytes, int i) {
    const unsigned even_shift = ~(static_cast<unsigned>(i) << 2) & 4u;  // 4 - 4 * (i & 1)
    const unsigned top = (bytes[0] << 16 | static_cast<unsigned>(bytes[1]) << 24) << even_shift;
    return static_cast<int>(top) >> 20;
}

// The thread of each even element writes the pair's bytes from `bytes` (ef_offset,
// the pair's first byte for it), its partner's code taken by warp exchange; a missing
// partner's byte is not written (it lies past the buffer's end). Every thread of the
// warp must call this.
__device__ __forceinline__ void ef_store(int code, group_quant::WholeWarp lanes, int i, bool partner_present,
                                         uint8_t* bytes) {
    const int other = __shfl_xor_sync(group_quant::WholeWarp::mask, code, 1);
    const bool writes = lanes.present && (i & 1) == 0;
    // The pair's 24 bits, in the low three bytes of one word.
    const unsigned hi = partner_present ? static_cast<unsigned>(other) << 12 : 0u;
    const unsigned pair = (static_cast<unsigned>(code) & 0xFFFu) | hi;
    if (writes) bytes[0] = static_cast<uint8_t>(pair);
    if (writes) bytes[1] = static_cast<uint8_t>(pair >> 8);
    if (writes && partner_present) bytes[2] = static_cast<uint8_t>(pair >> 16);
}

// ---- the step ----------------------------------------------------------------------

// One Adam step of element j of n, run by every thread of the warp: j is the
// thread's own element, or for a lane past the end (lanes.present false) the last
// element, whose values it duplicates without storing anything. `kFromParameter`
// loads the weight from p and starts the moments and the carried error at zero (the
// state's first step); otherwise the state is the master copy and p is only
// written. p receives the weight rebuilt from the new state. A gradient that is not
// applied leaves the element's moments and weight as they were, re-coded with their
// group. `one` is 1 (byte_at).
template <bool kErrorFeedback, bool kFromParameter>
__device__ __forceinline__ void step_element(const Buffers& b, float* p, const float* grad, const Scalars& s,
                                             int j, int n, group_quant::WholeWarp lanes, unsigned one) {
    namespace gq = kv::group_quant;
    // The state's addresses once, from byte offsets of 32 bits (byte_at); j * 2 stays
    // below 2^32 for every int j.
    const unsigned fp4_offset = gq::fp4_byte(j);
    const unsigned int2_offset = gq::int2_byte(j);
    const unsigned scale_offset = gq::group_of(j) * sizeof(float);
    uint8_t* const w_res_byte = byte_at(b.w_res_data, fp4_offset, one);
    uint8_t* const m_fp4_byte = byte_at(b.m_fp4_data, fp4_offset, one);
    uint8_t* const v_fp4_byte = byte_at(b.v_fp4_data, fp4_offset, one);
    uint8_t* const m_int2_byte = byte_at(b.m_int2_data, int2_offset, one);
    uint8_t* const v_int2_byte = byte_at(b.v_int2_data, int2_offset, one);
    uint8_t* const ef_bytes = kErrorFeedback ? byte_at(b.ef_data, ef_offset(j), one) : nullptr;
    float* const w_scale_at = byte_at(b.w_res_scales, scale_offset, one);
    float* const m_fp4_scale_at = byte_at(b.m_fp4_scales, scale_offset, one);
    float* const v_fp4_scale_at = byte_at(b.v_fp4_scales, scale_offset, one);
    float* const m_int2_scale_at = byte_at(b.m_int2_scales, scale_offset, one);
    float* const v_int2_scale_at = byte_at(b.v_int2_scales, scale_offset, one);
    __half* const w_fp16 = byte_at(b.w_fp16, static_cast<unsigned>(j) * sizeof(__half), one);

    // Every load happens before the first exchange, every store after it: a lane
    // past the end reads the last element's entries, which must not change before.
    float w, m, v, carried = 0.0f;
    if (kFromParameter) {
        w = p[j];
        m = 0.0f;
        v = 0.0f;
    } else {
        const float w_scale = *w_scale_at;
        const gq::Fp4Levels l = gq::fp4_levels_of(*w_res_byte, *m_fp4_byte, *v_fp4_byte, j);
        const unsigned int2_shift = gq::int2_top_shift(j);
        w = fmaf(w_scale, l.a, __half2float(*w_fp16));
        m = fmaf(*m_fp4_scale_at, l.b,
                 *m_int2_scale_at * gq::int2_level_at(*m_int2_byte, int2_shift));
        v = fmaxf(0.0f, fmaf(*v_fp4_scale_at, l.c,
                             *v_int2_scale_at * gq::int2_level_at(*v_int2_byte, int2_shift)));
        if (kErrorFeedback) carried = ef_value(ef_code_at(ef_bytes, j), w_scale);
    }

    // The weight moves by the carried error plus the update. A weight rebuilt from the
    // state without error feedback carries nothing, and adding the 0 would change no
    // bit: w + 0 and w + (0 + u) differ from w and w + u only for w = -0, and a rebuilt
    // weight, fma(scale > 0, level, FP16 part), is +0 when it is zero.
    constexpr bool kCarries = kErrorFeedback || kFromParameter;
    float moved = kCarries ? w + carried : w;  // kept when the gradient is not applied
    const float gr = grad[j];
    const float m_next = s.beta1 * m + s.one_minus_beta1 * gr;
    const float v_next = s.beta2 * v + s.one_minus_beta2 * (gr * gr);
    // A non-finite gradient makes v_next non-finite too (its square is infinite or
    // NaN), and so does a finite one whose square overflows: neither is applied.
    // The first moment the step divides is held within the bound Adam keeps it in
    // (group_quant.cuh): the codings of m and v can pair an m inflated by its group
    // with a true v.
    if (isfinite(v_next)) {
        m = m_next;
        v = v_next;
        const float root = kv::fast_sqrt(v);
        const float denom = root * s.bias_correction2_rsqrt + s.eps;
        const float held = gq::within_moment_bound(m, root, s.first_moment_bound);
        const float update = -s.step_size * (held * kv::fast_rcp(denom));
        moved = kCarries ? w + (carried + update) : w + update;
    }
    // Weight: FP16 part, FP4-coded residual, and what that coding missed. The weight
    // saturates rather than overflowing the FP16 part (NaN stays NaN), as
    // saturate_to_half_range: a saturated weight is its FP16 part exactly.
    const __half h = kv::float2half_saturated(moved);
    const float h_value = __half2float(h);
    const float target = fabsf(moved) >= gq::HALF_OVERFLOW ? h_value : moved;
    const gq::Fp4Coded wq = gq::fp4_quantise(target - h_value, lanes);
    if (lanes.present) *w_fp16 = h;
    const float rebuilt = fmaf(wq.scale, wq.level, h_value);

    // Moments: FP4 part, then the INT2-coded remainder, held crosswise (m1, m2) = (m, v)
    // or (v, m) (group_quant.cuh), which saves the selections of the group maxima.
    const bool crosswise = gq::crosswise_lane();
    const float m1 = crosswise ? v : m;
    const float m2 = crosswise ? m : v;
    float m1_max = m1, m2_max = m2;
    gq::group_abs_max_crosswise(m1_max, m2_max, lanes);
    const gq::Fp4CodedTwo q = gq::fp4_quantise_two_by_max(m1, m1_max, m2, m2_max);
    const float rest1 = fmaf(q.x_scale, -q.x_level, m1);
    const float rest2 = fmaf(q.y_scale, -q.y_level, m2);
    float rest1_max = rest1, rest2_max = rest2;
    gq::group_abs_max_crosswise(rest1_max, rest2_max, lanes);
    const gq::Int2Coded q1 = gq::int2_quantise_by_max(rest1, rest1_max);
    const gq::Int2Coded q2 = gq::int2_quantise_by_max(rest2, rest2_max);

    const unsigned order = gq::pair_order();
    gq::fp4_store_at(wq, lanes, j, w_scale_at, w_res_byte);
    gq::fp4_store_two_at(q, order, lanes, j, m_fp4_scale_at, m_fp4_byte, v_fp4_scale_at, v_fp4_byte);
    gq::int2_store_two_at(q1, q2, order, lanes, j, m_int2_scale_at, m_int2_byte, v_int2_scale_at, v_int2_byte);
    if (kErrorFeedback) ef_store(ef_code(target - rebuilt, wq.scale), lanes, j, j + 1 < n, ef_bytes);
    if (lanes.present) p[j] = rebuilt;
}

// Reloads element j's weight from p into the state (FP16 part and FP4 residual;
// the carried error belongs to the old weight and is cleared), leaving its moments
// as they are. Run by every thread of the warp, as step_element.
template <bool kErrorFeedback>
__device__ __forceinline__ void load_weight(const Buffers& b, const float* p, int j, int n,
                                            group_quant::WholeWarp lanes) {
    namespace gq = kv::group_quant;
    const float w = gq::saturate_to_half_range(p[j]);
    const __half h = __float2half_rn(w);
    const gq::Fp4Coded wq = gq::fp4_quantise(w - __half2float(h), lanes);
    if (lanes.present) b.w_fp16[j] = h;
    gq::fp4_store(wq, lanes, j, b.w_res_scales, b.w_res_data);
    if (kErrorFeedback) ef_store(0, lanes, j, j + 1 < n, b.ef_data + ef_offset(j));
}

}  // namespace kv::compact_adam
