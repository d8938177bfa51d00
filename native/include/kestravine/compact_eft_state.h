// The per-parameter state record of the compact EFT Adam library and its C
// interface. Callers treat the record as an opaque handle; the layout is visible
// here for the library itself and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kestravine/compact_state_buffers.h"
#include "kestravine/platform.cuh"

// Twelve device buffers, each its own allocation of exactly its size (null when
// the size is 0): the eleven of the compact state (compact_state_buffers.h), then
// the Kahan compensation of each weight's updates. Code buffers hold two FP4 or four
// INT2 codes per byte; scale buffers one float per group of 16 elements.
struct compact_eft_adam_state {
    KV_COMPACT_STATE_BUFFERS(KV_COMPACT_STATE_FIELD)  // w_fp16 ... v_int2_scales
    float* eft_comp;
    int32_t n;            // element count given to create
    int32_t initialized;  // 1 once the weights have been loaded
};

// Callers that read the record rely on this layout: the fields in this order, with
// these types, and nothing between them.
#define KV_RECORD_FIELD_AT(field, type, offset)                                                  \
    static_assert(offsetof(compact_eft_adam_state, field) == (offset) &&                         \
                      std::is_same_v<decltype(compact_eft_adam_state::field), type>,             \
                  "compact_eft_adam_state." #field " is not where callers look for it")
KV_RECORD_FIELD_AT(w_fp16, __half*, 0);
KV_RECORD_FIELD_AT(w_res_data, uint8_t*, 8);
KV_RECORD_FIELD_AT(w_res_scales, float*, 16);
KV_RECORD_FIELD_AT(m_fp4_data, uint8_t*, 24);
KV_RECORD_FIELD_AT(m_fp4_scales, float*, 32);
KV_RECORD_FIELD_AT(m_int2_data, uint8_t*, 40);
KV_RECORD_FIELD_AT(m_int2_scales, float*, 48);
KV_RECORD_FIELD_AT(v_fp4_data, uint8_t*, 56);
KV_RECORD_FIELD_AT(v_fp4_scales, float*, 64);
KV_RECORD_FIELD_AT(v_int2_data, uint8_t*, 72);
KV_RECORD_FIELD_AT(v_int2_scales, float*, 80);
KV_RECORD_FIELD_AT(eft_comp, float*, 88);
KV_RECORD_FIELD_AT(n, int32_t, 96);
KV_RECORD_FIELD_AT(initialized, int32_t, 100);
#undef KV_RECORD_FIELD_AT
static_assert(sizeof(compact_eft_adam_state) == 104, "compact_eft_adam_state has grown");

// Null when the record or any buffer cannot be allocated.
KV_EXPORT compact_eft_adam_state* compact_eft_adam_create(int32_t n);
// Accepts null.
KV_EXPORT void compact_eft_adam_destroy(compact_eft_adam_state* handle);
// Loads weights into the weight part of the state; the moments stay. Returns the
// CUDA error code found right after the launch.
KV_EXPORT int32_t compact_eft_adam_init_weights(compact_eft_adam_state* handle, const float* weights);
// One Adam step (initialising first while the record is not initialised); writes
// the rebuilt weights to `weights`. Returns the CUDA error code.
KV_EXPORT int32_t compact_eft_adam_step(compact_eft_adam_state* handle, float* weights, const float* grad,
                                        float lr, float beta1, float beta2, float eps, int32_t step);
KV_EXPORT void compact_eft_adam_memory_info(int64_t n, double* fp32_bytes, double* compact_eft_bytes,
                                            double* savings_percent);
KV_EXPORT const char* kestravine_compact_eft_version(void);
