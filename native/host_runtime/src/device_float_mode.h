// The device's float32 rules on the CPU while kernels run on this thread:
// round to nearest, no traps, denormal inputs read as zero and denormal
// results flushed to zero, whatever mode the host thread had set.
#pragma once

#include <xmmintrin.h>

namespace host_runtime::detail {

class DeviceFloatMode {
public:
    DeviceFloatMode() : saved_(_mm_getcsr()) { _mm_setcsr(kAllMasked | kFlushToZero | kDenormalsAreZero); }
    // Also restores the caller's exception flags, so kernels leave no trace.
    ~DeviceFloatMode() { _mm_setcsr(saved_); }
    DeviceFloatMode(const DeviceFloatMode&) = delete;
    DeviceFloatMode& operator=(const DeviceFloatMode&) = delete;

private:
    static constexpr unsigned kAllMasked = 0x1f80;  // the default: nearest, exceptions masked
    static constexpr unsigned kFlushToZero = 1u << 15;
    static constexpr unsigned kDenormalsAreZero = 1u << 6;
    unsigned saved_;
};

}  // namespace host_runtime::detail
