// Owning handle of a library record for tests, and the record's buffers by name.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kestravine/compact_eft_state.h"
#include "kestravine/compact_state_buffers.h"

struct RecordDeleter {
    void operator()(compact_eft_adam_state* s) const { compact_eft_adam_destroy(s); }
};
using Record = std::unique_ptr<compact_eft_adam_state, RecordDeleter>;

inline Record make_record(int32_t n) { return Record(compact_eft_adam_create(n)); }

struct RecordBuffer {
    const char* name;
    const void* data;
    kv::compact_state::Layout layout;
};

// The record's twelve buffers in record order: the compact state's, then eft_comp.
inline std::vector<RecordBuffer> buffers_of(const compact_eft_adam_state& r) {
    std::vector<RecordBuffer> buffers;
    kv::compact_state::each_buffer(r, [&](const char* name, const void* data, kv::compact_state::Layout layout) {
        buffers.push_back({name, data, layout});
        return true;
    });
    buffers.push_back({"eft_comp", r.eft_comp, kv::compact_state::Layout::FloatPerElement});
    return buffers;
}
