// float32 <-> FP16: exact widening, narrowing to nearest with ties to even,
// overflow, NaN and subnormals, checked over every FP16 value.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "runtime_fixture.h"

namespace {

uint32_t bits_of(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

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
        } else {
            ASSERT_EQ(static_cast<double>(widened), half_value(half)) << std::hex << h;
            ASSERT_EQ(std::signbit(widened), (h & 0x8000) != 0) << std::hex << h;
        }
        ASSERT_EQ(to_half(widened), half) << std::hex << h;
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
        float nan;
        std::memcpy(&nan, &bits, sizeof nan);
        const uint16_t half = to_half(nan);
        EXPECT_TRUE(is_half_nan(half)) << std::hex << bits;
        EXPECT_EQ(half >> 15, bits >> 31) << std::hex << bits;
    }
}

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
