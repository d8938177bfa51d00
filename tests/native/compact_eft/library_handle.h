// Owning handle of a library record for tests.
#pragma once

#include <cstdint>
#include <memory>

#include "kestravine/compact_eft_state.h"

struct RecordDeleter {
    void operator()(compact_eft_adam_state* s) const { compact_eft_adam_destroy(s); }
};
using Record = std::unique_ptr<compact_eft_adam_state, RecordDeleter>;

inline Record make_record(int32_t n) { return Record(compact_eft_adam_create(n)); }
