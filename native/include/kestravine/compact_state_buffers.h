// The quantised-state buffers of a compact Adam record, listed once for both
// libraries' records: the weight as its FP16 value plus an FP4-coded residual, and
// each Adam moment as FP4 codes plus INT2 codes of what the FP4 part misses, every
// code buffer with one float scale per group of 16 elements. A record holds these
// eleven first, in this order, then a buffer of its own library.
#pragma once

#include <cstdint>

#include "kestravine/platform.cuh"

namespace kv::compact_state {

// How a buffer's size follows from the element count.
enum class Layout {
    Fp16PerElement,      // one FP16 value per element
    FloatPerElement,     // one float per element
    Fp4Codes,            // two 4-bit codes per byte
    Int2Codes,           // four 2-bit codes per byte
    GroupScales,         // one float per group of 16 elements
    ErrorFeedbackCodes,  // one 12-bit code per element, a pair in three bytes
};

// Bytes of a buffer for `count` elements, rounded up to whole bytes by itself. The
// arithmetic is unsigned 64-bit and wraps, so a sign-extended negative count gives
// a size that no allocation can meet.
constexpr uint64_t buffer_bytes(Layout layout, uint64_t count) {
    switch (layout) {
        case Layout::Fp16PerElement: return 2 * count;
        case Layout::FloatPerElement: return 4 * count;
        case Layout::Fp4Codes: return (count + 1) / 2;
        case Layout::Int2Codes: return (count + 3) / 4;
        case Layout::GroupScales: return (count + 15) / 16 * 4;
        case Layout::ErrorFeedbackCodes: return (3 * count + 1) / 2;
    }
    return 0;
}

}  // namespace kv::compact_state

// X(field name, element type, layout) for each buffer, in record order.
#define KV_COMPACT_STATE_BUFFERS(X)                                                            \
    X(w_fp16, __half, Fp16PerElement)   /* the weight rounded to FP16 */                       \
    X(w_res_data, uint8_t, Fp4Codes)    /* FP4 codes of weight - float(w_fp16) */              \
    X(w_res_scales, float, GroupScales)                                                        \
    X(m_fp4_data, uint8_t, Fp4Codes)    /* FP4 codes of the first moment */                    \
    X(m_fp4_scales, float, GroupScales)                                                        \
    X(m_int2_data, uint8_t, Int2Codes)  /* INT2 codes of the first moment beyond its FP4 part */ \
    X(m_int2_scales, float, GroupScales)                                                       \
    X(v_fp4_data, uint8_t, Fp4Codes)    /* FP4 codes of the second moment */                   \
    X(v_fp4_scales, float, GroupScales)                                                        \
    X(v_int2_data, uint8_t, Int2Codes)  /* INT2 codes of the second moment beyond its FP4 part */ \
    X(v_int2_scales, float, GroupScales)

// The buffers as pointer fields of a record.
#define KV_COMPACT_STATE_FIELD(name, type, layout) type* name;

namespace kv::compact_state {

// Calls visit(name, field, layout) for each buffer of `record` (a struct holding the
// fields above) in record order, for as long as it returns true; true when every
// call did. `field` is the record's pointer itself, so a visit may set it.
template <class Record, class Visit>
bool each_buffer(Record& record, Visit&& visit) {
#define KV_VISIT_COMPACT_STATE_BUFFER(name, type, layout) visit(#name, record.name, Layout::layout) &&
    return KV_COMPACT_STATE_BUFFERS(KV_VISIT_COMPACT_STATE_BUFFER) true;
#undef KV_VISIT_COMPACT_STATE_BUFFER
}

}  // namespace kv::compact_state
