// The shared group quantisers, driven directly by a test kernel as the library's
// kernels drive them (every lane of a warp that holds an element takes part, a lane
// past the end on a copy of the last element): the worked examples (every tie,
// floors, NaN groups), partial last groups of every size and random groups against
// the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "kestravine/device/group_quant.cuh"
#include "library_handle.h"
#include "quantiser_examples.h"
#include "reference.h"
#include "state_compare.h"
#include "support/codebooks.h"
#include "support/float_bits.h"
#include "support/group_quant_reference.h"

namespace {

using kv_test::bits_of;

namespace gq = kv::group_quant;

// Codes x with the FP4 quantiser, and x and -x together with the INT2 one (the pair
// the kernels store at once), and reports each thread's view of its group maximum.
__global__ void quantise_kernel(const float* x, float* group_max, float* fp4_scales, uint8_t* fp4_data,
                                float* fp4_levels, float* int2_scales, uint8_t* int2_data,
                                float* negated_int2_scales, uint8_t* negated_int2_data, int n) {
    const int i = gq::thread_element_index();
    if ((i & ~31) >= n) return;  // a warp with no element
    const gq::WholeWarp lanes{i < n};
    const int j = gq::mirrored_element(i, n);  // only present lanes store, and for them j = i
    const float v = x[j];
    const float a = gq::group_abs_max(v, lanes);
    const float level = gq::fp4_code_group(v, lanes, j, fp4_scales, fp4_data).level;
    if (lanes.present) {
        group_max[j] = a;
        fp4_levels[j] = level;
    }
    gq::int2_store_two(gq::int2_quantise_by_max(v, a), gq::int2_quantise_by_max(-v, a), gq::IN_ORDER, lanes, j,
                       int2_scales, int2_data, negated_int2_scales, negated_int2_data);
}

struct Coded {
    std::vector<float> group_max, fp4_scales, fp4_levels, int2_scales, negated_int2_scales;
    std::vector<uint8_t> fp4_data, int2_data, negated_int2_data;
    int n() const { return static_cast<int>(group_max.size()); }
    std::vector<unsigned> fp4_codes() const { return unpack_fp4(fp4_data.data(), n()); }
    std::vector<unsigned> int2_codes() const { return unpack_int2(int2_data.data(), n()); }
    std::vector<unsigned> negated_int2_codes() const { return unpack_int2(negated_int2_data.data(), n()); }
};

Coded quantise(const std::vector<float>& x) {
    const int n = static_cast<int>(x.size());
    const int groups = (n + 15) / 16;
    Coded c{std::vector<float>(n),          std::vector<float>(groups),        std::vector<float>(n),
            std::vector<float>(groups),     std::vector<float>(groups),        std::vector<uint8_t>((n + 1) / 2),
            std::vector<uint8_t>((n + 3) / 4), std::vector<uint8_t>((n + 3) / 4)};
    KV_LAUNCH(quantise_kernel, dim3((n + 255) / 256), dim3(256))
    (x.data(), c.group_max.data(), c.fp4_scales.data(), c.fp4_data.data(), c.fp4_levels.data(), c.int2_scales.data(),
     c.int2_data.data(), c.negated_int2_scales.data(), c.negated_int2_data.data(), n);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return c;
}

std::vector<float> negated(const std::vector<float>& x) {
    std::vector<float> y(x.size());
    for (size_t k = 0; k < x.size(); ++k) y[k] = -x[k];
    return y;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

class GroupQuantExamples : public testing::TestWithParam<QuantiserExample> {};

TEST_P(GroupQuantExamples, CodeAsWorkedOut) {
    const QuantiserExample& c = GetParam();
    const Coded got = quantise(c.x);
    if (!c.fp4_codes.empty()) {
        EXPECT_EQ(got.fp4_codes(), c.fp4_codes);
        for (size_t i = 0; i < c.fp4_codes.size(); ++i)
            EXPECT_EQ(bits_of(got.fp4_levels[i]), bits_of(kv_test::kFp4Levels[c.fp4_codes[i]])) << "element " << i;
    }
    if (!c.int2_codes.empty()) {
        EXPECT_EQ(got.int2_codes(), c.int2_codes);
    }
    EXPECT_EQ(bits_of(got.fp4_scales[0]), c.fp4_scale_bits);
    EXPECT_EQ(bits_of(got.int2_scales[0]), c.int2_scale_bits);
    // -x, stored in the same pass, codes as the reference codes it.
    const kv_test::Int2Group q = kv_test::int2_quantise(negated(c.x));
    EXPECT_EQ(got.negated_int2_codes(), q.codes);
    EXPECT_EQ(bits_of(got.negated_int2_scales[0]), bits_of(q.scale));
}

INSTANTIATE_TEST_SUITE_P(ThroughTheDeviceFunctions, GroupQuantExamples, testing::ValuesIn(quantiser_examples()),
                         [](const testing::TestParamInfo<QuantiserExample>& info) { return std::string(info.param.id); });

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
            const kv_test::Int2Group nq = kv_test::int2_quantise(negated(group));
            for (size_t k = 0; k < group.size(); ++k) {
                const size_t i = 16 * g + k;
                ASSERT_TRUE(floats_match("group maximum", &got.group_max[i], &want_max, 1)) << "element " << i;
                ASSERT_EQ(got.fp4_codes()[i], f.codes[k]) << "element " << i;
                ASSERT_EQ(got.int2_codes()[i], q.codes[k]) << "element " << i;
                ASSERT_EQ(got.negated_int2_codes()[i], nq.codes[k]) << "element " << i;
            }
            ASSERT_EQ(bits_of(got.fp4_scales[g]), bits_of(f.scale)) << "group " << g;
            ASSERT_EQ(bits_of(got.int2_scales[g]), bits_of(q.scale)) << "group " << g;
            ASSERT_EQ(bits_of(got.negated_int2_scales[g]), bits_of(nq.scale)) << "group " << g;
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
    const std::vector<unsigned> fp4 = got.fp4_codes(), int2 = got.int2_codes(), negated_int2 = got.negated_int2_codes();
    for (int g = 0; g * 16 < n; ++g) {
        std::vector<float> group(x.begin() + 16 * g, x.begin() + std::min(n, 16 * g + 16));
        const kv_test::Fp4Group f = kv_test::fp4_quantise(group);
        const kv_test::Int2Group q = kv_test::int2_quantise(group);
        const kv_test::Int2Group nq = kv_test::int2_quantise(negated(group));
        ASSERT_EQ(bits_of(got.fp4_scales[g]), bits_of(f.scale)) << "group " << g;
        ASSERT_EQ(bits_of(got.int2_scales[g]), bits_of(q.scale)) << "group " << g;
        ASSERT_EQ(bits_of(got.negated_int2_scales[g]), bits_of(nq.scale)) << "group " << g;
        for (size_t k = 0; k < group.size(); ++k) {
            ASSERT_EQ(fp4[16 * g + k], f.codes[k]) << "element " << 16 * g + k;
            ASSERT_EQ(int2[16 * g + k], q.codes[k]) << "element " << 16 * g + k;
            ASSERT_EQ(negated_int2[16 * g + k], nq.codes[k]) << "element " << 16 * g + k;
            ASSERT_EQ(got.fp4_levels[16 * g + k], f.levels[k]);
        }
    }
}

}  // namespace
