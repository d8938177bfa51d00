// float32 as the device computes it: denormals flushed to zero on input and
// output while kernels run (and only then), fmaf under the same rule, and
// fmaxf/fminf ignoring a NaN operand.
#include <cfenv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
// Fallback when the valgrind header is absent, so the skip condition below still compiles and
// never skips.
#define RUNNING_ON_VALGRIND 0
#endif

#include "runtime_fixture.h"

namespace {

enum FloatOp { kAdd, kMul, kFma, kMax, kMin, kSqrt, kRcp, kDivide };

__global__ void float_op_kernel(int op, const float* a, const float* b, const float* c, float* out) {
    switch (op) {
        case kAdd: *out = *a + *b; break;
        case kMul: *out = *a * *b; break;
        case kFma: *out = fmaf(*a, *b, *c); break;
        case kMax: *out = fmaxf(*a, *b); break;
        case kMin: *out = fminf(*a, *b); break;
        case kSqrt: *out = sqrtf(*a); break;
        case kRcp: *out = kv::fast_rcp(*a); break;
        case kDivide: *out = __fdividef(*a, *b); break;
    }
}

// Runs one operation in a kernel; the operands come from memory so the
// compiler cannot fold them under the host's rules.
float on_device(FloatOp op, float a, float b = 0.0f, float c = 0.0f) {
    // A sentinel that no case expects, so a kernel that never writes fails the check instead of
    // passing as 0.
    float result = -12345.0f;
    KV_LAUNCH(float_op_kernel, dim3(1), dim3(1))(static_cast<int>(op), &a, &b, &c, &result);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return result;
}

constexpr float kDenormal = 1e-40f;  // below FLT_MIN
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct FloatCase {
    const char* name;
    FloatOp op;
    float a, b, c;
    float expected;  // compared bit for bit; NaN matches any NaN
};

// Failure messages name the case.
std::ostream& operator<<(std::ostream& os, const FloatCase& c) { return os << c.name; }

class FloatModeTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "valgrind does not emulate flush-to-zero";
    }
};

class DeviceFloatTest : public FloatModeTest, public testing::WithParamInterface<FloatCase> {};

TEST_P(DeviceFloatTest, MatchesTheDevice) {
    const FloatCase& c = GetParam();
    const float got = on_device(c.op, c.a, c.b, c.c);
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else {
        // 0.0f == -0.0f, so the sign of a zero result is checked only here, as
        // negative_denormal_input needs.
        EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << got;
        EXPECT_EQ(got, c.expected);
    }
}

// fma_rounds_once: (1 + 2^-23)(1 - 2^-23) = 1 - 2^-46. A separate float multiply would round that
// to 1 and give 0, but a single rounding leaves -2^-46. tiny_difference_flushes: 1.5e-38 - 1.4e-38
// is about 1e-39, below FLT_MIN, so the result is zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceFloatTest,
    testing::Values(FloatCase{"denormal_input_reads_as_zero", kAdd, kDenormal, 0.0f, 0.0f, 0.0f},
                    FloatCase{"negative_denormal_input", kMul, -kDenormal, 1.0f, 0.0f, -0.0f},
                    FloatCase{"denormal_plus_normal", kAdd, kDenormal, 1e-37f, 0.0f, 1e-37f},
                    FloatCase{"tiny_product_flushes", kMul, 1e-20f, 1e-20f, 0.0f, 0.0f},
                    FloatCase{"tiny_difference_flushes", kAdd, 1.5e-38f, -1.4e-38f, 0.0f, 0.0f},
                    FloatCase{"fma_tiny_result_flushes", kFma, 1e-20f, 1e-20f, 0.0f, 0.0f},
                    FloatCase{"fma_denormal_input_reads_as_zero", kFma, kDenormal, 1e30f, 0.0f, 0.0f},
                    FloatCase{"fma_rounds_once", kFma, 1.0f + 0x1p-23f, 1.0f - 0x1p-23f, -1.0f, -0x1p-46f},
                    FloatCase{"fmax_ignores_nan_first", kMax, kNaN, 1.0f, 0.0f, 1.0f},
                    FloatCase{"fmax_ignores_nan_second", kMax, -2.0f, kNaN, 0.0f, -2.0f},
                    FloatCase{"fmax_of_two_nans_is_nan", kMax, kNaN, kNaN, 0.0f, kNaN},
                    FloatCase{"fmin_ignores_nan_first", kMin, kNaN, 3.0f, 0.0f, 3.0f},
                    FloatCase{"fmin_ignores_nan_second", kMin, -4.0f, kNaN, 0.0f, -4.0f},
                    FloatCase{"sqrt_of_denormal_is_zero", kSqrt, kDenormal, 0.0f, 0.0f, 0.0f},
                    FloatCase{"sqrt_correctly_rounded", kSqrt, 2.0f, 0.0f, 0.0f, 1.41421354f},
                    FloatCase{"reciprocal_of_huge_flushes", kRcp, 3e38f, 0.0f, 0.0f, 0.0f},
                    FloatCase{"reciprocal_correctly_rounded", kRcp, 3.0f, 0.0f, 0.0f, 0.333333343f},
                    FloatCase{"fast_divide", kDivide, 1.0f, 3.0f, 0.0f, 0.333333343f}),
    [](const auto& info) { return std::string(info.param.name); });

__global__ void tiny_products_kernel(const float* scale, float* out) {
    out[blockIdx.x * blockDim.x + threadIdx.x] = *scale * *scale;
}

TEST_F(FloatModeTest, HoldsOnEveryWorkerThread) {
    const float scale = 1e-20f;
    std::vector<float> out(64 * 64, -1.0f);
    // 64 blocks of 64 threads. Each 1e-20 squared is about 1e-40, a denormal, and all 4096 results
    // must be flushed to zero whichever host thread ran their block.
    KV_LAUNCH(tiny_products_kernel, dim3(64), dim3(64))(&scale, out.data());
    for (float value : out) ASSERT_EQ(value, 0.0f);
}

TEST_F(FloatModeTest, RoundsToNearestWhateverTheHostThreadSet) {
    // The host thread rounds downward before the launch; the device result must still be rounded
    // to nearest, and the host's mode must be unchanged afterwards.
    std::fesetround(FE_DOWNWARD);
    const float third = on_device(kRcp, 3.0f);
    EXPECT_EQ(std::fegetround(), FE_DOWNWARD);
    // Restores the default for the tests that follow.
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(third, 0.333333343f);  // downward would give 0.333333313f
}

TEST_F(FloatModeTest, EndsWithTheKernel) {
    on_device(kMul, 1e-20f, 1e-20f);
    volatile float a = 1e-20f, b = 1e-20f;
    // 1e-20 squared is a nonzero denormal on the host, so the flush did not outlive the kernel.
    EXPECT_GT(a * b, 0.0f);  // the host thread computes denormals again
    volatile float denormal = kDenormal;
    // A denormal input also reads as itself again, not as zero.
    EXPECT_GT(denormal + 0.0f, 0.0f);
}

}  // namespace
