// The shared group quantisers, driven directly by a test kernel: worked examples,
// every tie, floors, NaN groups and partial last groups of every size.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "kestravine/device/group_quant.cuh"
#include "library_handle.h"
#include "reference.h"
#include "state_compare.h"
#include "support/float_bits.h"
#include "support/group_quant_reference.h"

namespace {

using kv_test::bits_of;

namespace gq = kv::group_quant;

// Codes x with both quantisers and reports each thread's view of its group maximum.
__global__ void quantise_kernel(const float* x, float* group_max, float* fp4_scales, uint8_t* fp4_data,
                                float* fp4_levels, float* int2_scales, uint8_t* int2_data, int n) {
    const int i = gq::thread_element_index();
    if (i >= n) return;
    const unsigned lanes = gq::present_lanes(i, n);
    const float v = x[i];
    group_max[i] = gq::group_abs_max(v, lanes, i);
    fp4_levels[i] = gq::fp4_code_group(v, lanes, i, fp4_scales, fp4_data).level;
    gq::int2_code_group(v, lanes, i, int2_scales, int2_data);
}

struct Coded {
    std::vector<float> group_max, fp4_scales, fp4_levels, int2_scales;
    std::vector<uint8_t> fp4_data, int2_data;
    std::vector<unsigned> fp4_codes() const { return unpack_fp4(fp4_data.data(), static_cast<int>(group_max.size())); }
    std::vector<unsigned> int2_codes() const { return unpack_int2(int2_data.data(), static_cast<int>(group_max.size())); }
};

Coded quantise(const std::vector<float>& x) {
    const int n = static_cast<int>(x.size());
    const int groups = (n + 15) / 16;
    Coded c{std::vector<float>(n), std::vector<float>(groups), std::vector<float>(n), std::vector<float>(groups),
            std::vector<uint8_t>((n + 1) / 2), std::vector<uint8_t>((n + 3) / 4)};
    KV_LAUNCH(quantise_kernel, dim3((n + 255) / 256), dim3(256))
    (x.data(), c.group_max.data(), c.fp4_scales.data(), c.fp4_data.data(), c.fp4_levels.data(), c.int2_scales.data(),
     c.int2_data.data(), n);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return c;
}

constexpr float kT = 0.6667f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(GroupQuant, WorkedFp4Example) {
    const Coded c = quantise({0.6f, -0.3f, 0.05f, -0.6f});
    EXPECT_EQ(bits_of(c.fp4_scales[0]), 0x3DCCCCCEu);
    EXPECT_EQ(c.fp4_levels, (std::vector<float>{6.0f, -3.0f, 0.5f, -6.0f}));
    EXPECT_EQ(c.fp4_data, (std::vector<uint8_t>{0xC7, 0xE1}));
}

TEST(GroupQuant, WorkedInt2Example) {
    const Coded c = quantise({0.02f, -0.01f, 0.0f, 0.0066f});
    EXPECT_EQ(bits_of(c.int2_scales[0]), bits_of(0.02f));
    EXPECT_EQ(c.int2_data, (std::vector<uint8_t>{0xA7}));
}

// Groups whose scale makes every y (FP4) or z (INT2) equal its input exactly.
struct CodeCase {
    const char* id;
    std::vector<float> x;
    std::vector<unsigned> fp4_codes;   // empty: not checked
    std::vector<unsigned> int2_codes;  // empty: not checked
    uint32_t fp4_scale_bits, int2_scale_bits;
    friend void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.id; }
};

class Codes : public testing::TestWithParam<CodeCase> {};

TEST_P(Codes, MatchTheTable) {
    const CodeCase& c = GetParam();
    const Coded got = quantise(c.x);
    if (!c.fp4_codes.empty()) {
        EXPECT_EQ(got.fp4_codes(), c.fp4_codes);
    }
    if (!c.int2_codes.empty()) {
        EXPECT_EQ(got.int2_codes(), c.int2_codes);
    }
    EXPECT_EQ(bits_of(got.fp4_scales[0]), c.fp4_scale_bits);
    EXPECT_EQ(bits_of(got.int2_scales[0]), c.int2_scale_bits);
}

const uint32_t kFp4FloorScale = bits_of(1e-12f * 0.16666667f);

INSTANTIATE_TEST_SUITE_P(
    Groups, Codes,
    testing::Values(
        // Max 6 gives scale 1.0: y is the input; a midpoint takes the upper level.
        CodeCase{"fp4_midpoints",
                 {6.0f, 0.25f, -0.25f, 0.75f, -0.75f, 1.25f, -1.25f, 1.75f, -1.75f, 2.5f, -2.5f, 3.5f, -3.5f, 5.0f,
                  -5.0f, -0.0f},
                 {7, 1, 0, 2, 8, 3, 9, 4, 10, 5, 11, 6, 12, 7, 13, 0},
                 {},
                 0x3F800000u,
                 bits_of(6.0f)},
        CodeCase{"fp4_just_below_midpoints",
                 {6.0f, std::nextafter(0.25f, 0.0f), std::nextafter(-0.25f, -1.0f), std::nextafter(1.25f, 0.0f),
                  std::nextafter(-1.25f, -2.0f), std::nextafter(5.0f, 0.0f), std::nextafter(-5.0f, -6.0f), -6.0f},
                 {7, 0, 8, 2, 10, 6, 14, 14},
                 {},
                 0x3F800000u,
                 bits_of(6.0f)},
        // Max 1 gives INT2 scale 1.0: z is the input; a threshold takes the upper code.
        CodeCase{"int2_thresholds",
                 {1.0f, kT, -kT, 0.0f, -0.0f, std::nextafter(kT, 0.0f), std::nextafter(-kT, -1.0f), -1.0f,
                  std::nextafter(0.0f, -1.0f) * 1e30f, 1e-30f},
                 {},
                 {3, 3, 1, 2, 2, 2, 0, 0, 1, 2},
                 bits_of(1.0f * 0.16666667f),
                 0x3F800000u},
        CodeCase{"all_zero", std::vector<float>(16, 0.0f), std::vector<unsigned>(16, 0),
                 std::vector<unsigned>(16, 2), kFp4FloorScale, 0x2B8CBCCCu},
        CodeCase{"all_nan", std::vector<float>(16, kNaN), std::vector<unsigned>(16, 14),
                 std::vector<unsigned>(16, 3), kFp4FloorScale, 0x2B8CBCCCu},
        CodeCase{"nan_ignored_by_maximum", {kNaN, 0.6f, -0.3f}, {14, 7, 12}, {3, 3, 1}, 0x3DCCCCCEu, bits_of(0.6f)}),
    [](const testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.id); });

// A partial last group of every size: each present thread sees the whole group's
// maximum, and codes and scales agree with the reference.
class PartialGroup : public testing::TestWithParam<int> {};

TEST_P(PartialGroup, EveryPresentThreadSeesTheGroupMaximum) {
    const int present = GetParam();
    std::mt19937 rng(present);
    std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
    for (int trial = 0; trial < 20; ++trial) {
        // Two full groups before, so the partial group sits in either half of a warp.
        const int n = 16 * (1 + trial % 2) + present;
        std::vector<float> x(n);
        for (float& v : x) v = (rng() % 10 == 0) ? kNaN : uniform(rng);
        const Coded got = quantise(x);
        for (int g = 0; g * 16 < n; ++g) {
            std::vector<float> group(x.begin() + 16 * g, x.begin() + std::min(n, 16 * g + 16));
            float want_max = kNaN;
            for (float v : group) want_max = std::fmax(want_max, std::fabs(v));
            const kv_test::Fp4Group f = kv_test::fp4_quantise(group);
            const kv_test::Int2Group q = kv_test::int2_quantise(group);
            for (size_t k = 0; k < group.size(); ++k) {
                const size_t i = 16 * g + k;
                ASSERT_TRUE(floats_match("group maximum", &got.group_max[i], &want_max, 1)) << "element " << i;
                ASSERT_EQ(got.fp4_codes()[i], f.codes[k]) << "element " << i;
                ASSERT_EQ(got.int2_codes()[i], q.codes[k]) << "element " << i;
            }
            ASSERT_EQ(bits_of(got.fp4_scales[g]), bits_of(f.scale)) << "group " << g;
            ASSERT_EQ(bits_of(got.int2_scales[g]), bits_of(q.scale)) << "group " << g;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PartialGroup, testing::Range(1, 17),
                         [](const testing::TestParamInfo<int>& info) { return "present" + std::to_string(info.param); });

TEST(GroupQuant, RandomGroupsMatchTheReference) {
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> exponent(-40, 10);
    const int n = 4099;
    std::vector<float> x(n);
    for (float& v : x) v = std::ldexp(static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 1000.0f, exponent(rng));
    const Coded got = quantise(x);
    const std::vector<unsigned> fp4 = got.fp4_codes(), int2 = got.int2_codes();
    for (int g = 0; g * 16 < n; ++g) {
        std::vector<float> group(x.begin() + 16 * g, x.begin() + std::min(n, 16 * g + 16));
        const kv_test::Fp4Group f = kv_test::fp4_quantise(group);
        const kv_test::Int2Group q = kv_test::int2_quantise(group);
        ASSERT_EQ(bits_of(got.fp4_scales[g]), bits_of(f.scale)) << "group " << g;
        ASSERT_EQ(bits_of(got.int2_scales[g]), bits_of(q.scale)) << "group " << g;
        for (size_t k = 0; k < group.size(); ++k) {
            ASSERT_EQ(fp4[16 * g + k], f.codes[k]) << "element " << 16 * g + k;
            ASSERT_EQ(int2[16 * g + k], q.codes[k]) << "element " << 16 * g + k;
            ASSERT_EQ(got.fp4_levels[16 * g + k], f.levels[k]);
        }
    }
}

}  // namespace
