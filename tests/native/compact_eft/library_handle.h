// Owning handle of a library record for tests, and small helpers to look at it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "kestravine/compact_eft_state.h"

struct RecordDeleter {
    void operator()(compact_eft_adam_state* s) const { compact_eft_adam_destroy(s); }
};
using Record = std::unique_ptr<compact_eft_adam_state, RecordDeleter>;

inline Record make_record(int32_t n) { return Record(compact_eft_adam_create(n)); }

inline uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

inline float float_of(uint32_t b) {
    float x;
    std::memcpy(&x, &b, 4);
    return x;
}
