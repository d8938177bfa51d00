// The device's float32 rules on the CPU while kernels run on this thread:
// round to nearest, no traps, denormal inputs read as zero and denormal
// results flushed to zero, whatever mode the host thread had set.
#pragma once

#include <pmmintrin.h>
#include <xmmintrin.h>

namespace host_runtime::detail {

class DeviceFloatMode {
public:
    // The whole control word is written, not just the two mode bits, so a
    // rounding mode or unmasked exception of the host thread does not leak in.
    DeviceFloatMode() : saved_(_mm_getcsr()) {
        _mm_setcsr(_MM_MASK_MASK | _MM_ROUND_NEAREST | _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON);
    }
    // Also restores the caller's exception flags, so kernels leave no trace.
    ~DeviceFloatMode() { _mm_setcsr(saved_); }
    DeviceFloatMode(const DeviceFloatMode&) = delete;
    DeviceFloatMode& operator=(const DeviceFloatMode&) = delete;

private:
    unsigned saved_;
};

}  // namespace host_runtime::detail
