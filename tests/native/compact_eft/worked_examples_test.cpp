// Hand-checked cases through the library's exported functions. With beta1 = 0 the
// new first moment is the gradient itself, so chosen gradients put exact values
// into the first moment's quantisers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "library_handle.h"
#include "quantiser_examples.h"
#include "reference.h"
#include "state_compare.h"
#include "support/float_bits.h"
#include "support/half_float.h"

namespace {

using kv_test::bits_of;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const uint32_t kFp4FloorScale = bits_of(1e-12f * 0.16666667f);

// One first step on a fresh record with beta1 = 0; checks the whole state against the reference too.
Record first_step_beta1_zero(const std::vector<float>& grad, std::vector<float>& weights) {
    const int n = static_cast<int>(grad.size());
    Record r = make_record(n);
    EXPECT_NE(r, nullptr);
    ref::State want(n);
    std::vector<float> want_w = weights;
    ref::init(want, want_w.data());
    const ref::Hyper h{1e-3f, 0.0f, 0.999f, 1e-8f};
    EXPECT_EQ(compact_eft_adam_step(r.get(), weights.data(), grad.data(), h.lr, h.beta1, h.beta2, h.eps, 1), cudaSuccess);
    ref::step(want, want_w.data(), grad.data(), h, 1);
    EXPECT_TRUE(state_matches(*r, want));
    EXPECT_TRUE(floats_match("weights", weights.data(), want_w.data(), n));
    return r;
}

class FirstMomentExamples : public testing::TestWithParam<QuantiserExample> {};

TEST_P(FirstMomentExamples, CodeAsWorkedOut) {
    const QuantiserExample& c = GetParam();
    const int n = static_cast<int>(c.x.size());
    std::vector<float> w(n, 0.5f);
    const Record r = first_step_beta1_zero(c.x, w);
    if (!c.fp4_codes.empty()) {
        EXPECT_EQ(unpack_fp4(r->m_fp4_data, n), c.fp4_codes);
    }
    EXPECT_EQ(bits_of(r->m_fp4_scales[0]), c.fp4_scale_bits);
    if (remainder_is_input(c)) {
        EXPECT_EQ(unpack_int2(r->m_int2_data, n), c.int2_codes);
        EXPECT_EQ(bits_of(r->m_int2_scales[0]), c.int2_scale_bits);
    }
}

std::vector<QuantiserExample> examples_reaching_the_library() {
    std::vector<QuantiserExample> examples;
    for (const QuantiserExample& c : quantiser_examples())
        if (reaches_the_library(c)) examples.push_back(c);
    return examples;
}

INSTANTIATE_TEST_SUITE_P(ThroughTheLibrary, FirstMomentExamples, testing::ValuesIn(examples_reaching_the_library()),
                         [](const testing::TestParamInfo<QuantiserExample>& info) { return std::string(info.param.id); });

// Elements coded FP4 0 leave themselves as residual; 0.125 is the residuals' maximum,
// so z = 8 * residual hits each INT2 threshold exactly.
TEST(FirstMoment, EveryInt2ThresholdTakesTheUpperCode) {
    const float t8 = 0.6667f * 0.125f;
    std::vector<float> w(10, -1.0f);
    const Record r = first_step_beta1_zero(
        {6.0f, 0.125f, t8, -t8, 0.0f, -0.0f, -0.125f, std::nextafter(t8, 0.0f), std::nextafter(-t8, 0.0f), 0.01f}, w);
    EXPECT_EQ(bits_of(r->m_int2_scales[0]), bits_of(0.125f));
    EXPECT_EQ(unpack_int2(r->m_int2_data, 10), (std::vector<unsigned>{2, 3, 3, 1, 2, 2, 0, 2, 1, 2}));
}

TEST(SecondMoment, ZeroGradientGroupGetsTheFloor) {
    std::vector<float> w(16, 0.25f);
    const Record r = first_step_beta1_zero(std::vector<float>(16, 0.0f), w);
    EXPECT_EQ(bits_of(r->v_fp4_scales[0]), bits_of(1e-10f * 0.16666667f));  // v_new is the floor everywhere
}

// Non-finite gradients are not applied: the weight is coded again from its rebuilt
// value and the compensation stays.
TEST(Gradient, NonFiniteElementsLeaveTheWeight) {
    std::vector<float> w = {0.1f, -3.0f, 7.5f, 1e-3f};
    const std::vector<float> before = w;
    const Record r = first_step_beta1_zero({kNaN, kInf, -kInf, kNaN}, w);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(reinterpret_cast<const uint16_t*>(r->w_fp16)[i], kv_test::to_half(before[i]));
        EXPECT_EQ(r->eft_comp[i], 0.0f);
    }
    EXPECT_EQ(bits_of(w[1]), bits_of(-3.0f));
    EXPECT_EQ(bits_of(w[2]), bits_of(7.5f));
}

// ---- initialisation ------------------------------------------------------------------------

struct InitCase {
    const char* id;
    std::vector<float> weights;
    std::vector<uint16_t> fp16;
    std::vector<unsigned> codes;
    std::vector<uint32_t> scale_bits;
    friend void PrintTo(const InitCase& c, std::ostream* os) { *os << c.id; }
};

class Init : public testing::TestWithParam<InitCase> {};

TEST_P(Init, CodesTheResidual) {
    const InitCase& c = GetParam();
    const int n = static_cast<int>(c.weights.size());
    Record r = make_record(n);
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < n; ++i) r->eft_comp[i] = 3.0f;  // cleared by the kernel
    ASSERT_EQ(compact_eft_adam_init_weights(r.get(), c.weights.data()), cudaSuccess);
    const auto* h = reinterpret_cast<const uint16_t*>(r->w_fp16);
    EXPECT_EQ(std::vector<uint16_t>(h, h + n), c.fp16);
    EXPECT_EQ(unpack_fp4(r->w_res_data, n), c.codes);
    for (size_t g = 0; g < c.scale_bits.size(); ++g) EXPECT_EQ(bits_of(r->w_res_scales[g]), c.scale_bits[g]) << g;
    for (int i = 0; i < n; ++i) EXPECT_EQ(bits_of(r->eft_comp[i]), 0u);
}

std::vector<float> exact_halves_then(float last) {
    std::vector<float> w = {1.0f, -2.5f, 0.0f, 65504.0f, -0.5f, 3.0f, 1024.0f, 0.25f,
                            -7.0f, 2.0f, 0.125f, -1.0f, 5.0f, 6.0f, -3.5f, 100.0f};
    w.push_back(last);
    return w;
}

INSTANTIATE_TEST_SUITE_P(
    Weights, Init,
    testing::Values(
        InitCase{"exact_fp16_group",
                 {1.0f, -2.5f, 0.0f, 65504.0f},
                 {0x3C00, 0xC100, 0x0000, 0x7BFF},
                 {0, 0, 0, 0},
                 {kFp4FloorScale}},
        // 1 + 2^-11 is half-way: it rounds to the even 1.0 and keeps 2^-11 as the
        // residual, the group's largest, so it codes as level 6.
        InitCase{"fp16_tie_to_even", {1.0f + 0x1p-11f, 1.0f}, {0x3C00, 0x3C00}, {7, 0},
                 {bits_of(0x1p-11f * 0.16666667f)}},
        InitCase{"negative_residual", {-(1.0f + 0x1p-12f), 1.0f}, {0xBC00, 0x3C00}, {14, 0},
                 {bits_of(0x1p-12f * 0.16666667f)}},
        // n = 17: element 16 is a group of its own; its scale is its own residual's.
        InitCase{"lone_last_element",
                 exact_halves_then(1.0f + 0x1p-11f),
                 {0x3C00, 0xC100, 0x0000, 0x7BFF, 0xB800, 0x4200, 0x6400, 0x3400, 0xC700, 0x4000, 0x3000, 0xBC00,
                  0x4500, 0x4600, 0xC300, 0x5640, 0x3C00},
                 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
                 {kFp4FloorScale, bits_of(0x1p-11f * 0.16666667f)}}),
    [](const testing::TestParamInfo<InitCase>& info) { return std::string(info.param.id); });

TEST(Init, NanWeightCodesAsMinusSixAndSparesItsGroup) {
    std::vector<float> w = {1.0f + 0x1p-11f, kNaN, 1.0f};
    Record r = make_record(3);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(compact_eft_adam_init_weights(r.get(), w.data()), cudaSuccess);
    const uint16_t h = reinterpret_cast<const uint16_t*>(r->w_fp16)[1];
    EXPECT_TRUE((h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0) << std::hex << h;
    EXPECT_EQ(unpack_fp4(r->w_res_data, 3), (std::vector<unsigned>{7, 14, 0}));
    EXPECT_EQ(bits_of(r->w_res_scales[0]), bits_of(0x1p-11f * 0.16666667f));
}

// With the step number 0 both corrections are 0: no update, the weights come back
// as the state rebuilds them, which for exact FP16 weights is the weights themselves.
TEST(StepZero, WritesBackTheRebuiltWeights) {
    std::vector<float> w = exact_halves_then(-0.75f);
    const std::vector<float> before = w;
    const std::vector<float> g(w.size(), 0.5f);
    Record r = make_record(static_cast<int>(w.size()));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(compact_eft_adam_step(r.get(), w.data(), g.data(), 0.1f, 0.9f, 0.999f, 1e-8f, 0), cudaSuccess);
    EXPECT_TRUE(floats_match("weights", w.data(), before.data(), static_cast<int>(w.size())));
    for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(r->eft_comp[i], 0.0f);
}

TEST(Epsilon, ZeroNeverDividesByZero) {
    std::vector<float> w = {0.5f, -0.5f, 2.0f};
    const std::vector<float> g = {0.0f, 1e-30f, -0.0f};
    Record r = make_record(3);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(compact_eft_adam_step(r.get(), w.data(), g.data(), 0.1f, 0.9f, 0.999f, 0.0f, 1), cudaSuccess);
    EXPECT_EQ(w, (std::vector<float>{0.5f, -0.5f, 2.0f}));
}

}  // namespace
