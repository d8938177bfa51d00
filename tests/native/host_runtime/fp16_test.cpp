// float32 <-> FP16: exact widening, narrowing to nearest with ties to even,
// overflow, NaN and subnormals, checked over every FP16 value and, against a
// conversion written out on the bits, under every floating-point mode a caller
// may have set.
//
// NaN results are compared by sign only. The conversions quiet a signalling NaN,
// so a signalling FP16 NaN does not come back with its own bits; nothing relies on
// payloads, and the GPU gives its canonical NaN whatever the payload was.
#include <pmmintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "support/float_bits.h"
#include "support/half_by_bits.h"

namespace {

using kv_test::bits_of;
using kv_test::float_of;

uint16_t to_half(float value) { return __float2half_rn(value).__x; }
float from_half(uint16_t bits) { return __half2float(__half{bits}); }

bool is_half_nan(uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0; }

// Independent of the conversion: the value an FP16 encoding stands for.
double half_value(uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    if (exponent == 0x1f) return mantissa ? std::numeric_limits<double>::quiet_NaN() : sign * INFINITY;
    if (exponent == 0) return sign * std::ldexp(mantissa, -24);
    return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

TEST(Fp16Test, EveryHalfWidensExactlyAndRoundTrips) {
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        const auto half = static_cast<uint16_t>(h);
        const float widened = from_half(half);
        if (is_half_nan(half)) {
            ASSERT_TRUE(std::isnan(widened)) << std::hex << h;
            ASSERT_EQ(bits_of(widened) >> 31, h >> 15u) << std::hex << h;
            const uint16_t back = to_half(widened);
            ASSERT_TRUE(is_half_nan(back)) << std::hex << h;
            ASSERT_EQ(back >> 15, h >> 15) << std::hex << h;
        } else {
            ASSERT_EQ(static_cast<double>(widened), half_value(half)) << std::hex << h;
            ASSERT_EQ(std::signbit(widened), (h & 0x8000) != 0) << std::hex << h;
            ASSERT_EQ(to_half(widened), half) << std::hex << h;
        }
    }
}

// Between two neighbouring finite halves: the midpoint goes to the one with
// the even mantissa, anything nearer to one goes to that one.
TEST(Fp16Test, HalfwayCasesTieToEvenAndOthersToNearest) {
    for (uint16_t lower = 0; lower < 0x7bff; ++lower) {
        const uint16_t upper = lower + 1;
        const float low = from_half(lower), high = from_half(upper);
        const float middle = static_cast<float>((static_cast<double>(low) + high) / 2);  // exact in float
        const uint16_t even = (lower & 1) ? upper : lower;
        for (const float sign : {1.0f, -1.0f}) {
            const uint16_t sign_bit = sign < 0 ? 0x8000 : 0;
            ASSERT_EQ(to_half(sign * middle), even | sign_bit) << std::hex << lower;
            ASSERT_EQ(to_half(sign * std::nextafter(middle, 0.0f)), lower | sign_bit) << std::hex << lower;
            ASSERT_EQ(to_half(sign * std::nextafter(middle, INFINITY)), upper | sign_bit) << std::hex << lower;
        }
    }
}

struct NarrowCase {
    const char* name;
    float value;
    uint16_t expected;
};

// Failure messages name the case.
std::ostream& operator<<(std::ostream& os, const NarrowCase& c) { return os << c.name; }

class Fp16NarrowTest : public testing::TestWithParam<NarrowCase> {};

TEST_P(Fp16NarrowTest, GivesTheExpectedEncoding) { EXPECT_EQ(to_half(GetParam().value), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Values, Fp16NarrowTest,
    testing::Values(NarrowCase{"one", 1.0f, 0x3c00}, NarrowCase{"negative_zero", -0.0f, 0x8000},
                    NarrowCase{"tie_to_even_down", 1.0f + 0x1p-11f, 0x3c00},
                    NarrowCase{"tie_to_even_up", 1.0f + 3 * 0x1p-11f, 0x3c02},
                    NarrowCase{"largest_finite", 65504.0f, 0x7bff},
                    NarrowCase{"just_below_overflow", 65519.996f, 0x7bff},
                    NarrowCase{"overflow_at_65520", 65520.0f, 0x7c00},
                    NarrowCase{"negative_overflow", -1e6f, 0xfc00},
                    NarrowCase{"float_max", std::numeric_limits<float>::max(), 0x7c00},
                    NarrowCase{"infinity", INFINITY, 0x7c00}, NarrowCase{"negative_infinity", -INFINITY, 0xfc00},
                    NarrowCase{"smallest_normal", 0x1p-14f, 0x0400},
                    NarrowCase{"largest_subnormal", 1023 * 0x1p-24f, 0x03ff},
                    NarrowCase{"rounds_up_to_smallest_normal", 0x1p-14f - 0x1p-26f, 0x0400},
                    NarrowCase{"smallest_subnormal", 0x1p-24f, 0x0001},
                    NarrowCase{"half_of_smallest_subnormal_ties_to_zero", 0x1p-25f, 0x0000},
                    NarrowCase{"just_over_half_of_smallest_subnormal", 0x1.000002p-25f, 0x0001},
                    NarrowCase{"subnormal_tie_to_even", 3 * 0x1p-25f, 0x0002},
                    NarrowCase{"negative_subnormal", -5 * 0x1p-24f, 0x8005},
                    NarrowCase{"float_denormal", 1e-40f, 0x0000},
                    NarrowCase{"negative_float_denormal", -1e-40f, 0x8000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fp16Test, NanStaysNanWithItsSign) {
    for (const uint32_t bits : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0x7fbfffffu, 0x7f802000u}) {
        const uint16_t half = to_half(float_of(bits));
        EXPECT_TRUE(is_half_nan(half)) << std::hex << bits;
        EXPECT_EQ(half >> 15, bits >> 31) << std::hex << bits;
    }
}

// The modes a host thread may run the conversions under: the kernels' own
// (flush to zero, denormals are zero), directed rounding, unmasked exceptions.
struct FloatMode {
    const char* name;
    unsigned csr;
};

std::ostream& operator<<(std::ostream& os, const FloatMode& m) { return os << m.name; }

bool is_float_nan(uint32_t bits) { return (bits & 0x7fffffffu) > 0x7f800000u; }

// Float inputs for narrowing: every 4093rd bit pattern, and around each finite
// FP16 value of either sign the value itself, its float neighbours, the midpoint
// to the next one and the midpoint's neighbours; then the edges of the range,
// float denormals, zeros, infinities and NaNs. Made under the default mode.
std::vector<uint32_t> narrowing_inputs() {
    std::vector<uint32_t> inputs;
    for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 4093) inputs.push_back(static_cast<uint32_t>(bits));
    const auto add_around = [&](float x) {
        for (const float v : {x, std::nextafter(x, 0.0f), std::nextafter(x, INFINITY)})
            for (const float sign : {1.0f, -1.0f}) inputs.push_back(bits_of(sign * v));
    };
    for (uint16_t h = 0; h < 0x7bff; ++h) {
        const float low = kv_test::half_by_bits::widen(h), high = kv_test::half_by_bits::widen(h + 1);
        add_around(low);
        add_around(static_cast<float>((static_cast<double>(low) + high) / 2));  // exact in float
    }
    for (const float x : {65504.0f, 65520.0f, 65536.0f, std::numeric_limits<float>::max(), 0x1p-24f, 0x1p-25f,
                          3 * 0x1p-25f, std::numeric_limits<float>::min()})
        add_around(x);
    for (const uint32_t bits : {0x00000000u, 0x00000001u, 0x00400000u, 0x007fffffu, 0x7f800000u, 0x7fc00000u,
                                0x7f800001u, 0x7fbfffffu, 0x7f802000u, 0x7fffffffu})
        for (const uint32_t sign : {0u, 0x80000000u}) inputs.push_back(bits | sign);
    return inputs;
}

class Fp16ModeTest : public testing::TestWithParam<FloatMode> {
protected:
    static void SetUpTestSuite() { inputs_ = new std::vector<uint32_t>(narrowing_inputs()); }
    static void TearDownTestSuite() {
        delete inputs_;
        inputs_ = nullptr;
    }
    // Only integer work runs under the mode: the conversions and the comparisons.
    void SetUp() override {
        saved_csr_ = _mm_getcsr();
        _mm_setcsr(GetParam().csr);
    }
    void TearDown() override { _mm_setcsr(saved_csr_); }

    static std::vector<uint32_t>* inputs_;
    unsigned saved_csr_ = 0;
};

std::vector<uint32_t>* Fp16ModeTest::inputs_ = nullptr;

TEST_P(Fp16ModeTest, EveryHalfWidensAsTheBitReference) {
    for (uint32_t h = 0; h <= 0xffff; ++h) {
        const auto half = static_cast<uint16_t>(h);
        const uint32_t got = bits_of(from_half(half));
        const uint32_t expected = bits_of(kv_test::half_by_bits::widen(half));
        if (is_float_nan(expected)) {
            ASSERT_TRUE(is_float_nan(got)) << std::hex << h;
            ASSERT_EQ(got >> 31, expected >> 31) << std::hex << h;
        } else {
            ASSERT_EQ(got, expected) << std::hex << h;
        }
    }
}

TEST_P(Fp16ModeTest, FloatsNarrowAsTheBitReference) {
    for (const uint32_t bits : *inputs_) {
        const uint16_t got = to_half(float_of(bits));
        const uint16_t expected = kv_test::half_by_bits::narrow(float_of(bits));
        if (is_float_nan(bits)) {
            ASSERT_TRUE(is_half_nan(got)) << std::hex << bits;
            ASSERT_EQ(got >> 15, expected >> 15) << std::hex << bits;
        } else {
            ASSERT_EQ(got, expected) << std::hex << bits;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Fp16ModeTest,
    testing::Values(FloatMode{"default", _MM_MASK_MASK | _MM_ROUND_NEAREST},
                    FloatMode{"flush_to_zero", _MM_MASK_MASK | _MM_ROUND_NEAREST | _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON},
                    FloatMode{"round_down", _MM_MASK_MASK | _MM_ROUND_DOWN},
                    FloatMode{"round_up", _MM_MASK_MASK | _MM_ROUND_UP},
                    FloatMode{"round_toward_zero", _MM_MASK_MASK | _MM_ROUND_TOWARD_ZERO},
                    FloatMode{"exceptions_unmasked", _MM_ROUND_NEAREST}),
    [](const auto& info) { return std::string(info.param.name); });

__global__ void convert_in_kernel(const float* in, __half* halves, float* back) {
    halves[threadIdx.x] = __float2half_rn(in[threadIdx.x]);
    back[threadIdx.x] = __half2float(halves[threadIdx.x]);
}

TEST(Fp16Test, KernelsConvertRegardlessOfFlushToZero) {
    const float in[2] = {0x1p-24f, -3 * 0x1p-24f};  // FP16 subnormals
    __half halves[2];
    float back[2];
    KV_LAUNCH(convert_in_kernel, dim3(1), dim3(2))(in, halves, back);
    EXPECT_EQ(halves[0].__x, 0x0001);
    EXPECT_EQ(halves[1].__x, 0x8003);
    EXPECT_EQ(back[0], in[0]);
    EXPECT_EQ(back[1], in[1]);
}

}  // namespace
