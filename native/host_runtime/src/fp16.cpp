// float32 <-> FP16 by the compiler's _Float16 conversions. Built for baseline
// x86-64 (no F16C), they are libgcc's soft-float routines: these round by
// MXCSR's rounding mode but ignore its flush-to-zero and denormals-are-zero
// bits, so FP16 subnormals survive inside kernels.
#include <cstring>

#include <xmmintrin.h>

#include <host_runtime/cuda_host.h>

#include "device_float_mode.h"

namespace {

// Kernels already run to nearest with exceptions masked; a host thread that set
// another rounding mode or unmasked an exception gets those rules for the one
// conversion, so the result (and the absence of a trap) is the same everywhere.
template <class Convert>
auto under_device_rules(Convert convert) {
    constexpr unsigned kControl = _MM_ROUND_MASK | _MM_MASK_MASK;
    constexpr unsigned kDevice = _MM_ROUND_NEAREST | _MM_MASK_MASK;
    if ((_mm_getcsr() & kControl) != kDevice) {
        const host_runtime::detail::DeviceFloatMode device_rules;
        return convert();
    }
    return convert();
}

}  // namespace

__half __float2half_rn(float value) {
    return under_device_rules([value] {
        const _Float16 half = static_cast<_Float16>(value);
        __half result;
        std::memcpy(&result.__x, &half, sizeof half);
        return result;
    });
}

// Exact: every FP16 value is a float32 value, and none is a float32 denormal.
float __half2float(__half value) {
    return under_device_rules([value] {
        _Float16 half;
        std::memcpy(&half, &value.__x, sizeof half);
        return static_cast<float>(half);
    });
}
