// float32 <-> FP16 by the compiler's _Float16 conversions: the F16C instructions
// on a CPU of the x86-64-v3 level, libgcc's soft-float routines on any other
// (picked once, when the library loads). Both round by MXCSR's rounding mode;
// neither flushes an FP16 subnormal under its flush-to-zero and
// denormals-are-zero bits, so kernels convert as the device does.
#include <cstdint>
#include <cstring>

#include <xmmintrin.h>

#include <host_runtime/cuda_host.h>

#include "device_float_mode.h"

namespace {

__attribute__((target_clones("arch=x86-64-v3", "default"))) uint16_t narrow(float value) {
    const _Float16 half = static_cast<_Float16>(value);
    uint16_t bits;
    std::memcpy(&bits, &half, sizeof bits);
    return bits;
}

// Exact: every FP16 value is a float32 value, and none is a float32 denormal.
__attribute__((target_clones("arch=x86-64-v3", "default"))) float widen(uint16_t bits) {
    _Float16 half;
    std::memcpy(&half, &bits, sizeof half);
    return static_cast<float>(half);
}

// Kernels already run to nearest with exceptions masked; a host thread that set
// another rounding mode or unmasked an exception gets those rules for the one
// conversion, so the result (and the absence of a trap) is the same everywhere.
bool under_device_rules() {
    constexpr unsigned kControl = _MM_ROUND_MASK | _MM_MASK_MASK;
    return (_mm_getcsr() & kControl) == (_MM_ROUND_NEAREST | _MM_MASK_MASK);
}

}  // namespace

__half __float2half_rn(float value) {
    if (!under_device_rules()) {
        const host_runtime::detail::DeviceFloatMode device_rules;
        return __half{narrow(value)};
    }
    return __half{narrow(value)};
}

float __half2float(__half value) {
    if (!under_device_rules()) {
        const host_runtime::detail::DeviceFloatMode device_rules;
        return widen(value.__x);
    }
    return widen(value.__x);
}
