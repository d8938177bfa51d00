// The per-parameter state record of the compact EFT Adam library and its C
// interface. Callers treat the record as an opaque handle; the layout is visible
// here for the library itself and its tests.
#pragma once

#include <cstdint>

#include "kestravine/platform.cuh"

// Twelve device buffers, each its own allocation of exactly its size (null when
// the size is 0). Code buffers hold two FP4 or four INT2 codes per byte; scale
// buffers one float per group of 16 elements.
struct compact_eft_adam_state {
    __half* w_fp16;         // weight rounded to FP16, one per element
    uint8_t* w_res_data;    // FP4 codes of weight - float(w_fp16)
    float* w_res_scales;
    uint8_t* m_fp4_data;    // FP4 codes of the first moment
    float* m_fp4_scales;
    uint8_t* m_int2_data;   // INT2 codes of what the first moment holds beyond its FP4 part
    float* m_int2_scales;
    uint8_t* v_fp4_data;    // FP4 codes of the second moment
    float* v_fp4_scales;
    uint8_t* v_int2_data;   // INT2 codes of what the second moment holds beyond its FP4 part
    float* v_int2_scales;
    float* eft_comp;        // Kahan compensation of each weight's updates
    int32_t n;              // element count given to create
    int32_t initialized;    // 1 once the weights have been loaded
};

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
